"""Signed REST payload records for the tests of `rest_decrypt`, built the
way an accepted record is made: JSON text filled with whitespace to whole
16-byte blocks, encrypted with AES-CBC (no padding scheme) under the first
32 bytes of the public key's uncompressed point, IV and ciphertext written
in URL-safe Base64 as "data", and that very text signed with ECDSA-SHA256
(DER signature, URL-safe Base64) as "signature".

Every stage has a knob, so that a test can build a record that is wrong
in exactly one way."""

import base64
import json

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import quillon_peer

BACKEND = default_backend()

CURVES = {
    "P-256": ec.SECP256R1,
    "P-384": ec.SECP384R1,
    "secp256k1": ec.SECP256K1,
}

# An IV whose Base64 text holds the characters that differ between the
# URL-safe and the standard alphabets ("-_" against "+/").
IV_WITH_URLSAFE_CHARACTERS = b"\xfb\xef\xff" * 5 + b"\x00"
IV = bytes(range(16))


def fill_to_blocks(plaintext, unit=b" "):
    """`plaintext` followed by the bytes of `unit`, repeated in turn, up to
    the next multiple of 16 bytes (nothing when it already is one)."""
    out = bytearray(plaintext)
    while len(out) % 16:
        out.append(unit[(len(out) - len(plaintext)) % len(unit)])
    return bytes(out)


def json_plaintext(value, unit=b" "):
    """The JSON text of `value` in UTF-8, filled with `unit`."""
    return fill_to_blocks(json.dumps(value).encode("utf-8"), unit)


def urlsafe(raw):
    return base64.urlsafe_b64encode(raw).decode("ascii")


class Signer:
    """An elliptic-curve key pair made for the test by the companion, with
    its public key written to `path` as PEM."""

    def __init__(self, path, curve="P-256"):
        self.path = str(path)
        self.private_key = quillon_peer.make_key_pair(CURVES[curve]())
        self.public_key = self.private_key.public_key()
        self.write_key(self.path)

    def public_pem(self):
        return quillon_peer.public_pem(self.private_key)

    def write_key(self, path):
        with open(path, "wb") as f:
            f.write(self.public_pem())

    @property
    def point(self):
        return self.public_key.public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint
        )

    @property
    def key(self):
        """The AES key of the records: the point's first 32 bytes."""
        key = quillon_peer.payload_key(self.public_key)
        assert key == self.point[:32]
        return key

    def encrypt(self, plaintext, iv=IV, key=None):
        """IV followed by the AES-CBC ciphertext of `plaintext`, which must
        be whole blocks already."""
        encryptor = Cipher(algorithms.AES(key or self.key), modes.CBC(iv), backend=BACKEND).encryptor()
        return iv + encryptor.update(plaintext) + encryptor.finalize()

    def sign(self, message, algorithm=hashes.SHA256):
        """The URL-safe Base64 text of the DER signature over `message`."""
        return urlsafe(self.private_key.sign(message, ec.ECDSA(algorithm())))

    def record(
        self,
        value=None,
        *,
        plaintext=None,
        unit=b" ",
        iv=IV,
        key=None,
        block=None,
        text=None,
        sent=None,
        signed=None,
        signature=None,
    ):
        """A record of `value` (or of `plaintext`, bytes taken as they are).

        Knobs, in the order the record is built:
        - `unit`: the fill byte(s) that bring the JSON text to whole blocks;
        - `iv`, `key`: the IV and the AES key of the encryption;
        - `block`: the data block itself (IV and ciphertext), bytes;
        - `text(t)`: turns the Base64 text of the block into the data text;
        - `signed`: what is signed, given the stages as keyword arguments
          (`text`, `block`, `plaintext`), by default the data text;
        - `sent(t)`: turns the data text into what the record carries,
          after signing (tampering);
        - `signature`: the signature text itself, in place of signing.
        """
        if plaintext is None:
            plaintext = json_plaintext(value, unit)
        if block is None:
            block = self.encrypt(plaintext, iv, key)
        data_text = urlsafe(block)
        if text is not None:
            data_text = text(data_text)
        if signature is None:
            message = data_text.encode("ascii")
            if signed is not None:
                message = signed(text=message, block=block, plaintext=plaintext)
            signature = self.sign(message)
        if sent is not None:
            data_text = sent(data_text)
        return {"signature": signature, "data": data_text}


def to_standard_alphabet(text):
    return text.replace("-", "+").replace("_", "/")


def change_one_character(text):
    """The text with its first Base64 character after the IV changed to
    another one of the alphabet."""
    i = 24
    return text[:i] + ("A" if text[i] != "A" else "B") + text[i + 1 :]
