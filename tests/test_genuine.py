"""The native paths stand in only for the genuine objects.

Whatever the host binds before the module is loaded, and whatever it
changes in place afterwards, every call gives what the bound objects give:
the same result or the same exception as the plain-Python peer that reads
the same bindings.  Loading never crashes, whatever the outside names hold.
Replacements made before loading run in a child process each."""

import base64
import builtins
import dataclasses
import json
import json.encoder
import os
import subprocess
import sys
import textwrap
import typing

import pytest

import quillon
from conftest import codes_entered

TESTS = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0"
KEY, IV = b"k" * 16, b"i" * 16


def python_frames(call):
    """The names of the interpreter-level functions that `call` enters
    (whether it returns or raises)."""
    return [code.co_name for code in codes_entered(call) if code.co_name != "<lambda>"]


# ------------------------------------------------ replaced before loading

# The calls compared in each child, with bytes and bytearray keys alike (the
# route must never depend on the argument's type).
CHILD = """
import binascii, importlib.util, json, os, runpy, sys
sys.path.insert(0, {tests!r})
# The peer learns the build's record mask from the module's own encoding of
# None; it is given here, before anything is replaced.
build = runpy.run_path(os.path.join(os.path.dirname(importlib.util.find_spec("quillon_peer").origin), "_build.py"))
null = binascii.b2a_base64(bytes(b ^ build["RECORD_MASK"] for b in b"null"), newline=False)
{setup}
import quillon
own = quillon.encode_signature
quillon.encode_signature = lambda value: null
import reference
quillon.encode_signature = own

def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:
        return ("raises", type(exc).__name__, str(exc))

KEY, IV = b"k" * 16, b"i" * 16
calls = [
    ("encode_signature", ({{"b": 1, "a": [1.5, "\u00e9", None]}},)),
    ("gen_auth_token", ({{"b": 1, "a": [2]}}, KEY, IV)),
    ("gen_auth_token", ({{"b": 1, "a": [2]}}, bytearray(KEY), IV)),
    ("decrypt_auth_token", (b"d" * 32, KEY, IV)),
    ("decrypt_auth_token", (b"d" * 32, bytearray(KEY), IV)),
    ("get_password_hash", ("pw",)),
    ("display_time", (3661,)),
]
uses = globals().get("USES", [])
for name, args in calls:
    del uses[:]
    module_outcome = outcome(lambda: getattr(quillon, name)(*args))
    module_uses = list(uses)
    del uses[:]
    peer_outcome = outcome(lambda: getattr(reference, name)(*args))
    assert module_outcome == peer_outcome, (name, module_outcome, peer_outcome)
    assert module_uses == uses, (name, module_uses, uses)
print("same")
"""

# What the module imports, imported (and the backend made) before anything
# is replaced: older releases of the package read some of the replaced names
# while their own modules load and their backend registers its ciphers.
PRELUDE = """
import json, base64
import cryptography.exceptions
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
default_backend()
"""

REPLACED = {
    "Cipher by a function": """
        import cryptography.hazmat.primitives.ciphers as c
        R = c.Cipher
        c.Cipher = lambda *a, **k: R(*a, **k)
    """,
    "SHA256 by a function": """
        from cryptography.hazmat.primitives import hashes
        R = hashes.SHA256
        hashes.SHA256 = lambda: R()
    """,
    "AES by a function": """
        from cryptography.hazmat.primitives.ciphers import algorithms
        R = algorithms.AES
        algorithms.AES = lambda key: R(key)
    """,
    "JSONEncoder by a function": """
        import json
        R = json.JSONEncoder
        json.JSONEncoder = lambda **k: R(**k)
    """,
    "SHA256 by SHA512": """
        from cryptography.hazmat.primitives import hashes
        hashes.SHA256 = hashes.SHA512
    """,
    "CBC by CFB": """
        from cryptography.hazmat.primitives.ciphers import modes
        modes.CBC = modes.CFB
    """,
    "CBC by a plain value": """
        from cryptography.hazmat.primitives.ciphers import modes
        modes.CBC = 5
    """,
    "Cipher by a recording subclass": """
        import cryptography.hazmat.primitives.ciphers as c
        USES = []
        class Cipher(c.Cipher):
            def __init__(self, *args, **kwargs):
                USES.append(len(args))
                super().__init__(*args, **kwargs)
        c.Cipher = Cipher
    """,
    "json.dumps wrapped to sort keys": """
        import functools, json
        R = json.dumps
        @functools.wraps(R)
        def dumps(*args, **kwargs):
            return R(*args, sort_keys=True, **kwargs)
        json.dumps = dumps
    """,
    "base64.b64encode wrapped": """
        import base64
        R = base64.b64encode
        base64.b64encode = lambda s: R(s).lower()
    """,
    "binascii.b2a_base64 wrapped": """
        import binascii
        R = binascii.b2a_base64
        binascii.b2a_base64 = lambda s, newline=True: R(s, newline=newline)[::-1]
    """,
    "json.dumps keyword default changed": """
        import json
        json.dumps.__kwdefaults__["sort_keys"] = True
    """,
    "the default backend replaced": """
        import cryptography.hazmat.backends as b
        b.default_backend = lambda: object()
    """,
    "isinstance in the encoder's module": """
        import json.encoder
        json.encoder.isinstance = lambda o, t: False
    """,
    "a look-alike of the package's proxy where a module is looked for": """
        import sys
        class _ModuleWithDeprecations:
            pass
        _ModuleWithDeprecations.__module__ = "cryptography.utils"
        sys.modules["json.encoder"] = _ModuleWithDeprecations()
    """,
    "the C string writer of the encoder": """
        import json.encoder
        json.encoder.encode_basestring = lambda s: '"' + s.upper() + '"'
    """,
}


def child_environment():
    """The environment of the children: the test's own, except that under
    the sanitizer build's AddressSanitizer the leak check at a child's exit
    is left out.  The children are checked for what they compute; the leak
    check of a process this large, stopped at exit while the machine is
    loaded, has been seen to end in a fault of the checker itself."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def run_child(setup):
    script = CHILD.format(tests=TESTS, setup=textwrap.dedent(setup))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_environment(),
                          timeout=120)


@pytest.mark.parametrize("setup", REPLACED.values(), ids=REPLACED.keys())
def test_replacements_before_loading(setup):
    done = run_child(PRELUDE + textwrap.dedent(setup))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"


def test_a_stand_in_package_of_plain_values(tmp_path):
    """A `cryptography` of the host's own, whose names are plain values
    (and whose backend factory works): the module loads, and every call
    fails or succeeds as the peer does over the same package."""
    modules = {
        "cryptography/__init__.py": "",
        "cryptography/exceptions.py": "InvalidSignature = 'not a class'\n",
        "cryptography/hazmat/__init__.py": "",
        "cryptography/hazmat/backends/__init__.py": "def default_backend():\n    return 'backend'\n",
        "cryptography/hazmat/primitives/__init__.py": "hashes = 'hashes'\n",
        "cryptography/hazmat/primitives/hashes.py": "Hash = 1\nSHA256 = 2\n",
        "cryptography/hazmat/primitives/asymmetric/__init__.py": "ec = 'ec'\n",
        "cryptography/hazmat/primitives/serialization.py": (
            "load_pem_public_key = 3\nEncoding = 4\nPublicFormat = 5\n"),
        "cryptography/hazmat/primitives/ciphers.py": "Cipher = 6\nalgorithms = 7\nmodes = 8\n",
    }
    for name, text in modules.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    done = run_child("sys.path.insert(0, %r)" % str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"


@pytest.mark.parametrize("name", ["Cipher", "SHA256", "AES", "JSONEncoder"])
def test_a_class_replaced_by_a_function_never_crashes_loading(name):
    where = {"Cipher": "cryptography.hazmat.primitives.ciphers", "SHA256": "cryptography.hazmat.primitives.hashes",
             "AES": "cryptography.hazmat.primitives.ciphers.algorithms", "JSONEncoder": "json"}[name]
    setup = PRELUDE + "import importlib\nm = importlib.import_module(%r)\nsetattr(m, %r, lambda *a, **k: None)\n" % (
        where, name)
    done = subprocess.run([sys.executable, "-c", setup + "import quillon\nprint('loaded')"], env=child_environment(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "loaded"


# --------------------------------------------------- changed in place

def dumps_of_upper_case(*args, **kwargs):
    return "UPPER"


# Text whose encoded record has "+" and "/" under any record mask.
WIDE_TEXT = "".join(chr(c) for c in range(0x80, 0x800, 3))


CHANGED = {
    "dumps keyword default": (lambda mp: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True),
                              lambda: quillon.encode_signature({"b": 1, "a": 2})),
    "b64encode defaults": (lambda mp: mp.setattr(base64.b64encode, "__defaults__", (b"-_",)),
                           lambda: quillon.encode_signature(WIDE_TEXT)),
    "b64encode code": (lambda mp: mp.setattr(base64.b64encode, "__code__",
                                              (lambda s, altchars=None, **k: b"changed").__code__),
                       lambda: quillon.encode_signature({"k": 1})),
    "dumps code": (lambda mp: mp.setattr(json.dumps, "__code__", dumps_of_upper_case.__code__),
                   lambda: quillon.encode_signature({"k": 1})),
    "isinstance in json.encoder": (lambda mp: mp.setattr(json.encoder, "isinstance", lambda o, t: False, raising=False),
                                   lambda: quillon.encode_signature("text")),
    "tuple in json.encoder": (lambda mp: mp.setattr(json.encoder, "tuple", dict, raising=False),
                              lambda: quillon.encode_signature([1, 2])),
    "list in json.encoder": (lambda mp: mp.setattr(json.encoder, "list", lambda chunks: ["[9]"], raising=False),
                             lambda: quillon.gen_auth_token([1, 2], KEY, IV)),
    "builtin isinstance": (lambda mp: mp.setattr(builtins, "isinstance", lambda o, t, real=isinstance: real(o, t)),
                           lambda: quillon.encode_signature("text")),
    "encoder method": (lambda mp: mp.setattr(json.JSONEncoder, "encode", lambda self, o: "[0]"),
                       lambda: quillon.gen_auth_token([1], KEY, IV)),
    "AES key sizes": (lambda mp: mp.setattr(__import__("cryptography.hazmat.primitives.ciphers.algorithms",
                                                       fromlist=["AES"]).AES, "key_sizes", frozenset([128])),
                      lambda: quillon.gen_auth_token([1], b"k" * 32, IV)),
}


def peer_outcome(call):
    """What `call` gives on the interpreter route: with `json` rebound to an
    equal module-like object, the module reads every binding afresh."""
    real = quillon.json, quillon.base64, quillon.algorithms
    quillon.json = type(json)("json")
    vars(quillon.json).update(vars(json))
    quillon.base64 = type(base64)("base64")
    vars(quillon.base64).update(vars(base64))
    quillon.algorithms = type(json)("algorithms")
    vars(quillon.algorithms).update({"AES": real[2].AES})
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - the outcome is compared
        return type(exc), str(exc)
    finally:
        quillon.json, quillon.base64, quillon.algorithms = real


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("change, call", CHANGED.values(), ids=CHANGED.keys())
def test_changes_in_place_are_seen(change, call, monkeypatch):
    """Each change takes the call to the interpreter route, where it gives
    what the changed objects give; undone, the native path is back."""
    before = call()
    assert python_frames(call) == [], "the native path is taken before the change"
    change(monkeypatch)
    try:
        expected = peer_outcome(call)
        try:
            got = call()
        except Exception as exc:  # noqa: BLE001 - the outcome is compared
            got = type(exc), str(exc)
        assert got == expected
        assert python_frames(call) != [], "the interpreter route is taken"
    finally:
        monkeypatch.undo()
    assert call() == before
    assert python_frames(call) == [], "the native path is taken again once the change is undone"


# ---------------------------------------------- what leaves the proof alone

NATIVE_CALLS = [
    lambda: quillon.get_password_hash("pw"),
    lambda: quillon.gen_auth_token({"a": [1, 2.5, None]}, KEY, IV),
    lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV),
    lambda: quillon.encode_signature({"a": [1, 2.5, None]}),
    lambda: quillon.display_time(3661),
]


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
def test_what_libraries_do_at_import_keeps_the_native_paths():
    """Annotation inspection (which from 3.14 caches into class
    dictionaries), dataclasses and hypothesis touch the crypto classes and
    their bases without changing anything the native paths rely on."""
    import hypothesis  # noqa: F401 - its import is the point
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    for cls in [Cipher, algorithms.AES, modes.CBC, hashes.SHA256, hashes.Hash, json.JSONEncoder]:
        for klass in getattr(cls, "__mro__", [cls]):
            try:
                typing.get_type_hints(klass)
            except Exception:  # noqa: BLE001 - some classes have unresolvable hints
                pass
            getattr(klass, "__annotations__", None)
    dataclasses.make_dataclass("Point", [("x", int)])
    for call in NATIVE_CALLS:
        call()
        assert python_frames(call) == []


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
def test_an_unrelated_attribute_of_a_relied_class_changes_nothing(monkeypatch):
    from cryptography.hazmat.primitives.ciphers import Cipher

    monkeypatch.setattr(Cipher, "unrelated_note", "x", raising=False)
    for call in NATIVE_CALLS[1:3]:
        assert python_frames(call) == []
