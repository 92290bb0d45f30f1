"""The companion's functions, in plain Python over cryptography, json and
base64.  The package (quillon_peer) loads this module the first time one
of them is used: its own import stays light, so that its command line
takes charge of interrupts before cryptography is imported.
"""

import base64
import binascii
import json
import os
from typing import Any, Dict, Optional, Union

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from ._build import RECORD_MASK

# The token plaintext is filled to a multiple of this many bytes, with 1 to
# this many spaces.
TOKEN_FILL_UNIT = 64
# One AES block: the payload's initialisation vector, and the unit its
# plaintext is filled to.
PAYLOAD_BLOCK = 16

_Bytes = Union[bytes, bytearray, memoryview]


def make_key_pair(curve: Optional[ec.EllipticCurve] = None) -> ec.EllipticCurvePrivateKey:
    """A new elliptic-curve private key (P-256 unless `curve` says
    otherwise); its public key is `key.public_key()`."""
    return ec.generate_private_key(curve if curve is not None else ec.SECP256R1())


def public_pem(private_key: ec.EllipticCurvePrivateKey) -> bytes:
    """The PEM text (bytes) of the public key: the key file of
    `rest_decrypt`."""
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )


def private_pem(private_key: ec.EllipticCurvePrivateKey) -> bytes:
    """The private key as unencrypted PKCS#8 PEM (bytes).  Keep it secret."""
    return private_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def load_private_pem(data: bytes, password: Optional[bytes] = None) -> ec.EllipticCurvePrivateKey:
    """The elliptic-curve private key in the PEM text `data`.  Raises
    `ValueError` when `data` holds no private key that can be loaded (or
    `password` does not open it), `TypeError` when the key is encrypted and
    no password was given, or when it is no elliptic-curve key."""
    key = serialization.load_pem_private_key(data, password=password)
    if not isinstance(key, ec.EllipticCurvePrivateKey):
        raise TypeError("payload records are signed with an elliptic-curve private key")
    return key


def payload_key(public_key: ec.EllipticCurvePublicKey) -> bytes:
    """The AES key of a payload: the first 32 bytes of the public point in
    its uncompressed X9.62 encoding.  Whoever holds the public key can
    compute it, so the payload's encryption hides nothing from them: the
    signature is what a record's reader relies on."""
    point = public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return point[:32]


def sign_payload(private_key: ec.EllipticCurvePrivateKey, value: Any, iv: Optional[bytes] = None) -> Dict[str, str]:
    """A signed payload record for `value` (any JSON value), as a dict with
    the text fields "signature" and "data".

    The JSON text is filled with spaces to whole 16-byte blocks, encrypted
    with AES-256-CBC under `payload_key` and `iv` (16 random bytes unless
    given); "data" is the URL-safe Base64 of the IV and the ciphertext, and
    "signature" the URL-safe Base64 of the ECDSA-SHA256 signature (DER) over
    the text of "data"."""
    if not isinstance(private_key, ec.EllipticCurvePrivateKey):
        raise TypeError("payload records are signed with an elliptic-curve private key")
    plaintext = json.dumps(value).encode("utf-8")
    plaintext += b" " * (-len(plaintext) % PAYLOAD_BLOCK)
    iv = os.urandom(PAYLOAD_BLOCK) if iv is None else iv
    encryptor = Cipher(algorithms.AES(payload_key(private_key.public_key())), modes.CBC(iv)).encryptor()
    block = iv + encryptor.update(plaintext) + encryptor.finalize()
    data = base64.urlsafe_b64encode(block).decode("ascii")
    signature = private_key.sign(data.encode("ascii"), ec.ECDSA(hashes.SHA256()))
    return {"signature": base64.urlsafe_b64encode(signature).decode("ascii"), "data": data}


def record_text(encoded: Union[str, _Bytes], mask: int = RECORD_MASK) -> str:
    """The JSON text inside an encoded record (the Base64 text, as bytes or
    str), exactly as `encode_signature` serialised it.  Raises `ValueError`
    when `encoded` is no Base64 of the standard alphabet with its padding,
    or when the unmasked bytes are no UTF-8."""
    if not 0 <= mask <= 255:
        raise ValueError("a record mask is a byte value, 0 to 255")
    try:
        masked = base64.b64decode(encoded, validate=True)
    except binascii.Error as exc:
        raise ValueError("not the Base64 text of an encoded record: %s" % exc) from None
    # Every byte XORed with the mask, through a table of the 256 values.
    return masked.translate(bytes(b ^ mask for b in range(256))).decode("utf-8")


def decode_record(encoded: Union[str, _Bytes], mask: int = RECORD_MASK) -> Any:
    """The value of an encoded record: its JSON text, parsed.  Raises
    `ValueError` as `record_text` does, and when the text is no JSON (as it
    is when the record was written with another mask)."""
    return json.loads(record_text(encoded, mask))


def encrypt_token(value: Any, key: _Bytes, iv: _Bytes) -> bytes:
    """The token ciphertext of `value`, as `gen_auth_token` writes it: the
    JSON text in UTF-8, filled with 1 to 64 spaces to a multiple of 64
    bytes, under AES-CBC with `key` and `iv`."""
    data = json.dumps(value, ensure_ascii=False).encode("utf8")
    data += b" " * (TOKEN_FILL_UNIT - len(data) % TOKEN_FILL_UNIT)
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def strip_fill(plaintext: Union[bytes, bytearray]) -> Any:
    """The value of a decrypted token (what `decrypt_auth_token` returns):
    the fill removed, the JSON text parsed.  Raises `ValueError` when the
    plaintext is not a multiple of 64 bytes ending in 1 to 64 spaces (as
    after decryption with a wrong key or IV), or holds no JSON text."""
    text = plaintext.rstrip(b" ")
    fill = len(plaintext) - len(text)
    # The JSON text never ends in a space, so every trailing space is fill.
    if len(plaintext) % TOKEN_FILL_UNIT or not 1 <= fill <= TOKEN_FILL_UNIT:
        raise ValueError("not a filled token plaintext: %d bytes ending in %d spaces" % (len(plaintext), fill))
    return json.loads(bytes(text).decode("utf-8"))
