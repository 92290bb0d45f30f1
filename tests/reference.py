"""The six functions of quillon written in plain Python over the same
packages, step for step: the peer that the benchmark and the differential
tests hold the module against.

The record mask is the one the installed module was built with, read off
its own output (`RECORD_MASK`).
"""

import base64
import json
import operator
import sys

import cryptography.exceptions
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, load_pem_public_key


def build_record_mask():
    """The mask of the installed build: `None` encodes as the four bytes of
    "null", each XORed with the mask."""
    import quillon

    return base64.b64decode(quillon.encode_signature(None))[0] ^ ord("n")


RECORD_MASK = build_record_mask()

_backend = default_backend()

intervals = (
    ("weeks", 604800),
    ("days", 86400),
    ("hours", 3600),
    ("minutes", 60),
    ("seconds", 1),
)


def _machine_index(bound):
    """`bound` as the module slices with it: through the index conversion,
    and refused beyond a machine index instead of clamped."""
    if bound is None:
        return None
    index = operator.index(bound)
    if not -sys.maxsize - 1 <= index <= sys.maxsize:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return index


def display_time(seconds, granularity=2):
    result = []

    for name, count in intervals:
        value = seconds // count
        if value:
            seconds -= value * count
            if value == 1:
                name = name.rstrip("s")
            result.append("{} {}".format(value, name))
    return ", ".join(result[:_machine_index(granularity)])


def get_password_hash(password):
    digest = hashes.Hash(hashes.SHA256(), backend=_backend)
    digest.update(bytearray(password, "utf-8"))
    return digest.finalize().hex()


def gen_auth_token(token_data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    encryptor = cipher.encryptor()
    data = json.dumps(token_data, ensure_ascii=False).encode("utf8")
    pad = 64 - (len(data) % 64)
    fill = b" " * pad
    data = data + fill
    return encryptor.update(data) + encryptor.finalize()


def decrypt_auth_token(data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    decryptor = cipher.decryptor()
    return decryptor.update(data) + decryptor.finalize()


def encode_signature(signature):
    return base64.b64encode(
        bytearray([b ^ RECORD_MASK for b in json.dumps(signature, ensure_ascii=False).encode("utf8")]))


def rest_decrypt(pubkeyf, rest_data):
    with open(pubkeyf, "rb") as f:
        try:
            pubkey = load_pem_public_key(f.read(), backend=_backend)
            signature = base64.urlsafe_b64decode(rest_data["signature"])
            pubkey.verify(signature, bytes(rest_data["data"], "ascii"), ec.ECDSA(hashes.SHA256()))
            data = base64.urlsafe_b64decode(rest_data["data"])
            key = pubkey.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)[:32]
            cipher = Cipher(algorithms.AES(key), modes.CBC(data[:16]), backend=_backend)
            decryptor = cipher.decryptor()
            data = decryptor.update(data[16:]) + decryptor.finalize()
            return json.loads(data)
        except cryptography.exceptions.InvalidSignature:
            return None
