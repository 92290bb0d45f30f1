# Types of quillon, the native extension module.
#
# Shipped as the stub-only package quillon-stubs beside the module, which is
# where type checkers look for the types of a single-file module.  The calling
# conventions are the module's own: get_password_hash and encode_signature
# take their one argument by position only; the other four take theirs by
# position or by name.
#
# The stub parses on every interpreter the module supports, 3.7 included, so
# positional-only parameters are written as typeshed writes them for such
# stubs: with a name that starts with two underscores, not with "/" (which
# needs the 3.8 parser).
#
# Each docstring is what help() and an editor show for the function; every
# traceback entry that the module adds names the file "src\quillon" and the
# line of the statement that failed, listed in docs/reference.md.

import base64 as base64
import json as json
import sys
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

# Keys, initialisation vectors and ciphertexts: any object that offers its
# bytes through the buffer protocol (bytes, bytearray, memoryview, array,
# mmap, ...), as the cipher takes them.
if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# What the built-in open takes as the key file of rest_decrypt.
_KeyFile: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes] | int

class _Record(Protocol):
    # A signed payload record: anything subscriptable by the keys
    # "signature" (text or bytes-like) and "data" (text).
    def __getitem__(self, __key: str) -> Any: ...

# The backend that loading obtained from default_backend(), passed to every
# cryptographic operation.
_backend: Any

# The units of display_time, largest first: (plural name, seconds).
intervals: tuple[tuple[str, int], ...]

__test__: dict[str, Any]

def display_time(seconds: float | Decimal | Fraction, granularity: SupportsIndex | None = 2) -> str:
    """A number of seconds as English text, largest unit first.

    Walks `intervals` (weeks, days, hours, minutes, seconds): each unit
    whose count `seconds // unit` is not zero gives "COUNT UNIT", singular
    when the count is 1 ("1 hour, 1 minute"), and takes its share off
    `seconds`.  Float seconds give float counts ("1.0 minute, 30.0
    seconds").

    Parameters:
        seconds: the duration, any number that supports `//`, `*` and `-`
            with an int; zero and negative durations give "".
        granularity: how many units to keep, from the largest (default 2);
            None keeps every unit, and a negative count drops that many
            from the end, as a slice does.

    Returns:
        The units joined by ", ".

    Raises:
        TypeError: `seconds` is no number (line 56, `value = seconds //
            count`), or `granularity` is neither None nor an integer
            (line 62, the slice).
        OverflowError: `granularity` is beyond a machine index (line 62).
    """

def get_password_hash(__password: str) -> str:
    """The SHA-256 digest of the password's UTF-8 bytes, as 64 lowercase
    hex digits.  No salt and no work factor: a fingerprint, not a password
    store.

    Parameters:
        password: the password (positional only).

    Returns:
        The digest text, always 64 characters from 0-9 and a-f.

    Raises:
        TypeError: `password` is no str (line 67, "encoding without a
            string argument").
        UnicodeEncodeError: `password` holds a lone surrogate, which UTF-8
            cannot encode (line 67).
    """

def gen_auth_token(token_data: Any, key: Buffer, iv: Buffer) -> bytes:
    """A token: the JSON text of `token_data` (as `json.dumps(token_data,
    ensure_ascii=False)` writes it) in UTF-8, filled with 1 to 64 spaces to
    a multiple of 64 bytes, encrypted with AES-CBC.  Nothing is
    authenticated.

    Parameters:
        token_data: any value that `json.dumps` writes.
        key: the AES key, 16, 24 or 32 bytes.
        iv: the initialisation vector, 16 bytes.

    Returns:
        The ciphertext, as long as the filled text.

    Raises:
        ValueError: a key of another length or an IV of another length
            (line 72); a value that contains itself, "Circular reference
            detected" (line 74).
        TypeError: a key or IV that is no bytes-like object (line 72); a
            value that JSON cannot write, such as a set, or a dict key
            that is no str, int, float, bool or None (line 74).
        UnicodeEncodeError: a str in the value that holds a lone surrogate
            (line 74).
        RecursionError: a value nested deeper than the interpreter's
            recursion limit (line 74).
    """

def decrypt_auth_token(data: Buffer, key: Buffer, iv: Buffer) -> bytes:
    """The plaintext of a token, fill included: AES-CBC decryption of
    `data`.  A wrong key or IV gives other bytes, not an error.

    Parameters:
        data: the ciphertext, a multiple of 16 bytes.
        key: the AES key, 16, 24 or 32 bytes.
        iv: the initialisation vector, 16 bytes.

    Returns:
        The plaintext bytes, as long as `data`.

    Raises:
        ValueError: a key or IV of another length (line 82); `data` that
            is no multiple of 16 bytes (line 84).
        TypeError: a key or IV that is no bytes-like object (line 82);
            `data` that is no bytes-like object (line 84).
    """

def encode_signature(__signature: Any) -> bytes:
    """A record: the JSON text of the value (as `json.dumps(signature,
    ensure_ascii=False)` writes it) in UTF-8, every byte XORed with this
    build's record mask (90 unless the build chose another), in standard
    Base64 with padding.  The mask is obfuscation, not secrecy.

    Parameters:
        signature: any value that `json.dumps` writes (positional only).

    Returns:
        The Base64 text, as ASCII bytes.

    Raises:
        TypeError: a value that JSON cannot write (line 89).
        ValueError: a value that contains itself (line 89).
        UnicodeEncodeError: a str in the value that holds a lone surrogate
            (line 89).
        RecursionError: a value nested deeper than the recursion limit
            (line 89).
    """

def rest_decrypt(pubkeyf: _KeyFile, rest_data: _Record) -> Any | None:
    """The value of a signed payload record, or None when its signature
    does not verify.

    Reads the PEM elliptic-curve public key at `pubkeyf`, verifies
    `rest_data["signature"]` (URL-safe Base64 of a DER ECDSA-SHA256
    signature) over the ASCII text of `rest_data["data"]`, decodes that
    field into a 16-byte IV and a ciphertext, decrypts it with AES-256-CBC
    under the first 32 bytes of the key's uncompressed point, and parses
    the plaintext as JSON.  The key file is closed on every path.

    Parameters:
        pubkeyf: the key file, anything the built-in open takes.
        rest_data: the record, subscriptable by "signature" and "data".

    Returns:
        The parsed JSON value; None for a signature that does not verify
        (and for a verified payload whose JSON is null).

    Raises:
        OSError: the key file cannot be opened, e.g. FileNotFoundError
            (line 193).
        TypeError: `pubkeyf` is no path or descriptor (line 193); the
            record is not subscriptable by text (line 196); a signature
            that is no text or bytes (line 196); a key that is no
            elliptic-curve key, or "data" that is no str (line 197).
        ValueError: the file holds no PEM public key (line 195).
        KeyError: the record has no "signature" (line 196) or no "data"
            (line 197).
        binascii.Error: a signature that is no Base64 (line 196).
        UnicodeEncodeError: "data" that is not ASCII (line 197).
        ValueError (after a verified signature): data shorter than 16
            bytes, so no 16-byte IV (line 200); a ciphertext that is no
            multiple of 16 bytes (line 202); a plaintext that is no JSON,
            json.JSONDecodeError or UnicodeDecodeError (line 203).

        Every entry inside the file's `with` block comes after the
        block's own entry, line 193.
    """
