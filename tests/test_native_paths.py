"""The native paths change nothing observable.

Each value goes three ways: through the module as loaded (where the native
paths apply), through the module with a name rebound to an equal but
distinct object (which keeps every call on the interpreter route), and
through the plain-Python peer in tests/reference.py.  All three must give
the same bytes, or the same exception with the same message and, for the
two module routes, the same traceback entries."""

import base64
import builtins
import hashlib
import json
import os
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import quillon
import quillon_peer
import reference
from conftest import CIPHER_NATIVE, DIGEST_NATIVE, LIBCRYPTO, entries, nested, runs_backend_code, stand_in_backend

# A build with the native paths off says so to the tests (CI sets this).
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0"

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


class Proxy(types.ModuleType):
    """A stand-in module: every attribute read is forwarded and counted."""

    def __init__(self, module):
        super().__init__(module.__name__)
        self.__dict__["_target"] = module
        self.__dict__["reads"] = []

    def __getattr__(self, name):
        self.__dict__["reads"].append(name)
        return getattr(self.__dict__["_target"], name)


def outcome(call, *args):
    """(result, None) or (None, (type, message, module entries))."""
    try:
        return call(*args), None
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return None, (type(exc), str(exc), entries(exc))


def same_three_ways(name, *args, rebind):
    """Runs quillon.<name> natively, on the interpreter route (with the
    module name `rebind` replaced by a counting proxy) and in the peer."""
    native = outcome(getattr(quillon, name), *args)
    real = getattr(quillon, rebind)
    proxy = Proxy(real) if isinstance(real, types.ModuleType) else type(real)(real)
    setattr(quillon, rebind, proxy)
    try:
        facility = outcome(getattr(quillon, name), *args)
    finally:
        setattr(quillon, rebind, real)
    peer = outcome(getattr(reference, name), *args)
    assert native == facility
    if native[1] is None:
        assert peer[1] is None and native[0] == peer[0] and type(native[0]) is type(peer[0])
    else:
        assert peer[1] is not None and native[1][:2] == peer[1][:2]
    return native


# JSON trees: every plane, control characters, quotes and backslashes, the
# awkward floats, big and negative integers, nesting, and every key type.
texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=20) | st.sampled_from(
    ["", "\"", "\\", "\x00\x1f\x7f", "\b\f\n\r\t", "é", "\u2028", "😀", "\U0010ffff", "a\"b\\c"])
floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [-0.0, 1e16, 1e-7, 5e-324, 1e22, 0.1, 123456789012345678.0, float("nan"), float("inf")])
ints = st.integers() | st.sampled_from([2**63, -2**63 - 1, 2**64, 10**30, -1])
keys = texts | ints | floats | st.booleans() | st.none()
scalars = st.none() | st.booleans() | ints | floats | texts
trees = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5) | st.lists(children, max_size=5).map(tuple)
    | st.dictionaries(keys, children, max_size=5),
    max_leaves=30,
)
token_keys = st.sampled_from([16, 24, 32]).flatmap(lambda n: st.binary(min_size=n, max_size=n))
ivs = st.binary(min_size=16, max_size=16)


@SETTINGS
@given(trees)
def test_encoded_records(value):
    same_three_ways("encode_signature", value, rebind="json")


@SETTINGS
@given(trees, token_keys, ivs)
def test_tokens(value, key, iv):
    token, error = same_three_ways("gen_auth_token", value, key, iv, rebind="json")
    if error is None:
        same_three_ways("decrypt_auth_token", token, key, iv, rebind="algorithms")


@SETTINGS
@given(st.binary(max_size=200), st.binary(max_size=40), st.binary(max_size=20))
def test_decryption_of_any_bytes(data, key, iv):
    same_three_ways("decrypt_auth_token", data, key, iv, rebind="modes")


@SETTINGS
@given(st.text() | st.sampled_from(["", "\ud800", "a\udfffb", "😀" * 40]))
def test_digests(password):
    same_three_ways("get_password_hash", password, rebind="hashes")


# Latin-1 text is encoded eight characters at a time: an escaped or a
# non-ASCII character at every place of a word, and across two words.
LATIN1_SPECIALS = ["\"", "\\", "\x00", "\n", "\x1f", " ", "\x7f", "\x80", "é", "\xff"]


def latin1_texts(special):
    for length in (7, 8, 9, 15, 16, 17, 24):
        for at in range(length):
            chars = list(("ab" * length)[:length - 1] + "é")
            chars[at] = special
            yield "".join(chars)
        yield special * length


@pytest.mark.parametrize("special", LATIN1_SPECIALS, ids=ascii)
def test_latin1_text_word_by_word(special):
    for text in latin1_texts(special):
        assert quillon_peer.record_text(quillon.encode_signature(text)) == json.dumps(text, ensure_ascii=False)
        assert quillon_peer.record_text(quillon.encode_signature({text: [text]})) == json.dumps(
            {text: [text]}, ensure_ascii=False)
        assert quillon.get_password_hash(text) == hashlib.sha256(text.encode()).hexdigest()


durations = ints | floats | st.integers(-10**7, 10**7) | st.floats(-1e9, 1e9)
granularities = st.none() | st.integers(-7, 7) | st.sampled_from([sys.maxsize, -sys.maxsize - 1, 2**64, -2**64])


@SETTINGS
@given(durations, granularities)
def test_durations(seconds, granularity):
    same_three_ways("display_time", seconds, granularity, rebind="intervals")


# Values the native writer declines: each still gives the interpreter's
# own result or exception, at the interpreter route's line.
DECLINED = [
    ["\ud800"],
    {"k": "\udfff"},
    {(1, 2): 3},
    {1j: 1},
    {b"bytes": 1},
    [set()],
    [b"raw"],
    bytearray(b"x"),
    type("StrSub", (str,), {})("sub"),
    type("IntSub", (int,), {})(5),
    type("FloatSub", (float,), {})(1.5),
    type("DictSub", (dict,), {})(a=1),
    type("ListSub", (list,), {})([1]),
    __import__("collections").OrderedDict(a=1),
    10**5000,
]


def cyclic():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize("value", DECLINED + [cyclic(), {"a": cyclic()}, nested(150), nested(5000)],
                         ids=lambda v: type(v).__name__)
def test_declined_values(value):
    same_three_ways("encode_signature", value, rebind="json")
    same_three_ways("gen_auth_token", value, b"k" * 16, b"i" * 16, rebind="json")


# Values far beyond what the writers hold without allocating, so that
# their buffers grow (more than once) while writing.
LARGE = [
    ["/projects/%d/files" % n for n in range(3000)],
    {"é" * n: [n * 0.75, "ü" * (n % 40), None] for n in range(800)},
    "\"quoted\" 😀 " * 2000,
]


@pytest.mark.parametrize("value", LARGE, ids=lambda v: type(v).__name__)
def test_large_values(value):
    encoded = same_three_ways("encode_signature", value, rebind="json")[0]
    assert quillon_peer.record_text(encoded) == json.dumps(value, ensure_ascii=False)
    token = same_three_ways("gen_auth_token", value, b"k" * 32, b"i" * 16, rebind="json")[0]
    assert quillon_peer.strip_fill(quillon.decrypt_auth_token(token, b"k" * 32, b"i" * 16)) == value
    if isinstance(value, str):
        same_three_ways("get_password_hash", value, rebind="hashes")


# Characters whose UTF-8 bytes, taken together, are every byte that a JSON
# text can hold: printable ASCII and DEL as themselves, every continuation
# byte, and the lead bytes of two-, three- and four-byte sequences.
EVERY_BYTE = (
    [chr(c) for c in range(0x20, 0x80)]
    + [chr(0x80 + tail) for tail in range(64)]
    + [chr(64 * lead + 13 * lead % 64) for lead in range(2, 32)]
    + [chr((lead << 12) | 0x9C3) for lead in range(16) if lead != 0xD] + [chr(0xD7FF)]
    + [chr(c) for c in (0x10234, 0x41234, 0x81234, 0xC1234, 0x101234, 0x10FFFF)]
)
JSON_BYTES = set(range(0x20, 0x80)) | set(range(0x80, 0xC0)) | set(range(0xC2, 0xF5))


def text_of_length(length, start, pad):
    """A value whose plain JSON text is `length` bytes: a string of `pad`
    letters, then the characters of EVERY_BYTE from `start` on, filled up
    with letters."""
    if length == 1:
        return 7
    chars = ["x"] * min(pad, length - 2)
    size = 2 + len(chars)
    for i in range(start, start + len(EVERY_BYTE)):
        char = EVERY_BYTE[i % len(EVERY_BYTE)]
        width = len(char.encode("utf8")) + (char in "\"\\")
        if size + width > length:
            break
        chars.append(char)
        size += width
    return "".join(chars) + "x" * (length - size)


def test_every_length_and_byte_of_the_mask_and_base64():
    seen = set()
    for length in range(1, 201):
        for pad in range(16):
            for start in (0, 70, 140):
                value = text_of_length(length, start, pad)
                text = json.dumps(value, ensure_ascii=False).encode("utf8")
                assert len(text) == length
                native = same_three_ways("encode_signature", value, rebind="json")[0]
                assert native == base64.b64encode(bytes(b ^ quillon_peer.RECORD_MASK for b in text))
                seen.update((byte, place % 16) for place, byte in enumerate(text))
    # Every byte that a JSON text can hold, at every place of a 16-byte step.
    assert seen == {(byte, place) for byte in JSON_BYTES for place in range(16)}


@pytest.mark.parametrize(
    "key, iv",
    [(b"k" * 15, b"i" * 16), (b"k" * 64, b"i" * 16), (b"k" * 16, b"i" * 15), (bytearray(16), b"i" * 16),
     (b"k" * 16, memoryview(b"i" * 16)), ("k" * 16, b"i" * 16), (None, None)],
)
def test_unusual_keys_and_ivs(key, iv):
    same_three_ways("gen_auth_token", {"a": 1}, key, iv, rebind="json")
    same_three_ways("decrypt_auth_token", b"d" * 32, key, iv, rebind="modes")


@pytest.mark.parametrize("data", [b"d" * 17, bytearray(32), memoryview(b"d" * 32), "text" * 4, None])
def test_unusual_ciphertexts(data):
    same_three_ways("decrypt_auth_token", data, b"k" * 16, b"i" * 16, rebind="modes")


@pytest.mark.parametrize("seconds", [True, 2**63, -2**63 - 1, 10**30, type("IntSub", (int,), {})(90)])
@pytest.mark.parametrize("granularity", [2, True, 2**63, type("IntSub", (int,), {})(1)])
def test_unusual_durations(seconds, granularity):
    same_three_ways("display_time", seconds, granularity, rebind="intervals")


def test_recursion_limit_near():
    """Close to the recursion limit the serialiser itself fails; the writer
    must not succeed where it would not."""
    def depth_now():
        frame, depth = sys._getframe(), 0
        while frame is not None:
            frame, depth = frame.f_back, depth + 1
        return depth

    def at_depth(n, call):
        if n > 0:
            return at_depth(n - 1, call)
        return outcome(call)

    value = nested(40)
    compared = 0
    for margin in range(8, 120, 4):
        depth = sys.getrecursionlimit() - margin - depth_now()
        try:
            native = at_depth(depth, lambda: quillon.encode_signature(value))
            quillon.json = Proxy(json)
            try:
                facility = at_depth(depth, lambda: quillon.encode_signature(value))
            finally:
                quillon.json = json
        except RecursionError:
            continue  # too deep for the test's own frames
        if facility[1] is None or facility[1][0] is RecursionError:
            assert native[0] == facility[0] or native[1] == facility[1]
            compared += 1
    assert compared


# Every binding that a native path consults, rebound on its own, is used by
# the next call: (module-level name, attribute or None, call).
KEY, IV = b"k" * 16, b"i" * 16
REBINDINGS = [
    ("hashes", "Hash", lambda: quillon.get_password_hash("pw")),
    ("hashes", "SHA256", lambda: quillon.get_password_hash("pw")),
    ("Cipher", None, lambda: quillon.gen_auth_token({}, KEY, IV)),
    ("algorithms", "AES", lambda: quillon.gen_auth_token({}, KEY, IV)),
    ("modes", "CBC", lambda: quillon.gen_auth_token({}, KEY, IV)),
    ("json", "dumps", lambda: quillon.gen_auth_token({}, KEY, IV)),
    ("algorithms", "AES", lambda: quillon.decrypt_auth_token(b"d" * 16, KEY, IV)),
    ("modes", "CBC", lambda: quillon.decrypt_auth_token(b"d" * 16, KEY, IV)),
    ("Cipher", None, lambda: quillon.decrypt_auth_token(b"d" * 16, KEY, IV)),
    ("base64", "b64encode", lambda: quillon.encode_signature({})),
    ("json", "dumps", lambda: quillon.encode_signature({})),
]


class Seen(Exception):
    pass


def spy(original):
    def stand_in(*args, **kwargs):
        raise Seen()
    return stand_in


@pytest.mark.parametrize("name, attribute, call", REBINDINGS,
                         ids=["%s.%s" % (n, a) if a else n for n, a, _ in REBINDINGS])
def test_each_binding_is_consulted(name, attribute, call, monkeypatch):
    call()  # the native path, warm
    if attribute is None:
        monkeypatch.setattr(quillon, name, spy(getattr(quillon, name)))
        with pytest.raises((Seen, TypeError, AttributeError)):
            call()
    else:
        monkeypatch.setattr(getattr(quillon, name), attribute, spy(None))
        with pytest.raises(Seen):
            call()
    monkeypatch.undo()
    call()  # and native again once the binding is back


@pytest.mark.parametrize(
    "module, attribute, call, changed",
    [
        ("json.encoder", "encode_basestring", lambda: quillon.encode_signature(["x"]),
         lambda real: (lambda s: real(s).upper())),
        ("json.encoder", "c_make_encoder", lambda: quillon.encode_signature([1.5]), lambda real: None),
        ("base64", "binascii", lambda: quillon.encode_signature([1]),
         lambda real: types.SimpleNamespace(b2a_base64=lambda s, newline: b"seen")),
    ],
)
def test_what_the_serialisers_consult(module, attribute, call, changed, monkeypatch):
    """Bindings inside json and base64, and the class the encoder is made
    from, are consulted too."""
    target = sys.modules[module]
    expected_before = call()
    monkeypatch.setattr(target, attribute, changed(getattr(target, attribute)))
    real_json = quillon.json
    quillon.json = Proxy(real_json)
    try:
        expected = outcome(call)
    finally:
        quillon.json = real_json
    assert outcome(call) == expected
    monkeypatch.undo()
    assert call() == expected_before


def test_encoder_class_attribute_is_consulted(monkeypatch):
    monkeypatch.setattr(json.JSONEncoder, "item_separator", ",")
    assert base64.b64decode(quillon.encode_signature([1, 2]))[2] ^ reference.RECORD_MASK == ord(",")
    monkeypatch.undo()
    assert base64.b64decode(quillon.encode_signature([1, 2]))[2] ^ reference.RECORD_MASK == ord(",")
    assert len(base64.b64decode(quillon.encode_signature([1, 2]))) == 6


@pytest.mark.skipif(NATIVE, reason="the native paths are on")
def test_interpreter_route_only():
    """With the native paths off, every call goes through the interpreter."""
    calls = []
    sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code.co_name) if event == "call" else None)
    try:
        quillon.encode_signature({"a": 1})
    finally:
        sys.setprofile(None)
    assert "dumps" in calls


@pytest.mark.parametrize("call", [
    lambda: quillon.get_password_hash("pw"),
    lambda: quillon.gen_auth_token({}, KEY, IV),
    lambda: quillon.decrypt_auth_token(b"d" * 16, KEY, IV),
])
def test_backend_is_passed_on_the_interpreter_route(call, monkeypatch):
    """A rebound `_backend` takes the interpreter route, where the package
    accepts (and ignores) whatever backend it is given."""
    expected = call()
    monkeypatch.setattr(quillon, "_backend", stand_in_backend())
    assert call() == expected


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
def test_native_paths_call_nothing_in_the_interpreter():
    """With the load-time bindings, the six calls (the signed payload
    aside) run no interpreter-level code: the native paths are taken."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_name)

    calls_made = [
        lambda: quillon.encode_signature({"a": [1, 2.5, None]}),
        lambda: quillon.display_time(3661),
        lambda: quillon.display_time(90.5),
    ]
    if DIGEST_NATIVE:
        calls_made.append(lambda: quillon.get_password_hash("pw"))
    if CIPHER_NATIVE:
        calls_made += [lambda: quillon.gen_auth_token({"a": [1, 2.5, None]}, KEY, IV),
                       lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV)]
    for call in calls_made:
        call()
        sys.setprofile(profile)
        try:
            call()
        finally:
            sys.setprofile(None)
    assert [c for c in calls if c != "<lambda>"] == []


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("name, args", [
    ("get_password_hash", ("pw",)),
    ("gen_auth_token", ({"a": 1}, KEY, IV)),
    ("decrypt_auth_token", (b"d" * 32, KEY, IV)),
])
def test_a_route_through_the_backends_python_code_keeps_to_the_interpreter(name, args):
    """Where the installed release runs its backend's own Python code for a
    route (cryptography before 43 for the cipher, before 40 for the digest),
    whose objects the guards do not prove, the module takes that route too;
    where it does not, the native path is taken, in a build with libcrypto
    (without it, the digest and the token cipher keep to the route)."""
    through_backend = runs_backend_code(lambda: getattr(reference, name)(*args))
    calls = []
    sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code) if event == "call" else None)
    try:
        getattr(quillon, name)(*args)
    finally:
        sys.setprofile(None)
    entered = [code for code in calls if code.co_name != "<lambda>"]
    assert bool(entered) == (through_backend or not LIBCRYPTO)
