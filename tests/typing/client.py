"""A host of quillon as a type checker sees it, through the stub-only
package quillon-stubs and the companion's inline types.

Every line that ends in a comment starting with "E:" is a wrong use: the
type checker must report an error on that line whose message contains the
comment's text, and no error anywhere else."""

import json
from typing import Any, Dict, List, Optional

import quillon
import quillon_peer

# ------------------------------------------------------------ right uses

digest: str = quillon.get_password_hash("correct horse battery staple")
text: str = quillon.display_time(3661)
parts: str = quillon.display_time(seconds=90.5, granularity=None)
token: bytes = quillon.gen_auth_token({"user": "ann"}, key=bytes(16), iv=bytearray(16))
filled: bytes = quillon.decrypt_auth_token(token, bytes(16), memoryview(bytes(16)))
encoded: bytes = quillon.encode_signature({"user": "ann", "n": [1, 2]})

record: Dict[str, str] = quillon_peer.sign_payload(quillon_peer.make_key_pair(), {"user": "ann"})
value: Optional[Any] = quillon.rest_decrypt("public.pem", record)
if value is not None:
    print(value["user"])
parsed: Any = quillon.rest_decrypt(pubkeyf=b"public.pem", rest_data=json.loads("{}"))

units: List[str] = [name for name, seconds in quillon.intervals]
mask: int = quillon_peer.RECORD_MASK
again: Any = quillon_peer.decode_record(encoded)
same: Any = quillon_peer.strip_fill(filled)
quillon.intervals = (("days", 86400),)

# ------------------------------------------------------------ wrong uses

quillon.get_password_hash(password="x")  # E: Unexpected keyword argument "password" for "get_password_hash"
quillon.encode_signature(signature={})  # E: Unexpected keyword argument "signature" for "encode_signature"
quillon.get_password_hash(b"bytes")  # E: Argument 1 to "get_password_hash" has incompatible type "bytes"; expected "str"
quillon.display_time(granularity=3)  # E: Missing positional argument "seconds" in call to "display_time"
quillon.display_time(60, 2.0)  # E: Argument 2 to "display_time" has incompatible type "float"
quillon.display_time(60, 2, 3)  # E: Too many arguments for "display_time"
quillon.gen_auth_token({}, "key", bytes(16))  # E: Argument 2 to "gen_auth_token" has incompatible type "str"
quillon.decrypt_auth_token(data=token, key=bytes(16))  # E: Missing positional argument "iv" in call to "decrypt_auth_token"
quillon.rest_decrypt("public.pem", [record])  # E: Argument 2 to "rest_decrypt" has incompatible type
quillon.rest_decrypt("public.pem", record)["user"]  # E: is not indexable
count: int = quillon.display_time(60)  # E: Incompatible types in assignment (expression has type "str", variable has type "int")
name: str = quillon.encode_signature(None)  # E: Incompatible types in assignment (expression has type "bytes", variable has type "str")
plain: str = quillon.decrypt_auth_token(token, bytes(16), bytes(16))  # E: Incompatible types in assignment (expression has type "bytes", variable has type "str")
quillon.intervals = [("days", 86400)]  # E: Incompatible types in assignment
quillon.no_such_name  # E: Module has no attribute "no_such_name"
quillon_peer.decode_record(encoded, mask="90")  # E: Argument "mask" to "decode_record" has incompatible type "str"; expected "int"
quillon_peer.encrypt_token([1], "key", bytes(16))  # E: Argument 2 to "encrypt_token" has incompatible type "str"
