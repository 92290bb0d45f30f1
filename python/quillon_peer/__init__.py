"""The other side of quillon's formats, in plain Python: for servers that
talk to a host using quillon, and for tests.

- `make_key_pair` and `sign_payload` produce the signed payload records that
  `quillon.rest_decrypt` accepts;
- `decode_record` reads what `quillon.encode_signature` writes, with the
  record mask of this build (`RECORD_MASK`);
- `encrypt_token` writes what `quillon.gen_auth_token` writes, and
  `strip_fill` turns a decrypted token back into its value.
"""

import base64
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from ._build import RECORD_MASK

__all__ = [
    "RECORD_MASK",
    "make_key_pair",
    "public_pem",
    "private_pem",
    "load_private_pem",
    "payload_key",
    "sign_payload",
    "decode_record",
    "encrypt_token",
    "strip_fill",
]

TOKEN_FILL_UNIT = 64
PAYLOAD_BLOCK = 16


def make_key_pair(curve=None):
    """A new elliptic-curve private key (P-256 unless `curve` says
    otherwise); its public key is `key.public_key()`."""
    return ec.generate_private_key(curve if curve is not None else ec.SECP256R1())


def public_pem(private_key):
    """The PEM text (bytes) of the public key: the key file of
    `rest_decrypt`."""
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def private_pem(private_key):
    """The private key as unencrypted PKCS#8 PEM (bytes).  Keep it secret."""
    return private_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


def load_private_pem(data, password=None):
    return serialization.load_pem_private_key(data, password=password)


def payload_key(public_key):
    """The AES key of a payload: the first 32 bytes of the public point in
    its uncompressed X9.62 encoding.  Whoever holds the public key can
    compute it, so the payload's encryption hides nothing from them."""
    point = public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return point[:32]


def sign_payload(private_key, value, iv=None):
    """A signed payload record for `value` (any JSON value), as a dict with
    the text fields "signature" and "data"."""
    plaintext = json.dumps(value).encode("utf-8")
    plaintext += b" " * (-len(plaintext) % PAYLOAD_BLOCK)
    iv = os.urandom(PAYLOAD_BLOCK) if iv is None else iv
    encryptor = Cipher(algorithms.AES(payload_key(private_key.public_key())), modes.CBC(iv)).encryptor()
    block = iv + encryptor.update(plaintext) + encryptor.finalize()
    data = base64.urlsafe_b64encode(block).decode("ascii")
    signature = private_key.sign(data.encode("ascii"), ec.ECDSA(hashes.SHA256()))
    return {"signature": base64.urlsafe_b64encode(signature).decode("ascii"), "data": data}


def decode_record(encoded, mask=RECORD_MASK):
    """The value of an encoded record (bytes or text of Base64)."""
    masked = base64.b64decode(encoded, validate=True)
    return json.loads(bytes(b ^ mask for b in masked).decode("utf-8"))


def encrypt_token(value, key, iv):
    """The token ciphertext of `value`: its JSON text, filled with 1 to 64
    spaces to a multiple of 64 bytes, under AES-CBC."""
    data = json.dumps(value, ensure_ascii=False).encode("utf8")
    data += b" " * (TOKEN_FILL_UNIT - len(data) % TOKEN_FILL_UNIT)
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def strip_fill(plaintext):
    """The value of a decrypted token: the filled JSON text, parsed.
    Raises `ValueError` when the fill is not 1 to 64 spaces to a multiple
    of 64 bytes."""
    text = plaintext.rstrip(b" ")
    fill = len(plaintext) - len(text)
    if len(plaintext) % TOKEN_FILL_UNIT or not 1 <= fill <= TOKEN_FILL_UNIT:
        # A JSON text that itself ends in spaces is not written by the
        # module, so a longer run of spaces is a wrong key or a bad token.
        raise ValueError("not a filled token plaintext")
    return json.loads(text.decode("utf-8"))
