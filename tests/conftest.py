"""Shared helpers: traceback entries of the module and the lines its
functions start at, the plain JSON text of a value and what serialising it
raises, the values that the writer hands on in steps, key folders, path
objects and open descriptors, calls past the interpreter's keyword checks,
the allocated blocks that repeated calls leave, a namespace key that acts
when a name is looked up, namespaces (the module's and the peer's) that
each test may rebind freely, and the compiler that the tests' drivers are
built with.  The oracle of every function is the plain-Python peer,
`reference`."""

import atexit
import contextlib
import ctypes
import gc
import importlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import traceback
import types

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import pytest


def take_watcher_slots():
    """Takes every free slot of the interpreter's class and function
    watchers (3.12 and later), as other extensions could before the module
    loads: the number taken of each.  The callbacks are C functions that
    take no notice (Py_IsInitialized returns 1, which the interpreter does
    not count as an error), so nothing runs Python code when they are told."""
    taken = {"type": 0, "function": 0}
    if sys.version_info < (3, 12):
        return taken
    api = ctypes.pythonapi
    kinds = [("type", api.PyType_AddWatcher, ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
             ("function", api.PyFunction_AddWatcher,
              ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p))]
    for kind, add, callback_type in kinds:
        add.restype = ctypes.c_int
        add.argtypes = [callback_type]
        callback = ctypes.cast(api.Py_IsInitialized, callback_type)
        while True:
            try:
                add(callback)
            except RuntimeError:  # no slot left
                break
            taken[kind] += 1
    return taken


# QUILLON_TAKE_WATCHER_SLOTS=1: the whole run with no watcher slot left for
# the module (test_genuine.py runs its changes so in a child).
WATCHER_SLOTS_TAKEN = take_watcher_slots() if os.environ.get("QUILLON_TAKE_WATCHER_SLOTS") == "1" else None

import quillon  # noqa: E402 - after the watcher slots are taken, when they are
import reference  # noqa: E402 - it reads the record mask off the module
import signed_records as records

FILE = "src\\quillon"


def pytest_report_header(config):
    """What the build under test has, at the head of each run's log."""
    build = importlib.import_module("quillon_peer._build")
    return "quillon %s: record mask %d, native paths %s, libcrypto %s, float digits from %s" % (
        build.VERSION, build.RECORD_MASK, "on" if build.NATIVE_PATHS else "off",
        "in" if build.LIBCRYPTO else "not in", "dragonbox" if build.DRAGONBOX else "the standard library")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
X86 = platform.machine().lower() in ("x86_64", "amd64", "i386", "i486", "i586", "i686")
_LINKS_LIBCRYPTO = "#include <openssl/evp.h>\nint main() { return EVP_MD_CTX_new() == nullptr; }\n"


def cxx_compiler(*sources, x86=False, libcrypto=False):
    """The C++ compiler that builds the drivers of the tests that run a
    kernel or a header alone, from `sources` (paths from the top of the
    source tree).  The test is skipped, saying why, where the driver cannot
    be built: a driver of x86 code (`x86`) on another processor, a suite run
    without the source tree beside it, no compiler, or, for a driver that
    holds a kernel to libcrypto (`libcrypto`), no libcrypto headers and
    library for the compiler.  A driver that fails to build where all of
    these are at hand is a failure, not a skip."""
    if x86 and not X86:
        pytest.skip("the driver runs x86 code, and this processor is %s" % (platform.machine() or "unknown"))
    missing = [name for name in sources if not os.path.isfile(os.path.join(ROOT, name))]
    if missing:
        pytest.skip("the driver's sources are not here (no %s): the suite runs without the source tree" % missing[0])
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the driver")
    if libcrypto:
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "probe.cpp")
            with open(source, "w") as f:
                f.write(_LINKS_LIBCRYPTO)
            done = subprocess.run([compiler, "-std=c++17", source, "-lcrypto", "-o", os.path.join(folder, "probe")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            pytest.skip("the compiler finds no libcrypto headers and library to build the driver with")
    return compiler


# The line of each function's `def`, as the module numbers its lines: a
# call that does not bind fails there, and the statements of a body follow
# it as they follow the `def` in the plain-Python peer.
HEAD = {
    "display_time": 52,
    "get_password_hash": 65,
    "gen_auth_token": 71,
    "decrypt_auth_token": 81,
    "encode_signature": 87,
    "rest_decrypt": 192,
}


class Watched(dict):
    """A mapping that notes each time the serialiser reads its items."""

    def __init__(self, seen, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = seen

    def items(self):
        self.seen.append("items")
        return super().items()


def plain_json(value):
    """The plain JSON text of a value, as the module serialises it."""
    return json.dumps(value, ensure_ascii=False).encode("utf8")


def aes_cbc(key, iv, data, decrypt=False):
    """AES-CBC straight from the cryptography package."""
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
    context = cipher.decryptor() if decrypt else cipher.encryptor()
    return context.update(data) + context.finalize()


def call_with_dict(func, args, kwargs):
    """Calls `func` with exactly this keyword dictionary, bypassing the
    interpreter's own checks of `**` arguments."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(func, tuple(args), kwargs)


# Empties the interpreter's type attribute cache (the name from 3.13 on, and
# the older one).  The cache keeps a reference to each attribute name it
# holds, until another lookup takes its slot: names made at run time stay
# alive there, by the hundred, and come and go with the lookups of other
# code, so a count of allocated blocks empties it first.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def growth(call, rounds=2000):
    """Allocated blocks left over by `rounds` more calls, after a warm-up."""
    for _ in range(200):
        call()
    clear_type_cache()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks() - before


def failing(func, *args):
    """A call of `func(*args)` that must fail (whatever it raises): for the
    tables of calls whose leftovers are counted."""
    def call():
        try:
            func(*args)
        except Exception:  # noqa: BLE001 - any failure of the row
            pass
        else:
            raise AssertionError("the call succeeded")

    return call


def serialisation_error(value):
    """The exception that serialising `value` raises in plain Python."""
    try:
        plain_json(value)
    except Exception as exc:  # noqa: BLE001 - the reference for the row
        return exc
    raise AssertionError("the value serialises")


def nested(depth):
    """A list nested `depth` levels deep."""
    value = []
    for _ in range(depth):
        value = [value]
    return value


circular_list = []
circular_list.append(circular_list)
circular_dict = {}
circular_dict["self"] = circular_dict

# Values that json.dumps refuses, as every function that serialises meets
# them first: (case, value, exception type).
UNWRITABLE = [
    ("set", {1, 2}, TypeError),
    ("bytes", b"raw", TypeError),
    ("object", object(), TypeError),
    ("tuple key", {(1, 2): 3}, TypeError),
    ("set in a dict in a list", [1, {"a": {2}}], TypeError),
    ("set in a list in a dict", {"a": [1, {2}]}, TypeError),
    ("circular list", circular_list, ValueError),
    ("circular dict", circular_dict, ValueError),
    ("lone surrogate at the end", "a\ud800", UnicodeEncodeError),
    ("lone surrogate inside", "a\ud800b", UnicodeEncodeError),
    ("lone low surrogate in a key", {"\udc80": 1}, UnicodeEncodeError),
    ("lone last surrogate in a key", {"\udfff": 1}, UnicodeEncodeError),
]
UNWRITABLE_IDS = [row[0] for row in UNWRITABLE]


def raises_as_serialising(exc_type, line, qualname, call, value, *args):
    """Calls `call(value, *args)` and checks that it raises what serialising
    `value` raises in plain Python (the same type and message), with exactly
    one module entry, at `line` in `qualname`.  Returns the exception."""
    exc = raises_at(exc_type, line, qualname, call, value, *args)
    expected = serialisation_error(value)
    assert type(exc) is type(expected)
    assert str(exc) == str(expected)
    return exc


def text_whose_encode_returns(value):
    """A stand-in for `json` whose `dumps` gives a text whose `encode`
    returns `value`."""
    class Text(str):
        def encode(self, *args):
            return value

    return types.SimpleNamespace(dumps=lambda v, ensure_ascii: Text("x"))


# ---------------------------------------------------------------------------
# Values whose JSON text the writer hands on in steps (the record encoder
# and the token cipher, each at its own step length)


def text_of_length(n, item):
    """A list of `item` texts and one last text, whose JSON text is exactly
    `n` bytes: many small items that the writer writes in place, so that
    the steps fall between and inside them."""
    items = [item] * ((n - 8) // (len(plain_json(item)) + 2))
    while True:
        value = items + ["x" * max(0, n - len(plain_json(items + [""])))]
        if len(plain_json(value)) == n:
            return value
        items.pop()


def lengths_around_steps(step, offsets, unit, units, last):
    """Lengths of JSON text around the steps of a writer that hands its
    text on `step` bytes at a time: each of the first three steps' ends
    moved by `offsets`, the multiples `units` of the writer's `unit` (where
    the buffer grows), one byte past five steps, and `last`."""
    return sorted({k * step + d for k in (1, 2, 3) for d in offsets} | {unit * k for k in units}
                  | {5 * step + 1, last})


# The items of the texts around the steps (see text_of_length): written in
# place, wide, a float, and escapes of either kind.
STEP_ITEMS = {"ascii": "ab", "wide": "ĉé", "float": 7.25, "escaped tab": "a\tb", "escaped line break": "a\nb"}

_late_circular = ["w" * 50] * 2400
_late_circular.append(_late_circular)

# Values that fail to serialise after several steps were handed on (the
# record's steps are of 64512 bytes, the token's of 3840; these hold about
# 150 KB): (case, value, exception type).
LATE_FAILURES = [
    ("object after several steps", ["v" * 60] * 2400 + [object()], TypeError),
    ("lone surrogate after several steps", ["v" * 60] * 2400 + ["\ud800"], UnicodeEncodeError),
    ("circular after several steps", _late_circular, ValueError),
]
LATE_FAILURE_IDS = [row[0] for row in LATE_FAILURES]


def deep_after_steps():
    """Nesting deeper than the writer goes, after several steps' worth of
    text: the serialiser writes the value from the start."""
    return ["u" * 60] * 2400 + [nested(400)]


def codes_entered(call):
    """The code objects of the interpreter-level functions that `call()`
    enters, in order, whether it returns or raises (only the route it took
    is looked at)."""
    seen = []

    def profile(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code)

    sys.setprofile(profile)
    try:
        call()
    except Exception:  # noqa: BLE001 - only the route is looked at
        pass
    finally:
        sys.setprofile(None)
    return seen


def runs_backend_code(call):
    """Whether `call`, a route through the cryptography package, runs Python
    code of the package's backend (as the cipher contexts did before 43 and
    the hash contexts before 40).  The guards do not prove the backend's
    internals: those routes keep to the interpreter."""
    import cryptography

    backends = os.path.join(os.path.dirname(os.path.abspath(cryptography.__file__)), "hazmat", "backends") + os.sep
    call()  # what a first call imports is no part of the route
    return any(code.co_filename.startswith(backends) for code in codes_entered(call))


def entries(exc_info):
    """The module's traceback entries of a caught exception, outermost
    first, as (line, qualified name)."""
    exc = getattr(exc_info, "value", exc_info)
    return [
        (frame.lineno, frame.name)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename == FILE
    ]


def raises_at(exc_type, line, qualname, call, *args, **kwargs):
    """Calls `call` and checks that it raises `exc_type` with exactly one
    module entry, at `line` in `qualname`.  Returns the exception."""
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert entries(info) == [(line, qualname)]
    return info.value


class Changer:
    """A key of a namespace that equals nothing but has the hash of a name
    that the body reads: planted ahead of that name, it is compared with at
    each lookup of the name, and while armed it runs `change` once.  Planted
    ahead of `load_pem_public_key`, whose lookup comes between the open of
    the key file and `f.read()`, it changes the file in between."""

    def __init__(self, name, change):
        self.hash, self.change = hash(name), change
        self.armed, self.changes = False, 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.changes += 1
            self.change()
        return False


@contextlib.contextmanager
def planted(ns, name, changer):
    value = ns.pop(name)
    ns[changer] = None  # in the name's own place, so that its lookups meet it first
    ns[name] = value
    try:
        yield changer
    finally:
        del ns[changer]


# ---------------------------------------------------------------------------
# Files, paths and descriptors


def write(path, content):
    """Writes `content` into the file at `path` (a pathlib path), and
    returns its name as a `str`."""
    path.write_bytes(content)
    return str(path)


class Path(os.PathLike):
    """A path object of the tests' own, naming `path`."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class RecordingMapping:
    """A record that is not a dict and notes every key read from it (into
    `log` where one is given)."""

    def __init__(self, record, log=None):
        self.record = record
        self.keys = [] if log is None else log

    def __getitem__(self, key):
        self.keys.append(key)
        return self.record[key]


def open_descriptors():
    """The process's open descriptors, where /proc lists them (else None)."""
    return sorted(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None


def key_directory(what):
    """A new folder for the key files of a test module's calls, removed at
    the end of the run."""
    directory = tempfile.mkdtemp(prefix="quillon-%s-" % what)
    atexit.register(shutil.rmtree, directory, True)
    return directory


def cpu_flags():
    """The processor's flags as Linux shows them, or None where it does not
    (no /proc/cpuinfo, or no flags in it)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


# Whether this build has the native paths, whether it has the native
# digest and token cipher (they run on libcrypto, and a build that found
# none has neither), and whether the installed release of the package lets
# them stand in for its routes (the plain-Python peer's routes are looked
# at).  NO_NATIVE_DIGEST and NO_NATIVE_CIPHER say why the native path is
# not taken, and are None where it is.
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0"
LIBCRYPTO = importlib.import_module("quillon_peer._build").LIBCRYPTO
_KEY, _IV = b"k" * 16, b"i" * 16


def _not_native(what, route):
    if not NATIVE:
        return "this build has the native paths off"
    if not LIBCRYPTO:
        return "this build has no libcrypto: the %s keeps to the interpreter route" % what
    if runs_backend_code(route):
        return "the native %s does not stand in for this release's route, which runs the backend's Python code" % what
    return None


NO_NATIVE_DIGEST = _not_native("digest", lambda: reference.get_password_hash("pw"))
NO_NATIVE_CIPHER = _not_native("token cipher", lambda: reference.decrypt_auth_token(b"d" * 16, _KEY, _IV))
DIGEST_NATIVE = NO_NATIVE_DIGEST is None
CIPHER_NATIVE = NO_NATIVE_CIPHER is None
cipher_native = pytest.mark.skipif(not CIPHER_NATIVE, reason=str(NO_NATIVE_CIPHER))


@pytest.fixture
def no_digit_limit():
    """No limit on an int's decimal text while the test runs, where the
    interpreter has one (3.11 on, and the 3.7-3.10 releases that took it in)."""
    if not hasattr(sys, "set_int_max_str_digits"):
        yield
        return
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    yield
    sys.set_int_max_str_digits(before)


@pytest.fixture
def signer(tmp_path):
    """A P-256 key pair of the test's own, its public key in a file."""
    return records.Signer(tmp_path / "key.pem")


def _put_back(ns, saved):
    for name in list(ns):
        if name not in saved:
            del ns[name]
    for name, value in saved.items():
        if ns.get(name, saved) is not value:
            ns[name] = value
    if list(ns) != list(saved):
        # A name deleted and bound again went to the end: restore the order.
        ns.clear()
        ns.update(saved)


@pytest.fixture(autouse=True)
def restore_namespace():
    """Puts the namespaces of the module and of the peer back as they were,
    whatever a test rebound or deleted in them (a test that holds the module
    against the peer under a name of its own binds it in both)."""
    saved = [(vars(module), dict(vars(module))) for module in (quillon, reference)]
    yield
    for ns, names in saved:
        _put_back(ns, names)


def stand_in_backend(seen=None):
    """A backend object of the tests' own, to bind as the module's
    `_backend`: it does the real backend's work, noting in `seen` each
    attribute read.  Releases of cryptography before 36 check that a backend
    offers the interfaces of each operation (and those from 36 on ignore
    it), so it is registered as offering them where they exist."""
    real = default_backend()

    class Backend:
        def __getattr__(self, name):
            if seen is not None:
                seen.append(name)
            return getattr(real, name)

    try:
        from cryptography.hazmat.backends import interfaces
    except ImportError:  # cryptography 38 and later: no backend interfaces
        interfaces = None
    if interfaces is not None:
        for name in ("HashBackend", "CipherBackend", "EllipticCurveBackend", "PEMSerializationBackend"):
            getattr(interfaces, name).register(Backend)
    return Backend()
