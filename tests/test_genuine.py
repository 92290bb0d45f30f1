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
import types
import typing

import pytest

import quillon
import reference
from conftest import CIPHER_NATIVE, DIGEST_NATIVE, NO_NATIVE_CIPHER, NO_NATIVE_DIGEST, cipher_native, codes_entered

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


def json_with_dumps_opening(tmp_path, statement, tail=""):
    """A copy of the standard `json` package in `tmp_path`, whose `dumps`
    runs `statement` right after its docstring, with `tail` added to its
    `__init__`; the package's folder."""
    source = os.path.dirname(json.__file__)
    package = tmp_path / "json"
    package.mkdir()
    for name in os.listdir(source):
        if name.endswith(".py"):
            with open(os.path.join(source, name), encoding="utf-8") as f:
                text = f.read()
            if name == "__init__.py":
                head = "def dumps(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True,\n"
                assert head in text
                at = text.index('"""', text.index(head) + len(head))
                at = text.index('"""', at + 3) + 3
                text = text[:at] + "\n    " + statement + text[at:] + tail
            (package / name).write_text(text, encoding="utf-8")
    return package


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
def test_a_serialiser_that_imports_keeps_to_the_interpreter(tmp_path):
    """A `json` package whose `dumps` runs an import statement (a lookup in
    `sys.modules` that no guard proves): the record encoding takes the
    interpreter route, and gives what the peer gives."""
    package = json_with_dumps_opening(tmp_path, "import json.encoder")
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        sys.path.insert(0, %r)
        import json
        assert json.__file__.startswith(%r)
        import quillon, reference
        calls = []
        sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code.co_name) if event == "call" else None)
        got = quillon.encode_signature({"b": [1, 2.5]})
        sys.setprofile(None)
        assert "dumps" in calls, calls
        assert got == reference.encode_signature({"b": [1, 2.5]})
        print("same")
    """) % (str(tmp_path), TESTS, str(package))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_environment(),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"


# An abstract class of `json`'s own that its `dumps` names, one of whose
# subclasses tests subclasses in a way of its own (as `typing.Protocol`'s
# do): a test against it cannot be told without running code.
MARKED_JSON = """
import abc as _abc_module


class _Marker(metaclass=_abc_module.ABCMeta):
    pass


class _Hooked(_Marker):
    @classmethod
    def __subclasshook__(cls, other):
        return NotImplemented
"""

# What `dumps` does with that class first, and whether the record encoding
# still goes native: a class only compared (an item of a tuple display
# tested for containment at once) is not tested against, where the module
# reads the instructions of the code it proves (up to 3.10); every other
# use keeps the record encoding to the interpreter.
MARKER_USES = {
    "compared": ("if obj in (_Marker, None):\n        pass", sys.version_info < (3, 11)),
    "tested against": ("if isinstance(obj, _Marker):\n        pass", False),
    "compared, and passed on too": ("if obj in (_Marker,):\n        pass\n    str(_Marker)", False),
    "compared with a tuple that is not the container": ("if (_Marker,) in [obj]:\n        pass", False),
    "compared in a nested function, and tested against there": (
        "if obj in (_Marker,) or (lambda: isinstance(obj, _Marker))():\n        pass", False),
}


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("statement, native", MARKER_USES.values(), ids=MARKER_USES.keys())
def test_a_class_only_compared_is_not_tested_against(tmp_path, statement, native):
    """A `json` whose `dumps` names an abstract class that cannot be
    proved: the record encoding goes native only where `dumps` compares it
    and puts it to no other use, and gives what the peer gives."""
    package = json_with_dumps_opening(tmp_path, statement, MARKED_JSON)
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        sys.path.insert(0, %r)
        import json
        assert json.__file__.startswith(%r)
        import quillon, reference
        quillon.encode_signature({"b": [1, 2.5]})
        calls = []
        sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code.co_name) if event == "call" else None)
        got = quillon.encode_signature({"b": [1, 2.5]})
        sys.setprofile(None)
        assert got == reference.encode_signature({"b": [1, 2.5]})
        print("native" if calls == [] else "interpreter")
    """) % (str(tmp_path), TESTS, str(package))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_environment(),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == ("native" if native else "interpreter")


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


class Refused(Exception):
    """What a replacement made by a test raises."""


def refuse(*args, **kwargs):
    raise Refused("refused")


def cipher_parts():
    """The cipher's module objects and classes as the package binds them."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, base, modes
    context = type(Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor())
    return types.SimpleNamespace(algorithms=algorithms, modes=modes, base=base, context=context)


def swap_module_class(module, reads, replacement):
    """A change: `module`'s class swapped for a subclass whose
    `__getattribute__` hands out `replacement` for `reads`."""
    def change(mp, undo):
        class Swapped(type(module)):
            def __getattribute__(self, name):
                return replacement if name == reads else super().__getattribute__(name)
        mp.setattr(module, "__class__", Swapped)
    return change


def swap_metaclass(get_class):
    """A change: the class's metaclass swapped for one whose `__call__`
    refuses."""
    def change(mp, undo):
        cls = get_class()

        class Refusing(type(cls)):
            def __call__(cls, *args, **kwargs):
                raise Refused("refused")
        original = type(cls)
        cls.__class__ = Refusing
        undo.append(lambda: setattr(cls, "__class__", original))
    return change


def change_bases(get_class):
    """A change: the class's bases replaced by a subclass of them whose
    `__setattr__` refuses (what the class's instances find along the MRO
    changes, and no dictionary does)."""
    def change(mp, undo):
        cls = get_class()
        original = cls.__bases__

        class Refusing(*original):
            def __setattr__(self, name, value):
                raise Refused("refused")
        cls.__bases__ = (Refusing,)
        undo.append(lambda: setattr(cls, "__bases__", original))
    return change


def register(get_pair):
    """A change: a class registered with an abstract class; undone by
    putting the abstract class's registrations back as they were."""
    def change(mp, undo):
        import _abc

        abstract, cls = get_pair()
        registered = [ref() for ref in _abc._get_dump(abstract)[0]]
        abstract.register(cls)

        def restore():
            abstract._abc_registry_clear()
            for other in registered:
                if other is not None:
                    abstract.register(other)
            abstract._abc_caches_clear()
        undo.append(restore)
    return change


def setter(get_target, name, make_value):
    """A change: target.<name> replaced by make_value(target.<name>)."""
    def change(mp, undo):
        target = get_target()
        mp.setattr(target, name, make_value(getattr(target, name)))
    return change


def proxy_init_cell():
    """The class cell of the package's proxy-module class's `__init__`, a
    proved method (its `super()` reads it), or None."""
    from cryptography import utils

    proxy = getattr(utils, "_ModuleWithDeprecations", None)
    closure = getattr(getattr(proxy, "__init__", None), "__closure__", None)
    return closure[0] if closure else None


def compared_class():
    """The class that the cipher's constructor only compares the class it
    makes with: `Protocol`, in 3.8's `Generic.__new__` (`cls in (Generic,
    Protocol)`), which `Cipher` inherits; None on interpreters whose
    `Generic.__new__` names no such class, or that have none."""
    from cryptography.hazmat.primitives.ciphers import Cipher

    new = typing.Generic.__dict__.get("__new__")
    code = getattr(getattr(new, "__func__", new), "__code__", None)
    if code is None or "Protocol" not in code.co_names or not issubclass(Cipher, typing.Generic):
        return None
    return typing.Protocol


def equal_to_a_cipher(cls, other):
    """An `__eq__` for a metaclass: its classes are equal to the package's
    `Cipher` too."""
    return cls is other or getattr(other, "__qualname__", None) == "Cipher"


# Each change made in place, after loading: (change, function, arguments,
# what the native path needs).  The expected outcome is worked out by the
# plain-Python peer, which reads the same objects through its own globals,
# so the module's namespace is never touched: only the guard's check at the
# call can tell the module that something changed.
CHANGED = {
    # Dictionaries watched: bindings changed in place in module dictionaries
    # and in the keyword defaults.
    "dumps keyword default": (lambda mp, undo: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True),
                              "encode_signature", ({"b": 1, "a": 2},), None),
    "isinstance in json.encoder": (lambda mp, undo: mp.setattr(json.encoder, "isinstance", lambda o, t: False,
                                                               raising=False),
                                   "encode_signature", ("text",), None),
    "tuple in json.encoder": (lambda mp, undo: mp.setattr(json.encoder, "tuple", dict, raising=False),
                              "encode_signature", ([1, 2],), None),
    "list in json.encoder": (lambda mp, undo: mp.setattr(json.encoder, "list", lambda chunks: ["[9]"],
                                                         raising=False),
                             "gen_auth_token", ([1, 2], KEY, IV), "cipher"),
    "builtin isinstance": (lambda mp, undo: mp.setattr(builtins, "isinstance",
                                                       lambda o, t, real=isinstance: real(o, t)),
                           "encode_signature", ("text",), None),
    "a helper of the cipher's key check, along an attribute chain": (
        lambda mp, undo: mp.setattr(__import__("cryptography.utils", fromlist=["_"]), "_check_byteslike", refuse),
        "gen_auth_token", ([1], KEY, IV), "cipher"),
    "the compiled context maker, along an attribute chain": (
        lambda mp, undo: mp.setattr(cipher_parts().base.rust_openssl.ciphers, "create_decryption_ctx", refuse),
        "decrypt_auth_token", (b"d" * 32, KEY, IV), "rust cipher"),
    # Classes followed: relied attributes and methods replaced on the class.
    "encoder method": (lambda mp, undo: mp.setattr(json.JSONEncoder, "encode", lambda self, o: "[0]"),
                       "gen_auth_token", ([1], KEY, IV), "cipher"),
    "AES key sizes": (setter(lambda: cipher_parts().algorithms.AES, "key_sizes", lambda old: frozenset([128])),
                      "gen_auth_token", ([1], b"k" * 32, IV), "cipher"),
    "CBC's own check of its algorithm": (setter(lambda: cipher_parts().modes.CBC, "validate_for_algorithm",
                                                lambda old: refuse),
                                         "decrypt_auth_token", (b"d" * 32, KEY, IV), "cipher"),
    "the cipher context's update": (setter(lambda: cipher_parts().context, "update",
                                           lambda old: lambda self, data: b"x" * len(data)),
                                    "decrypt_auth_token", (b"d" * 32, KEY, IV), "cipher"),
    # Functions: code, and the whole defaults and keyword-defaults objects.
    "b64encode defaults replaced whole": (lambda mp, undo: mp.setattr(base64.b64encode, "__defaults__", (b"-_",)),
                                          "encode_signature", (WIDE_TEXT,), None),
    "dumps keyword defaults replaced whole": (
        lambda mp, undo: mp.setattr(json.dumps, "__kwdefaults__", dict(json.dumps.__kwdefaults__, sort_keys=True)),
        "encode_signature", ({"b": 1, "a": 2},), None),
    "b64encode code": (lambda mp, undo: mp.setattr(base64.b64encode, "__code__",
                                                   (lambda s, altchars=None, **k: b"changed").__code__),
                       "encode_signature", ({"k": 1},), None),
    "dumps code": (lambda mp, undo: mp.setattr(json.dumps, "__code__", dumps_of_upper_case.__code__),
                   "encode_signature", ({"k": 1},), None),
    "the class cell of a proved method": (lambda mp, undo: mp.setattr(proxy_init_cell(), "cell_contents", object),
                                          "decrypt_auth_token", (b"d" * 32, KEY, IV), "proxy cell"),
    # Types: a module's class and a class's metaclass swapped.
    "json's class swapped": (swap_module_class(json, "dumps", lambda *a, **k: '"swapped"'),
                             "encode_signature", ({"k": 1},), None),
    "base64's class swapped": (swap_module_class(base64, "b64encode", lambda data: b"swapped"),
                               "encode_signature", ({"k": 1},), None),
    "AES's bases changed": (change_bases(lambda: cipher_parts().algorithms.AES),
                            "decrypt_auth_token", (b"d" * 32, KEY, IV), "cipher"),
    "AES's metaclass swapped": (swap_metaclass(lambda: cipher_parts().algorithms.AES),
                                "decrypt_auth_token", (b"d" * 32, KEY, IV), "cipher"),
    # 3.8's `Generic.__new__`, which the cipher's constructor runs, compares
    # the class it makes with `Protocol`: the binding, its metaclass and
    # the metaclass's `__eq__`.
    "the class that the cipher's constructor compares with, rebound": (
        lambda mp, undo: mp.setattr(typing, "Protocol", __import__(
            "cryptography.hazmat.primitives.ciphers", fromlist=["_"]).Cipher),
        "gen_auth_token", ([1], KEY, IV), "compared class"),
    "the metaclass of the class compared with given an __eq__": (
        lambda mp, undo: mp.setattr(type(compared_class()), "__eq__", equal_to_a_cipher, raising=False),
        "decrypt_auth_token", (b"d" * 32, KEY, IV), "compared class"),
    "the metaclass of the class compared with swapped": (
        swap_metaclass(compared_class), "decrypt_auth_token", (b"d" * 32, KEY, IV), "compared class"),
    "SHA256's metaclass swapped": (swap_metaclass(lambda: __import__("cryptography.hazmat.primitives.hashes",
                                                                     fromlist=["_"]).SHA256),
                                   "get_password_hash", ("pw",), "digest"),
    # Registrations with the abstract classes that the route tests against.
    "CBC registered as a mode with a tag": (
        register(lambda: (cipher_parts().modes.ModeWithAuthenticationTag, cipher_parts().modes.CBC)),
        "gen_auth_token", ([1], KEY, IV), "cipher"),
    "SHA256 registered as an extendable output": (
        register(lambda: (__import__("cryptography.hazmat.primitives.hashes", fromlist=["_"]).ExtendableOutputFunction,
                          __import__("cryptography.hazmat.primitives.hashes", fromlist=["_"]).SHA256)),
        "get_password_hash", ("pw",), "digest"),
}


def not_applicable(needs):
    """Why the change cannot be made, or the native path it checks is not
    taken, with this build and this release of the package; None where the
    row applies."""
    if needs in ("cipher", "rust cipher", "proxy cell", "compared class") and not CIPHER_NATIVE:
        return NO_NATIVE_CIPHER
    if needs == "digest" and not DIGEST_NATIVE:
        return NO_NATIVE_DIGEST
    if (needs == "rust cipher" and not hasattr(cipher_parts().base, "rust_openssl")
            or needs == "proxy cell" and proxy_init_cell() is None
            or needs == "compared class" and compared_class() is None):
        return "the native path for this change is not taken with this release of the package"
    return None


def outcome(call):
    try:
        return "value", call()
    except Exception as exc:  # noqa: BLE001 - the outcome is compared
        return type(exc), str(exc)


def native_before_change(name, args, needs):
    """The row's call, and what it gives before the change, on the native
    path; the test is skipped where the row does not apply here."""
    reason = not_applicable(needs)
    if reason is not None:
        pytest.skip(reason)
    call = lambda: getattr(quillon, name)(*args)  # noqa: E731
    before = outcome(call)
    assert python_frames(call) == [], "the native path is taken before the change"
    return call, before


def route_as_the_peer(call, name, args, message):
    """The call, on the interpreter route, gives what the peer gives over
    the changed objects: that outcome."""
    expected = outcome(lambda: getattr(reference, name)(*args))
    assert outcome(call) == expected
    assert python_frames(call) != [], message
    return expected


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("change, name, args, needs", CHANGED.values(), ids=CHANGED.keys())
def test_changes_in_place_are_seen(change, name, args, needs, monkeypatch):
    """Each change takes the call to the interpreter route, where it gives
    what the peer gives over the changed objects; undone, the native path
    is back.  Nothing but the change itself tells the module: any one of the
    guard's comparisons at the call left out, some row fails."""
    call, before = native_before_change(name, args, needs)
    undo = []
    try:
        change(monkeypatch, undo)
    except TypeError:
        monkeypatch.undo()
        pytest.skip("this interpreter refuses the change")
    try:
        route_as_the_peer(call, name, args, "the interpreter route is taken")
    finally:
        monkeypatch.undo()
        for step in reversed(undo):
            step()
    assert outcome(call) == before
    assert python_frames(call) == [], "the native path is taken again once the change is undone"


# ------------------------------------------- changes told once, or not told

# From 3.12 a class's watcher is told of a change only while the class has a
# valid version tag, which the change invalidates, and the function watcher
# is told before each replacement.  Each row of CHANGED here is made, undone
# and made again before any call (one telling for three changes), then,
# once the calls have seen it and it is undone, made again: told again only
# if the guard gave the class a new tag when it looked everything up again.
REPEATED = ["encoder method", "AES key sizes", "CBC's own check of its algorithm", "the cipher context's update",
            "AES's bases changed", "AES's metaclass swapped", "b64encode code", "dumps code",
            "b64encode defaults replaced whole", "dumps keyword defaults replaced whole", "dumps keyword default",
            "the class cell of a proved method"]


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("row", REPEATED)
def test_changes_made_again_are_seen(row, monkeypatch):
    change, name, args, needs = CHANGED[row]
    call, before = native_before_change(name, args, needs)

    def make():
        undo = []
        change(monkeypatch, undo)
        return undo

    def unmake(undo):
        monkeypatch.undo()
        for step in reversed(undo):
            step()

    try:
        unmake(make())
        undo = make()
    except TypeError:
        monkeypatch.undo()
        pytest.skip("this interpreter refuses the change")
    try:
        expected = route_as_the_peer(call, name, args, "the change made again before any call is seen")
    finally:
        unmake(undo)
    assert python_frames(call) == [], "the native path is taken again once the change is undone"
    undo = make()
    try:
        assert outcome(call) == expected
        assert python_frames(call) != [], "the change made once more after the native path came back is seen"
    finally:
        unmake(undo)
    assert outcome(call) == before
    assert python_frames(call) == []


# In a child: an interpreter may never give a class whose MRO such a
# metaclass computed a tag again (3.14 does not), and without one the guard
# can prove nothing of the class for the rest of the process.
MRO_OF_ITS_OWN = """
import sys
sys.path.insert(0, {tests!r})
import quillon
import reference
from test_genuine import IV, KEY, change_bases, cipher_parts, outcome, python_frames

aes = cipher_parts().algorithms.AES
type(aes).mro = lambda cls: type.mro(cls)
call = lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV)
before = outcome(call)
change_bases(lambda: aes)(None, [])
expected = outcome(lambda: reference.decrypt_auth_token(b"d" * 32, KEY, IV))
print(expected != before, outcome(call) == expected, python_frames(call) != [])
"""


@cipher_native
def test_other_bases_under_a_metaclass_with_an_mro_of_its_own_are_seen():
    """Where a metaclass has an `mro` other than `type.mro`, the interpreter
    computes a class's MRO again without telling the class's watcher (from
    3.12): the bases changed then are seen all the same, and the call gives
    what the peer gives on the interpreter route."""
    done = subprocess.run([sys.executable, "-c", MRO_OF_ITS_OWN.format(tests=TESTS)], capture_output=True,
                          text=True, env=child_environment(), cwd=TESTS, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True", "True"]


@pytest.mark.skipif(not NATIVE or sys.version_info < (3, 12),
                    reason="the interpreter has class and function watchers from 3.12")
def test_changes_are_seen_with_no_watcher_slot_left():
    """Where other extensions took every slot of the class and function
    watchers before the module loaded, what the module would have followed
    stays compared: every change of this file is seen all the same, and the
    native paths are still taken (the rows check both), as are those of
    tests/test_native_paths.py."""
    env = dict(child_environment(), QUILLON_TAKE_WATCHER_SLOTS="1")
    taken = subprocess.run([sys.executable, "-c", "import conftest; print(sorted(conftest.WATCHER_SLOTS_TAKEN.items()))"],
                           capture_output=True, text=True, env=env, cwd=TESTS, timeout=120)
    assert taken.returncode == 0, taken.stderr
    counts = dict(eval(taken.stdout))  # noqa: S307 - the child's own print of a list of pairs
    assert counts["type"] > 0 and counts["function"] > 0, counts
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                           os.path.join(TESTS, "test_genuine.py"), os.path.join(TESTS, "test_native_paths.py"),
                           "-k", "changes and not no_watcher_slot_left or test_native_paths"],
                          capture_output=True, text=True, env=env, cwd=TESTS, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    assert " passed" in done.stdout and " failed" not in done.stdout


# ---------------------------------------------- what leaves the proof alone

NATIVE_CALLS = [
    (lambda: quillon.encode_signature({"a": [1, 2.5, None]})),
    (lambda: quillon.display_time(3661)),
] + ([lambda: quillon.get_password_hash("pw")] if DIGEST_NATIVE else []) + ([
    lambda: quillon.gen_auth_token({"a": [1, 2.5, None]}, KEY, IV),
    lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV),
] if CIPHER_NATIVE else [])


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


@cipher_native
def test_an_unrelated_attribute_of_a_relied_class_changes_nothing(monkeypatch):
    from cryptography.hazmat.primitives.ciphers import Cipher

    monkeypatch.setattr(Cipher, "unrelated_note", "x", raising=False)
    for call in NATIVE_CALLS[2:]:
        assert python_frames(call) == []
