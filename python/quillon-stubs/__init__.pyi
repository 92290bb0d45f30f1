# Types of quillon, the native extension module.
#
# Shipped as the stub-only package quillon-stubs beside the module, which is
# where type checkers look for the types of a single-file module.  The calling
# conventions are the module's own: get_password_hash and encode_signature
# take their one argument by position only; the other four take theirs by
# position or by name.

import base64 as base64
import json as json
from decimal import Decimal
from fractions import Fraction
from os import PathLike
from typing import Any

import cryptography as cryptography
import cryptography.exceptions
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives.asymmetric import ec as ec
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher
from cryptography.hazmat.primitives.ciphers import algorithms as algorithms
from cryptography.hazmat.primitives.ciphers import modes as modes
from cryptography.hazmat.primitives.serialization import Encoding as Encoding
from cryptography.hazmat.primitives.serialization import PublicFormat as PublicFormat
from cryptography.hazmat.primitives.serialization import load_pem_public_key as load_pem_public_key
from typing_extensions import Protocol, SupportsIndex, TypeAlias

# Keys, initialisation vectors and ciphertexts: any of the byte sequences
# that the cipher takes.
_Bytes: TypeAlias = bytes | bytearray | memoryview

# What the built-in open takes as the key file of rest_decrypt.
_KeyFile: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes] | int

class _Record(Protocol):
    # A signed payload record: anything subscriptable by the keys
    # "signature" (text or bytes-like) and "data" (text).
    def __getitem__(self, key: str, /) -> Any: ...

# The backend that loading obtained from default_backend(), passed to every
# cryptographic operation.
_backend: Any

# The units of display_time, largest first: (plural name, seconds).
intervals: tuple[tuple[str, int], ...]

__test__: dict[str, Any]

def display_time(seconds: float | Decimal | Fraction, granularity: SupportsIndex | None = 2) -> str: ...
def get_password_hash(password: str, /) -> str: ...
def gen_auth_token(token_data: Any, key: _Bytes, iv: _Bytes) -> bytes: ...
def decrypt_auth_token(data: _Bytes, key: _Bytes, iv: _Bytes) -> bytes: ...
def encode_signature(signature: Any, /) -> bytes: ...

# The record's JSON value, or None when the signature does not verify.
def rest_decrypt(pubkeyf: _KeyFile, rest_data: _Record) -> Any | None: ...
