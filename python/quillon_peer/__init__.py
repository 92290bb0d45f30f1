"""The other side of quillon's formats, in plain Python: for servers that
talk to a host using quillon, and for tests.

- `make_key_pair` and `sign_payload` produce the signed payload records that
  `quillon.rest_decrypt` accepts (`public_pem` is its key file);
- `decode_record` reads what `quillon.encode_signature` writes, with the
  record mask of this build (`RECORD_MASK`); `record_text` gives the JSON
  text itself;
- `encrypt_token` writes what `quillon.gen_auth_token` writes, and
  `strip_fill` turns what `quillon.decrypt_auth_token` returns back into
  its value.

What the build chose: `__version__` (the distribution's version),
`RECORD_MASK`, `NATIVE_PATHS` (the module's native paths are built in),
`LIBCRYPTO` (its native digest and token cipher run on libcrypto) and
`AES_KERNEL` (its AES-CBC runs on its own AES-NI kernel where the processor
has AES-NI).

`python -m quillon_peer --help` shows the command line.
"""

try:
    from ._build import AES_KERNEL, LIBCRYPTO, NATIVE_PATHS, RECORD_MASK, VERSION
except ImportError as exc:  # pragma: no cover - only outside an installed build
    raise ImportError(
        "quillon_peer/_build.py is written by the quillon build; "
        "install the distribution (pip install .) instead of importing the package from its sources"
    ) from exc

# The version of the quillon distribution that this companion belongs to.
__version__ = VERSION

__all__ = [
    "RECORD_MASK",
    "NATIVE_PATHS",
    "LIBCRYPTO",
    "AES_KERNEL",
    "make_key_pair",
    "public_pem",
    "private_pem",
    "load_private_pem",
    "payload_key",
    "sign_payload",
    "record_text",
    "decode_record",
    "encrypt_token",
    "strip_fill",
]

# The functions live in quillon_peer._formats, which imports cryptography
# (most of a start-up's time).  They are loaded on first use, so that
# `python -m quillon_peer`, which imports this package before its command
# line runs, handles an interrupt from its first line on.  Type checkers
# see them as the package's own.  (`typing` is not imported for its
# TYPE_CHECKING: type checkers know the name, and the import would cost
# the start-up a few milliseconds.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._formats import (
        PAYLOAD_BLOCK,
        TOKEN_FILL_UNIT,
        decode_record,
        encrypt_token,
        load_private_pem,
        make_key_pair,
        payload_key,
        private_pem,
        public_pem,
        record_text,
        sign_payload,
        strip_fill,
    )
else:
    # What __all__ names beside the build's values, and the two sizes.
    _FORMATS = ("PAYLOAD_BLOCK", "TOKEN_FILL_UNIT", *(name for name in __all__ if name not in globals()))

    def __getattr__(name):
        if name not in _FORMATS:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        from . import _formats

        globals().update((each, getattr(_formats, each)) for each in _FORMATS)
        return globals()[name]

    def __dir__():
        return sorted({*globals(), *_FORMATS})
