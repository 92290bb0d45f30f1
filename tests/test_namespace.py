"""The module namespace: what loading binds, and how bodies find names in
it (and in builtins) at the moment of use."""

import builtins
import hashlib
import json
import types

import pytest

import quillon
from conftest import entries

FUNCTIONS = [
    "display_time",
    "get_password_hash",
    "gen_auth_token",
    "decrypt_auth_token",
    "encode_signature",
    "rest_decrypt",
]


def test_names_in_binding_order():
    names = list(vars(quillon))
    assert names[names.index("__builtins__"):] == [
        "__builtins__", "json", "base64", "default_backend", "hashes", "ec", "load_pem_public_key",
        "Cipher", "algorithms", "modes", "Encoding", "PublicFormat", "cryptography", "_backend",
        "intervals", *FUNCTIONS, "__test__",
    ]
    assert names[:5] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]


def test_bound_values():
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import ciphers, hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    import base64
    import cryptography

    assert quillon.__builtins__ is builtins
    assert quillon.json is json and quillon.base64 is base64
    assert quillon.default_backend is default_backend
    assert quillon.hashes is hashes and quillon.ec is ec
    assert quillon.load_pem_public_key is serialization.load_pem_public_key
    assert (quillon.Cipher, quillon.algorithms, quillon.modes) == (ciphers.Cipher, ciphers.algorithms, ciphers.modes)
    assert (quillon.Encoding, quillon.PublicFormat) == (serialization.Encoding, serialization.PublicFormat)
    assert quillon.cryptography is cryptography
    assert quillon._backend is default_backend()
    assert quillon.intervals == (("weeks", 604800), ("days", 86400), ("hours", 3600), ("minutes", 60), ("seconds", 1))
    assert type(quillon.intervals) is tuple and all(type(pair) is tuple for pair in quillon.intervals)
    assert quillon.__test__ == {}
    assert quillon.__doc__ is None
    assert quillon.__name__ == "quillon"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects(name):
    func = getattr(quillon, name)
    assert isinstance(func, types.BuiltinFunctionType)
    assert func.__name__ == name
    assert func.__module__ == "quillon"
    assert func.__self__ is None
    assert func.__doc__ is None


class CountingHashes:
    """Stands in for `hashes`: forwards to the real module and counts."""

    def __init__(self):
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        return getattr(vars(quillon)["hashes_real"], name)


def test_rebinding_changes_the_next_call():
    quillon.hashes_real = quillon.hashes
    digest = quillon.get_password_hash("pw")
    counting = CountingHashes()
    quillon.hashes = counting
    assert quillon.get_password_hash("pw") == digest
    assert counting.reads == ["Hash", "SHA256"]
    # And back: the cache follows every change of the namespace.
    quillon.hashes = quillon.hashes_real
    assert quillon.get_password_hash("pw") == digest
    assert counting.reads == ["Hash", "SHA256"]


@pytest.mark.parametrize("change", ["setattr", "dict store", "dict update"])
def test_every_kind_of_change_is_seen(change):
    fake = types.SimpleNamespace(Hash=lambda algorithm, backend: FakeContext(), SHA256=lambda: None)
    if change == "setattr":
        setattr(quillon, "hashes", fake)
    elif change == "dict store":
        vars(quillon)["hashes"] = fake
    else:
        vars(quillon).update(hashes=fake)
    assert quillon.get_password_hash("pw") == "fake"


class FakeContext:
    def update(self, data):
        pass

    def finalize(self):
        return types.SimpleNamespace(hex=lambda: "fake")


def test_deleted_name_raises_name_error():
    quillon.get_password_hash("warm the cache")
    del quillon._backend
    with pytest.raises(NameError) as info:
        quillon.get_password_hash("pw")
    assert str(info.value) == "name '_backend' is not defined"
    assert entries(info) == [(66, "quillon.get_password_hash")]


def test_name_found_among_builtins(monkeypatch):
    real = quillon.hashes
    quillon.get_password_hash("warm the cache")
    del quillon.hashes
    monkeypatch.setattr(builtins, "hashes", real, raising=False)
    assert quillon.get_password_hash("abc") == hashlib.sha256(b"abc").hexdigest()
    # Builtins are read at every call, also while the namespace is unchanged.
    monkeypatch.delattr(builtins, "hashes")
    with pytest.raises(NameError, match="^name 'hashes' is not defined$"):
        quillon.get_password_hash("abc")


def test_module_attribute_is_preferred_to_builtins(monkeypatch):
    monkeypatch.setattr(builtins, "_backend", object(), raising=False)
    assert quillon.get_password_hash("abc") == hashlib.sha256(b"abc").hexdigest()


class EvilKey(str):
    """A namespace key whose comparison rebinds `hashes` while a lookup of
    that name runs (once)."""

    armed = False

    def __eq__(self, other):
        if EvilKey.armed:
            EvilKey.armed = False
            vars(quillon)["hashes"] = CountingHashes()
        return False

    def __hash__(self):
        return hash("hashes")


def test_lookup_that_changes_the_namespace():
    quillon.hashes_real = quillon.hashes
    del quillon.hashes
    vars(quillon)[EvilKey("x")] = None
    EvilKey.armed = True
    try:
        first = quillon.get_password_hash("abc")
    except NameError:
        first = None
    # Whatever the first lookup saw, the namespace now binds the counting
    # stand-in, and the next call must use it.
    assert first in (None, hashlib.sha256(b"abc").hexdigest())
    assert quillon.get_password_hash("abc") == hashlib.sha256(b"abc").hexdigest()
    assert quillon.hashes.reads[-2:] == ["Hash", "SHA256"]
