"""A tour of quillon: every function, called the way a host calls it, with
the companion package `quillon_peer` producing the inputs of the other side.

    pip install . && python examples/tour.py
"""

import json
import os
import subprocess
import sys
import tempfile
from typing import Any, List, Tuple

import quillon
import quillon_peer


def heading(text: str) -> None:
    print()
    print("== " + text)


def show(label: str, value: object) -> None:
    print("  %-34s %s" % (label, value))


def tour_password_digest() -> None:
    heading("get_password_hash: SHA-256 of the password's UTF-8 bytes, as hex")
    for password in ["", "correct horse battery staple", "pässwörd"]:
        show(repr(password), quillon.get_password_hash(password))


def tour_token_cipher() -> None:
    heading("gen_auth_token / decrypt_auth_token: space-filled JSON under AES-CBC")
    key, iv = bytes(range(32)), bytes(range(16))
    token_data = {"user": "ana", "roles": ["ops", "audit"], "exp": 1766403600}
    token = quillon.gen_auth_token(token_data, key, iv)
    show("token data", token_data)
    show("token (%d bytes)" % len(token), token.hex()[:48] + "...")
    show("same as the companion writes it", token == quillon_peer.encrypt_token(token_data, key, iv))
    plaintext = quillon.decrypt_auth_token(token, key, iv)
    show("decrypted (%d bytes)" % len(plaintext), plaintext[:40] + b"...")
    show("fill stripped by the companion", quillon_peer.strip_fill(plaintext))
    try:
        quillon.gen_auth_token(token_data, b"too short", iv)
    except ValueError as exc:
        show("a 9-byte key", "%s: %s" % (type(exc).__name__, exc))


def tour_signed_payload() -> None:
    heading("rest_decrypt: a signed payload record, verified, decrypted and parsed")
    private_key = quillon_peer.make_key_pair()
    with tempfile.TemporaryDirectory() as folder:
        key_file = os.path.join(folder, "public.pem")
        with open(key_file, "wb") as f:
            f.write(quillon_peer.public_pem(private_key))
        value = {"order": 1042, "items": ["tea", "scones"], "paid": True}
        record = quillon_peer.sign_payload(private_key, value)
        show("record keys", sorted(record))
        show("decoded", quillon.rest_decrypt(key_file, record))
        data = record["data"]
        tampered = dict(record, data=data[:20] + ("A" if data[20] != "A" else "B") + data[21:])
        show("one character changed", quillon.rest_decrypt(key_file, tampered))
        other = quillon_peer.sign_payload(quillon_peer.make_key_pair(), value)
        show("signed by another key", quillon.rest_decrypt(key_file, other))


def tour_record_encoding() -> None:
    heading("encode_signature: masked JSON text in Base64 (mask %d in this build)" % quillon_peer.RECORD_MASK)
    records: List[Any] = [{}, None, {"id": 7, "name": "é"}, [1, 2.5, "three"]]
    for record in records:
        encoded = quillon.encode_signature(record)
        show(repr(record), encoded)
        show("  read back by the companion", quillon_peer.decode_record(encoded))


def tour_duration() -> None:
    heading("display_time: seconds as English text, largest unit first")
    calls: List[Tuple[Any, ...]] = [
        (0,), (61,), (3661,), (3661, 3), (3661, None), (604800 + 1,), (90.5,), (-1,), (2 * 3600 - 1, 1)]
    for args in calls:
        show("display_time%s" % (args if len(args) > 1 else "(%r)" % args[0],), repr(quillon.display_time(*args)))


def tour_companion_command_line() -> None:
    heading("python -m quillon_peer: keygen, sign, decode-record")
    companion = [sys.executable, "-m", "quillon_peer"]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(companion + ["keygen", folder], check=True, stdout=subprocess.DEVNULL)
        signed = subprocess.run(companion + ["sign", "--key", os.path.join(folder, "private.pem")],
                                input=b'{"user": "ann"}', stdout=subprocess.PIPE, check=True).stdout
        show("signed on the command line", quillon.rest_decrypt(os.path.join(folder, "public.pem"), json.loads(signed)))
    encoded = quillon.encode_signature({"id": 7, "name": "é"})
    text = subprocess.run(companion + ["decode-record", encoded.decode("ascii")], stdout=subprocess.PIPE,
                          check=True).stdout
    show("decode-record " + encoded.decode("ascii"), text.decode("utf-8").strip())


def main() -> None:
    print("quillon tour: every function of the module")
    tour_password_digest()
    tour_token_cipher()
    tour_signed_payload()
    tour_record_encoding()
    tour_duration()
    tour_companion_command_line()


if __name__ == "__main__":
    main()
