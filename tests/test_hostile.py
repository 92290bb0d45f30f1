"""Hostile input: every function, and every argument of it, gets a table of
values built to break a careless extension: None, huge and negative
integers, `str` and `bytes` subclasses whose methods raise, mappings whose
`__getitem__` raises, objects whose protocol methods (`__index__`,
`__floordiv__`, `__eq__`, `__bool__`, `__iter__`, `__format__` and the rest)
raise or return the wrong type, self-containing lists, very deep nesting;
and the module-level names the bodies read get such values too.

Each call must end exactly as the plain Python version of the function
ends (tests/reference.py, run on the same values): the same result, or the
same exception type and message, with the module's traceback entries at
the lines of the statements where the Python version failed.  Afterwards
every argument has the reference count it had before the call.  Where the
module's documented behaviour differs from plain slicing (the bound of
`display_time` goes through the index conversion and must fit a machine
index), the peer is the Python version with that conversion."""

import gc
import os
import sys
import traceback

import pytest

import calls as table
import quillon
import reference
import signed_records as records
from conftest import FILE, HEAD, entries, key_directory, nested


WITH_LINE = 193  # the `with` statement of rest_decrypt


class Boom(Exception):
    """What a hostile method raises."""


def boom(*args, **kwargs):
    raise Boom("hostile")


# ---------------------------------------------------------------------------
# Hostile values


class HostileStr(str):
    """Text whose every method but repr raises."""

    __str__ = __len__ = __iter__ = __getitem__ = __contains__ = __format__ = boom
    __eq__ = __ne__ = __lt__ = __hash__ = __add__ = __mul__ = __mod__ = __bool__ = boom
    encode = rstrip = format = join = split = strip = boom
    __fspath__ = __index__ = __bytes__ = boom


class HostileKey(str):
    """Text that hashes and compares as text (so that it can be a key), and
    whose every other method raises."""

    __str__ = __len__ = __iter__ = __getitem__ = __contains__ = __format__ = boom
    encode = rstrip = format = join = split = strip = boom


class HostileBytes(bytes):
    """Bytes whose every method but repr raises (the buffer included, where
    the interpreter lets Python code provide it)."""

    __len__ = __iter__ = __getitem__ = __contains__ = __eq__ = __hash__ = __add__ = boom
    __buffer__ = __bytes__ = __index__ = __fspath__ = __format__ = __str__ = boom
    decode = hex = rstrip = boom


class RaisingMapping(dict):
    """A mapping whose every read raises."""

    __getitem__ = __missing__ = __iter__ = __len__ = __contains__ = boom
    keys = items = values = get = boom


class RaisingLookup:
    """An object that is subscriptable, and nothing else."""

    __getitem__ = boom


class Raises:
    """An object whose every protocol method raises."""

    __index__ = __int__ = __float__ = __floordiv__ = __rfloordiv__ = __mul__ = __rmul__ = boom
    __sub__ = __rsub__ = __isub__ = __eq__ = __ne__ = __bool__ = __len__ = __iter__ = boom
    __format__ = __str__ = __hash__ = __fspath__ = __getitem__ = __bytes__ = __enter__ = boom


class NotBool:
    """The wrong answer to a truth test."""

    def __bool__(self):
        return 1


class Wrong:
    """An object whose every protocol method returns a value of the wrong type."""

    def __index__(self):
        return 2.5

    def __floordiv__(self, other):
        return Wrong()

    __rfloordiv__ = __floordiv__

    def __mul__(self, other):
        return object()

    __rmul__ = __mul__

    def __isub__(self, other):
        return None

    def __eq__(self, other):
        return NotBool()

    __ne__ = __eq__

    def __hash__(self):
        return "hash"

    def __bool__(self):
        return 1

    def __len__(self):
        return -1

    def __iter__(self):
        return 5

    def __format__(self, spec):
        return 5

    def __fspath__(self):
        return 5

    def __getitem__(self, key):
        return 5

    def __bytes__(self):
        return "text"


def self_containing():
    items = [1]
    items.append(items)
    return items


def self_containing_dict():
    value = {}
    value["self"] = value
    return value


SELF_CONTAINING = self_containing()
SELF_CONTAINING_DICT = self_containing_dict()
DEEP = nested(30000)

# Every argument of every function gets each of these.
GENERIC = [
    ("None", None),
    ("huge int", 10 ** 40),
    ("huge negative int", -10 ** 40),
    ("2**63", 2 ** 63),
    ("-2**63", -2 ** 63),
    ("-2**63-1", -2 ** 63 - 1),
    ("-1", -1),
    ("str subclass", HostileStr("hostile text")),
    ("bytes subclass", HostileBytes(b"hostile bytes")),
    ("raising mapping", RaisingMapping(signature="s", data="d")),
    ("raising lookup", RaisingLookup()),
    ("protocol raises", Raises()),
    ("protocol wrong types", Wrong()),
    ("self-containing list", SELF_CONTAINING),
    ("deep nesting", DEEP),
]


class Num:
    """A number of seconds that behaves as its int, except that the protocol
    method `broken` raises (`how` "raise") or returns a value of the wrong
    type (`how` "wrong"), here and in every number computed from it."""

    WRONG = {
        "__floordiv__": object(),
        "__bool__": 1,
        "__mul__": "text",
        "__isub__": None,
        "__eq__": NotBool(),
        "__format__": 5,
        "__index__": 2.5,
    }

    def __init__(self, number, broken, how):
        self.number = number
        self.broken = broken
        self.how = how

    def _check(self, name):
        if name == self.broken:
            if self.how == "raise":
                raise Boom(name)
            return True
        return False

    def _wrap(self, number):
        return Num(number, self.broken, self.how)

    def __floordiv__(self, count):
        if self._check("__floordiv__"):
            return self.WRONG["__floordiv__"]
        return self._wrap(self.number // count)

    def __bool__(self):
        if self._check("__bool__"):
            return self.WRONG["__bool__"]
        return bool(self.number)

    def __mul__(self, count):
        if self._check("__mul__"):
            return self.WRONG["__mul__"]
        return self.number * count

    def __isub__(self, other):
        if self._check("__isub__"):
            return self.WRONG["__isub__"]
        return self._wrap(self.number - other)

    def __eq__(self, other):
        if self._check("__eq__"):
            return self.WRONG["__eq__"]
        return self.number == other

    __hash__ = None

    def __format__(self, spec):
        if self._check("__format__"):
            return self.WRONG["__format__"]
        return format(self.number, spec)

    def __index__(self):
        if self._check("__index__"):
            return self.WRONG["__index__"]
        return self.number

    def __repr__(self):
        return "Num(%r, %r, %r)" % (self.number, self.broken, self.how)


class RecordStr(str):
    """Text that reads as a signed record when subscripted by a field name."""

    def __getitem__(self, key):
        return GOOD_RECORD[key] if isinstance(key, str) else str.__getitem__(self, key)


class MissingRecord(dict):
    """An empty dict whose missing keys are the fields of a record."""

    def __missing__(self, key):
        return GOOD_RECORD[key]


class HostileField(str):
    """A field whose `encode` raises: the Base64 decoder calls it, the
    `bytes` constructor does not."""

    encode = boom


class NoAttributes:
    """A module stand-in whose every attribute read raises."""

    __getattribute__ = boom


# ---------------------------------------------------------------------------
# Fixed values of the other arguments


DIRECTORY = key_directory("hostile")
SIGNER = records.Signer(os.path.join(DIRECTORY, "key.pem"))
GOOD_RECORD = SIGNER.record({"id": 7, "name": "ana"})
DEEP_RECORD = SIGNER.record(plaintext=records.fill_to_blocks(b"[" * 30000 + b"]" * 30000))
KEY = table.KEY
IV = table.IV
TOKEN = quillon.gen_auth_token({"a": 1}, KEY, IV)

DEFAULTS = {
    "display_time": [("seconds", 3661), ("granularity", 2)],
    "get_password_hash": [("password", "pw")],
    "gen_auth_token": [("token_data", {"a": 1}), ("key", KEY), ("iv", IV)],
    "decrypt_auth_token": [("data", TOKEN), ("key", KEY), ("iv", IV)],
    "encode_signature": [("signature", {"a": 1})],
    "rest_decrypt": [("pubkeyf", SIGNER.path), ("rest_data", GOOD_RECORD)],
}


# ---------------------------------------------------------------------------
# The peer


# The peer converts `granularity` as the module documents (the index
# conversion, then a machine index, never clamped).
bounded_display_time = reference.display_time



def peer_lines(function, exc):
    """The module's traceback lines for an exception that the peer raised:
    the line of the peer's statement where it failed, numbered as the
    module numbers its statements, after the `with` line of rest_decrypt
    for anything raised inside the block."""
    peer = getattr(reference, function)
    first = peer.__code__.co_firstlineno
    lines = [frame.lineno for frame in traceback.extract_tb(exc.__traceback__)
             if frame.filename == peer.__code__.co_filename and frame.name == function]
    assert len(lines) == 1, lines
    line = lines[0] - first + HEAD[function]
    if function == "rest_decrypt" and line != WITH_LINE:
        return [WITH_LINE, line]
    return [line]


# ---------------------------------------------------------------------------
# The table


class Case:
    def __init__(self, ident, function, values, peer=None, lines=None, namespace=None):
        self.ident = ident
        self.function = function
        self.values = values        # the arguments, by position
        self.peer = peer            # defaults to the reference function
        self.lines = lines          # module lines of a failure, when not the peer's
        self.namespace = namespace  # (name, value) bound in both namespaces first

    def __repr__(self):
        return self.ident


def with_argument(function, position, value):
    values = [v for _, v in DEFAULTS[function]]
    values[position] = value
    return values


def generic_cases():
    cases = []
    for function, params in DEFAULTS.items():
        for position, (param, _) in enumerate(params):
            for label, value in GENERIC:
                peer = lines = None
                if function == "display_time" and param == "granularity":
                    peer, lines = bounded_display_time, [62]
                cases.append(Case("%s %s %s" % (function, param, label), function,
                                  with_argument(function, position, value), peer, lines))
    return cases


def number_cases():
    cases = []
    for broken in ["__floordiv__", "__bool__", "__mul__", "__isub__", "__eq__", "__format__"]:
        for how in ["raise", "wrong"]:
            cases.append(Case("display_time seconds %s %s" % (broken, how), "display_time",
                              [Num(2 * 604800 + 3601, broken, how), 3]))
    for how in ["raise", "wrong"]:
        cases.append(Case("display_time granularity __index__ %s" % how, "display_time",
                          [3661, Num(1, "__index__", how)], bounded_display_time, [62]))
    cases.append(Case("display_time granularity __index__", "display_time",
                      [3661, Num(1, None, "raise")], bounded_display_time, [62]))
    cases.append(Case("display_time seconds number", "display_time", [Num(2 * 604800 + 3601, None, "raise"), None]))
    return cases


SPECIFIC = [
    Case("display_time seconds -2**63 all parts", "display_time", [-2 ** 63, 5]),
    Case("display_time seconds -2**63+1", "display_time", [-2 ** 63 + 1, None]),
    Case("display_time seconds 2**63-1", "display_time", [2 ** 63 - 1, None]),
    Case("display_time seconds nan", "display_time", [float("nan"), None]),
    Case("display_time seconds inf", "display_time", [float("-inf"), None]),
    Case("display_time seconds -0.0", "display_time", [-0.0, None]),
    Case("display_time seconds 1e300", "display_time", [1e300, None]),
    # -2**63 fits a 64-bit index and overflows a 32-bit one, at line 62.
    Case("display_time granularity -2**63", "display_time", [3661, -2 ** 63], bounded_display_time, [62]),
    Case("display_time granularity True", "display_time", [3661, True], bounded_display_time, [62]),
    Case("get_password_hash str subclass of text", "get_password_hash", [HostileStr("pässwörd")]),
    Case("get_password_hash huge text", "get_password_hash", ["x" * 1000000]),
    Case("gen_auth_token token of str subclasses", "gen_auth_token",
         [{"k": HostileStr("v"), "l": [HostileStr("é")]}, KEY, IV]),
    Case("gen_auth_token token mapping of raising reads", "gen_auth_token", [RaisingMapping(a=1), KEY, IV]),
    Case("gen_auth_token token self-containing dict", "gen_auth_token", [SELF_CONTAINING_DICT, KEY, IV]),
    Case("gen_auth_token token huge int digits", "gen_auth_token", [10 ** 5000, KEY, IV]),
    Case("gen_auth_token key with raising length", "gen_auth_token", [{"a": 1}, HostileBytes(KEY), IV]),
    Case("encode_signature object without attributes", "encode_signature", [NoAttributes()]),
    Case("encode_signature dict key not writable", "encode_signature", [{NotBool(): 1}]),
    Case("encode_signature key of str subclass", "encode_signature", [{HostileKey("k"): HostileKey("é")}]),
    Case("encode_signature floats", "encode_signature", [[float("nan"), float("inf"), -0.0, 1e300]]),
    Case("rest_decrypt pubkeyf str subclass of the path", "rest_decrypt", [HostileStr(SIGNER.path), GOOD_RECORD]),
    Case("rest_decrypt pubkeyf bytes subclass of the path", "rest_decrypt",
         [HostileBytes(SIGNER.path.encode()), GOOD_RECORD]),
    Case("rest_decrypt rest_data text that reads as a record", "rest_decrypt", [SIGNER.path, RecordStr("x")]),
    Case("rest_decrypt rest_data with missing keys", "rest_decrypt", [SIGNER.path, MissingRecord()]),
    Case("rest_decrypt signature with raising encode", "rest_decrypt",
         [SIGNER.path, {"signature": HostileField(GOOD_RECORD["signature"]), "data": GOOD_RECORD["data"]}]),
    Case("rest_decrypt data with raising encode", "rest_decrypt",
         [SIGNER.path, {"signature": GOOD_RECORD["signature"], "data": HostileField(GOOD_RECORD["data"])}]),
    Case("rest_decrypt signature mapping", "rest_decrypt",
         [SIGNER.path, {"signature": RaisingMapping(), "data": GOOD_RECORD["data"]}]),
    Case("rest_decrypt deeply nested payload", "rest_decrypt", [SIGNER.path, DEEP_RECORD]),
]


# Module-level names that a body reads, bound to hostile values.
NAMESPACE = [
    ("intervals", Raises()),
    ("intervals", Wrong()),
    ("intervals", SELF_CONTAINING),
    ("intervals", [SELF_CONTAINING, SELF_CONTAINING]),
    ("intervals", RaisingMapping(a=1)),
    ("intervals", (("minutes", Raises()),)),
    ("intervals", (("minutes", Wrong()),)),
    ("intervals", ((HostileStr("minutes"), 60),)),
    ("hashes", NoAttributes()),
    ("_backend", Raises()),
    ("json", NoAttributes()),
    ("base64", NoAttributes()),
    ("Cipher", Raises()),
    ("algorithms", NoAttributes()),
    ("modes", NoAttributes()),
    ("load_pem_public_key", Raises()),
    ("ec", NoAttributes()),
    ("Encoding", NoAttributes()),
    ("PublicFormat", NoAttributes()),
]
READERS = {
    "intervals": ["display_time"],
    "hashes": ["get_password_hash", "rest_decrypt"],
    "_backend": ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "rest_decrypt"],
    "json": ["gen_auth_token", "encode_signature", "rest_decrypt"],
    "base64": ["encode_signature", "rest_decrypt"],
    "Cipher": ["gen_auth_token", "decrypt_auth_token", "rest_decrypt"],
    "algorithms": ["gen_auth_token", "decrypt_auth_token", "rest_decrypt"],
    "modes": ["gen_auth_token", "decrypt_auth_token", "rest_decrypt"],
    "load_pem_public_key": ["rest_decrypt"],
    "ec": ["rest_decrypt"],
    "Encoding": ["rest_decrypt"],
    "PublicFormat": ["rest_decrypt"],
}


def namespace_cases():
    cases = []
    for name, value in NAMESPACE:
        for function in READERS[name]:
            values = [v for _, v in DEFAULTS[function]]
            if function == "display_time":
                values = [61, None]
            cases.append(Case("%s with %s %s" % (function, name, type(value).__name__), function, values,
                              namespace=(name, value)))
    return cases


CASES = generic_cases() + number_cases() + SPECIFIC + namespace_cases()


# ---------------------------------------------------------------------------
# Running a case


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Everything alive before these tests is moved out of the collector's
    sight, so that the collection before each count of references stays
    quick."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def outcome(func, values):
    """("value", type, value), or ("raised", type, message, exception)."""
    try:
        value = func(*values)
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return ("raised", type(exc), str(exc), exc)
    return ("value", type(value), value)


def counted(values):
    """The arguments whose reference counts mean something (not the
    interpreter's shared singletons and small integers)."""
    return [v for v in values if v is not None and v is not True and v is not False
            and not (type(v) is int and -5 <= v <= 256)]


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_hostile_input_ends_as_in_python(case):
    if case.namespace is not None:
        name, value = case.namespace
        vars(quillon)[name] = value
        vars(reference)[name] = value
    expected = outcome(case.peer or getattr(reference, case.function), case.values)
    if expected[0] == "raised":
        lines = case.lines or peer_lines(case.function, expected[3])
        expected = expected[:3]
    values = counted(case.values)
    gc.collect()
    before = [sys.getrefcount(v) for v in values]

    got = outcome(getattr(quillon, case.function), case.values)
    if got[0] == "raised":
        exc = got[3]
        assert got[:3] == expected, traceback.format_exception(type(exc), exc, exc.__traceback__)
        qualname = "quillon." + case.function
        assert entries(exc) == [(line, qualname) for line in lines]
        assert all(frame.filename != FILE or frame.name == qualname
                   for frame in traceback.extract_tb(exc.__traceback__))
        del exc
    else:
        assert got == expected
    del got

    gc.collect()
    assert [sys.getrefcount(v) for v in values] == before



# ---------------------------------------------------------------------------
# Keywords that are hostile `str` subclasses


class EqRaises(str):
    """A keyword that hashes as its text and whose comparison raises."""

    __eq__ = __ne__ = boom
    __hash__ = str.__hash__


KEYWORDS = [
    # keyword, positional arguments, what the call gives
    (HostileKey("granularity"), [3661], ("value", "1 hour, 1 minute, 1 second")),
    (EqRaises("granularity"), [3661], ("raised", Boom, "hostile")),
    (EqRaises("other"), [3661], ("raised", TypeError, "display_time() got an unexpected keyword argument 'other'")),
    (EqRaises("seconds"), [3661], ("raised", TypeError,
                                   "display_time() got multiple values for keyword argument 'seconds'")),
]


@pytest.mark.parametrize("keyword, values, expected", KEYWORDS, ids=["text", "same hash", "other", "given twice"])
def test_hostile_keyword(keyword, values, expected):
    """The binding matches keywords by the text they hold: the methods of a
    `str` subclass never run, except the comparison that a dictionary
    lookup makes with a key of the same hash."""
    try:
        got = ("value", quillon.display_time(*values, **{keyword: 3}))
    except Exception as exc:  # noqa: BLE001 - the failure is compared
        got = ("raised", type(exc), str(exc))
        assert entries(exc) == [(HEAD["display_time"], "quillon.display_time")]
    assert got == expected


# ---------------------------------------------------------------------------
# A keyword dictionary that changes under the call


class Rewriting(str):
    """A keyword whose comparison (which the lookup of a parameter of the
    same hash makes) empties the caller's keyword dictionary and fills it
    anew, then says "not equal"."""

    def __new__(cls, text, target, refill):
        self = str.__new__(cls, text)
        self.target = target
        self.refill = refill
        return self

    def __eq__(self, other):
        self.target.clear()
        self.target.update(self.refill)
        return False

    __hash__ = str.__hash__


def fresh_token():
    """A token held by nothing but the dictionary it is put in."""
    return ["x" * 50 for _ in range(3)]


def rewritten_call_dict():
    kwargs = {}
    kwargs["token_data"] = fresh_token()
    kwargs[Rewriting("key", kwargs, {"key": KEY, "iv": IV})] = 1
    return kwargs


def test_keyword_dictionary_rewritten_during_the_binding():
    """The value bound first is held by the call, not by the dictionary that
    a later lookup empties: the token is the one that was bound."""
    result = table.call_with_dict(quillon.gen_auth_token, (), rewritten_call_dict())
    assert result == reference.gen_auth_token(fresh_token(), KEY, IV)


def test_keyword_dictionary_rewritten_under_a_call_with_double_stars():
    """The same through `**`: where the interpreter hands the function the
    caller's own dictionary, the call ends as above; where it hands over a
    copy, "key" is missing from it.  Either way, no crash."""
    kwargs = rewritten_call_dict()
    try:
        result = quillon.gen_auth_token(**kwargs)
    except TypeError as exc:
        assert str(exc) == "gen_auth_token() takes exactly 3 positional arguments (1 given)"
    else:
        assert result == reference.gen_auth_token(fresh_token(), KEY, IV)


class Emptying:
    """Seconds whose first division empties the caller's keyword dictionary."""

    def __init__(self, number, target):
        self.number = number
        self.target = target

    def __floordiv__(self, count):
        self.target.clear()
        return self.number // count

    def __isub__(self, other):
        self.number -= other
        return self


@pytest.mark.parametrize("via", ["dictionary", "double stars"])
def test_keyword_dictionary_emptied_by_the_body(via):
    """`granularity`, held only by the keyword dictionary that the body's
    arithmetic empties, is still the bound value when the body comes to it."""
    kwargs = {}
    kwargs["seconds"] = Emptying(2 * 604800 + 3661, kwargs)
    kwargs["granularity"] = Num(3, None, "raise")
    if via == "dictionary":
        result = table.call_with_dict(quillon.display_time, (), kwargs)
    else:
        result = quillon.display_time(**kwargs)
    assert result == "2 weeks, 1 hour, 1 minute"


# ---------------------------------------------------------------------------
# A namespace the host has wrecked


FIRST_NAME = [
    # function, arguments, the first module-level name it reads, the lines
    ("display_time", [61], "intervals", [55]),
    ("get_password_hash", ["pw"], "hashes", [66]),
    ("gen_auth_token", [{"a": 1}, KEY, IV], "Cipher", [72]),
    ("decrypt_auth_token", [TOKEN, KEY, IV], "Cipher", [82]),
    ("encode_signature", [{"a": 1}], "base64", [88]),
    ("rest_decrypt", [SIGNER.path, GOOD_RECORD], "load_pem_public_key", [WITH_LINE, 195]),
]


@pytest.mark.parametrize("function, values, name, lines", FIRST_NAME, ids=[row[0] for row in FIRST_NAME])
def test_cleared_namespace(function, values, name, lines):
    """A function the host still holds, after the module's namespace was
    emptied, raises NameError for the first name it reads.  In rest_decrypt
    the `except` clause then fails on its own name, and that NameError
    leaves the block, with the first as its context."""
    func = getattr(quillon, function)
    vars(quillon).clear()
    with pytest.raises(NameError) as info:
        func(*values)
    first = info.value
    if function == "rest_decrypt":
        assert str(first) == "name 'cryptography' is not defined"
        assert entries(first) == [(WITH_LINE, "quillon.rest_decrypt"), (204, "quillon.rest_decrypt")]
        first = first.__context__
        lines = lines[1:]
    assert str(first) == "name '%s' is not defined" % name
    assert entries(first) == [(line, "quillon." + function) for line in lines]


@pytest.mark.parametrize("builtins", [5, None, Raises(), {}, {"__builtins__": 1}],
                         ids=["int", "None", "protocol raises", "empty dict", "odd dict"])
@pytest.mark.parametrize("function, values, exc_type, line", [
    ("display_time", [None], TypeError, 56),
    ("get_password_hash", [b"pw"], TypeError, 67),
    ("encode_signature", [{1}], TypeError, 89),
])
def test_hostile_builtins_binding(builtins, function, values, exc_type, line):
    """The namespace's `__builtins__`, which the frames of traceback entries
    take, rebound to anything: the failure and its entry are as ever."""
    expected = outcome(getattr(reference, function), values)
    quillon.__builtins__ = builtins
    with pytest.raises(exc_type) as info:
        getattr(quillon, function)(*values)
    assert (type(info.value), str(info.value)) == expected[1:3]
    assert entries(info) == [(line, "quillon." + function)]


# ---------------------------------------------------------------------------
# A host that finalizes the interpreter and starts another


EMBEDDING_HOST = r"""
#include <Python.h>

int main(void) {
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        PyRun_SimpleString(
            "try:\n"
            "    import quillon\n"
            "    print(quillon.display_time(3661))\n"
            "except ImportError as exc:\n"
            "    print('ImportError:', exc)\n");
        fflush(stdout);
        Py_FinalizeEx();
    }
    return 0;
}
"""


def build_embedding_host(directory):
    """The host above, built against this interpreter's library; None when
    this interpreter cannot be embedded here."""
    import shutil
    import subprocess
    import sysconfig

    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    if compiler is None or not libdir or not version:
        return None
    source = os.path.join(str(directory), "host.c")
    exe = os.path.join(str(directory), "host")
    with open(source, "w") as f:
        f.write(EMBEDDING_HOST)
    command = [compiler, source, "-o", exe, "-I" + sysconfig.get_paths()["include"], "-L" + libdir,
               "-Wl,-rpath," + libdir, "-lpython" + version]
    command += (sysconfig.get_config_var("LIBS") or "").split() + (sysconfig.get_config_var("SYSLIBS") or "").split()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return exe if done.returncode == 0 else None


def test_import_after_the_interpreter_was_finalized(tmp_path):
    """After the interpreter that loaded the module has been finalized, an
    import in the interpreter started next is refused, as one from another
    interpreter is: the loaded module belongs to the finalized one."""
    import subprocess

    exe = build_embedding_host(tmp_path)
    if exe is None:
        pytest.skip("this interpreter cannot be embedded in a program built here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if "ASAN_OPTIONS" in env:
        # The interpreter itself keeps memory past its finalization.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "1 hour, 1 minute",
        "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]
