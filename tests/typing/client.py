"""A host of quillon as a type checker sees it, through the stub-only
package quillon-stubs and the companion's inline types.

Checked by mypy with --strict and --warn-unused-ignores (.ci/typing.sh):
each right use states the type it must have with assert_type, and each
wrong use carries `# type: ignore[CODE]` with the error code that mypy must
report there.  An ignore that is not needed, or an error of another code,
fails the check, so every wrong use must be reported as written and nothing
else may be."""

import array
import json
import mmap
from typing import Any, Dict, List, Optional, Tuple

from typing_extensions import assert_type

import quillon
import quillon_peer

# ------------------------------------------------------------ right uses

assert_type(quillon.get_password_hash("correct horse battery staple"), str)
assert_type(quillon.display_time(3661), str)
assert_type(quillon.display_time(seconds=90.5, granularity=None), str)
token = quillon.gen_auth_token({"user": "ann"}, key=bytes(16), iv=bytearray(16))
assert_type(token, bytes)
filled = quillon.decrypt_auth_token(token, bytes(16), memoryview(bytes(16)))
assert_type(filled, bytes)
# Keys, IVs and ciphertexts: any buffer.
assert_type(quillon.gen_auth_token([1], array.array("B", bytes(32)), iv=mmap.mmap(-1, 16)), bytes)
assert_type(quillon.decrypt_auth_token(array.array("B", token), key=mmap.mmap(-1, 16), iv=bytes(16)), bytes)
encoded = quillon.encode_signature({"user": "ann", "n": [1, 2]})
assert_type(encoded, bytes)

record = quillon_peer.sign_payload(quillon_peer.make_key_pair(), {"user": "ann"})
assert_type(record, Dict[str, str])
value = quillon.rest_decrypt("public.pem", record)
assert_type(value, Optional[Any])
if value is not None:
    print(value["user"])
assert_type(quillon.rest_decrypt(pubkeyf=b"public.pem", rest_data=json.loads("{}")), Optional[Any])

units: List[str] = [name for name, seconds in quillon.intervals]
assert_type(quillon.intervals, Tuple[Tuple[str, int], ...])
assert_type(quillon_peer.RECORD_MASK, int)
assert_type(quillon_peer.NATIVE_PATHS, bool)
assert_type(quillon_peer.LIBCRYPTO, bool)
assert_type(quillon_peer.AES_KERNEL, bool)
assert_type(quillon_peer.__version__, str)
assert_type(quillon_peer.decode_record(encoded), Any)
assert_type(quillon_peer.strip_fill(filled), Any)
quillon.intervals = (("days", 86400),)

# ------------------------------------------------------------ wrong uses

quillon.get_password_hash(password="x")  # type: ignore[call-arg]
quillon.encode_signature(signature={})  # type: ignore[call-arg]
quillon.get_password_hash(b"bytes")  # type: ignore[arg-type]
quillon.display_time(granularity=3)  # type: ignore[call-arg]
quillon.display_time(60, 2.0)  # type: ignore[arg-type]
quillon.display_time(60, 2, 3)  # type: ignore[call-arg]
quillon.gen_auth_token({}, "key", bytes(16))  # type: ignore[arg-type]
quillon.gen_auth_token({}, bytes(16), iv=[0] * 16)  # type: ignore[arg-type]
quillon.decrypt_auth_token(list(token), bytes(16), bytes(16))  # type: ignore[arg-type]
quillon.decrypt_auth_token(data=token, key=bytes(16))  # type: ignore[call-arg]
quillon.rest_decrypt("public.pem", [record])  # type: ignore[arg-type]
quillon.rest_decrypt("public.pem", record)["user"]  # type: ignore[index]
count: int = quillon.display_time(60)  # type: ignore[assignment]
name: str = quillon.encode_signature(None)  # type: ignore[assignment]
plain: str = quillon.decrypt_auth_token(token, bytes(16), bytes(16))  # type: ignore[assignment]
quillon.intervals = [("days", 86400)]  # type: ignore[assignment]
quillon.no_such_name  # type: ignore[attr-defined]
quillon_peer.decode_record(encoded, mask="90")  # type: ignore[arg-type]
quillon_peer.encrypt_token([1], "key", bytes(16))  # type: ignore[arg-type]
