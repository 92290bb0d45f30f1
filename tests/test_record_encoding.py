"""Record transport encoding: `encode_signature`.

An encoded record is the standard Base64 of the record's plain JSON text in
UTF-8 with every byte XORed with the record mask, a build setting
(QUILLON_RECORD_MASK, 90 unless the build says otherwise)."""

import base64
import builtins
import json
import os
import re
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import quillon
import quillon_peer
from conftest import (LATE_FAILURE_IDS, LATE_FAILURES, STEP_ITEMS, UNWRITABLE, UNWRITABLE_IDS, Watched, circular_list,
                      deep_after_steps, failing, growth, lengths_around_steps, plain_json, raises_as_serialising,
                      raises_at, text_of_length, text_whose_encode_returns)
from test_kernels import holding_utf8
from test_native_paths import same_three_ways

QUALNAME = "quillon.encode_signature"
BASE64 = re.compile(rb"[A-Za-z0-9+/]*={0,2}")


def build_mask():
    """The build's record mask, read back from the encoded `None`."""
    raw = base64.b64decode(quillon.encode_signature(None), validate=True)
    masks = {a ^ b for a, b in zip(raw, b"null")}
    assert len(raw) == 4 and len(masks) == 1
    return masks.pop()


MASK = build_mask()


def encoded(text):
    """The encoded record of a JSON text (bytes), computed here."""
    return base64.b64encode(bytes(b ^ MASK for b in text))


def decoded(record):
    """The JSON text of an encoded record, read by the companion with the
    inverse steps."""
    return quillon_peer.record_text(record, MASK)


def test_mask_is_the_builds():
    assert MASK == int(os.environ.get("QUILLON_EXPECTED_RECORD_MASK", "90"))
    assert MASK == quillon_peer.RECORD_MASK


# ---------------------------------------------------------------- the encoding

# (record, bytes of its JSON text, characters of the result, `=` at its end)
LENGTHS = [
    ({}, 2, 4, 1),
    (None, 4, 8, 2),
    ("abcdefghijklmnopqrs", 21, 28, 0),
    ("é", 4, 8, 2),
    (0, 1, 4, 2),
    ("a", 3, 4, 0),
    ([1, 2], 6, 8, 0),
]


@pytest.mark.parametrize("record, n, length, padding", LENGTHS, ids=[repr(row[0]) for row in LENGTHS])
def test_lengths(record, n, length, padding):
    text = plain_json(record)
    assert len(text) == n
    result = quillon.encode_signature(record)
    assert type(result) is bytes
    assert len(result) == length
    assert len(result) - len(result.rstrip(b"=")) == padding
    assert result == encoded(text)


def test_text_outside_ascii_is_written_as_utf8():
    result = quillon.encode_signature("é")
    masked = base64.b64decode(result)
    assert bytes(b ^ MASK for b in masked) == b'"\xc3\xa9"'


RECORDS = [
    {"user": "ana", "exp": 1700000000, "scopes": ["read", "write"], "ratio": 0.25, "ok": True, "no": False,
     "none": None},
    {"z": 1, "a": {"nested": [1, [2, [3]]]}, "": ""},
    {"text": "é€𝄞 \u2028 \x00\x1f \"quoted\" \\ /"},
    "".join(chr(i) for i in range(0x20, 0x3000)),
    [1.5, -0.0, 1e300, -7, 2 ** 70],
    {1: "int key", 2.5: "float key", True: "bool key", None: "null key"},
    float("nan"),
    [],
    "",
]


@pytest.mark.parametrize("record", RECORDS, ids=range(len(RECORDS)))
def test_decoding_gives_the_exact_json_text(record):
    result = quillon.encode_signature(record)
    assert type(result) is bytes
    assert BASE64.fullmatch(result)
    assert len(result) % 4 == 0
    assert decoded(result) == json.dumps(record, ensure_ascii=False)
    assert result == encoded(plain_json(record))


# Texts of every kind, with escapes packed or scattered, of lengths around
# the text kernel's steps and the writer's chunks, some whose UTF-8 the
# interpreter holds: the native path, the interpreter route and the peer
# give the same record (or, for a lone surrogate, the same error).
ESCAPING = ["\"", "\\", "\x00", "\x1f", "\n", "\t", "\b", "\f", "\r"]
BESIDE = ["\x7f", "\u2028", "\u2029", "/", "a", " "]
WIDE = ["\xe9", "\xff", "\u0436", "\u20ac", "\uffff", "\U0001f600", "\U0010ffff"]
pieces = st.sampled_from(ESCAPING) | st.sampled_from(BESIDE) | st.sampled_from(WIDE) | st.text(max_size=70)
record_texts = st.lists(pieces, max_size=40).map("".join) | st.builds(
    lambda piece, n, at, special: (piece * n)[:at] + special + (piece * n)[at:],
    st.sampled_from(BESIDE + WIDE), st.sampled_from([15, 16, 31, 32, 63, 64, 65, 127, 128, 1023, 1024, 1025]),
    st.integers(0, 1100), st.sampled_from(ESCAPING + WIDE))


def held_if(text, held):
    """`text`, or, when `held` and it can be, a copy whose UTF-8 the
    interpreter holds (a text with a lone surrogate has none, and one of a
    single character may be the interpreter's shared one)."""
    if not held or len(text) < 2 or text.isascii() or any("\ud800" <= c <= "\udfff" for c in text):
        return text
    return holding_utf8(text)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(record_texts, st.booleans()), max_size=6), st.integers(-3, 3))
def test_texts_three_ways(texts, number):
    value = [held_if(text, held) for text, held in texts]
    record = {"n": number, "texts": value, "by": {text: number for text in value}}
    same_three_ways("encode_signature", record, rebind="json")
    for text in value:
        same_three_ways("encode_signature", text, rebind="json")


def test_standard_alphabet():
    """`+` and `/`, not the URL-safe `-` and `_`; no line breaks however
    long the record."""
    result = quillon.encode_signature(RECORDS[3])
    assert b"+" in result and b"/" in result
    assert not set(result) & set(b"-_\n\r")


def test_equal_records_give_equal_results_and_key_order_matters():
    first = quillon.encode_signature({"a": 1, "b": 2})
    assert quillon.encode_signature({"a": 1, "b": 2}) == first
    assert quillon.encode_signature({"b": 2, "a": 1}) != first


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("case, record, exc_type", UNWRITABLE, ids=UNWRITABLE_IDS)
def test_unwritable_record(case, record, exc_type):
    raises_as_serialising(exc_type, 89, QUALNAME, quillon.encode_signature, record)


@pytest.mark.parametrize("deleted, name, line", [
    (["base64"], "base64", 88),
    (["json"], "json", 89),
    (["base64", "json"], "base64", 88),
])
def test_missing_module_name(deleted, name, line):
    for each in deleted:
        delattr(quillon, each)
    exc = raises_at(NameError, line, QUALNAME, quillon.encode_signature, {})
    assert str(exc) == "name '%s' is not defined" % name


@pytest.mark.parametrize("encoder_module, exc_type, read", [
    (None, NameError, []),
    (types.SimpleNamespace(), AttributeError, []),
    (types.SimpleNamespace(b64encode=None), TypeError, ["items"]),
], ids=["no base64", "no b64encode", "b64encode not callable"])
def test_the_encoder_is_fetched_before_the_record_is_read(encoder_module, exc_type, read):
    """A missing `base64` or `b64encode` stops the call before the record
    is read; an encoder that cannot be called fails only at the end."""
    if encoder_module is None:
        del quillon.base64
    else:
        quillon.base64 = encoder_module
    seen = []
    raises_at(exc_type, 88, QUALNAME, quillon.encode_signature, Watched(seen, a=1))
    assert seen == read


def test_a_name_bound_only_among_the_builtins_is_used(monkeypatch):
    monkeypatch.setattr(builtins, "json", json, raising=False)
    monkeypatch.setattr(builtins, "base64", base64, raising=False)
    del quillon.json
    del quillon.base64
    assert quillon.encode_signature([]) == encoded(b"[]")


# ---------------------------------------------------------------- steps and rebinding


class Recorder:
    """Stand-ins for `base64` and `json` that log what they are given."""

    def __init__(self):
        self.log = []
        self.result = object()
        rec = self

        class Text(str):
            def encode(self, *args, **kwargs):
                rec.log.append(("encode", args, kwargs))
                return str.encode(self, *args, **kwargs)

        def dumps(*args, **kwargs):
            rec.log.append(("dumps", args, kwargs))
            return Text(json.dumps(*args, **kwargs))

        def b64encode(*args, **kwargs):
            rec.log.append(("b64encode", args, kwargs))
            return rec.result

        self.json = types.SimpleNamespace(dumps=dumps)
        self.base64 = types.SimpleNamespace(b64encode=b64encode)


def test_steps_in_order():
    rec = Recorder()
    quillon.json = rec.json
    quillon.base64 = rec.base64
    record = {"k": ["é"]}
    assert quillon.encode_signature(record) is rec.result
    text = plain_json(record)
    assert rec.log == [
        ("dumps", (record,), {"ensure_ascii": False}),
        ("encode", ("utf8",), {}),
        ("b64encode", (bytearray(b ^ MASK for b in text),), {}),
    ]
    assert type(rec.log[2][1][0]) is bytearray
    assert rec.log[0][1][0] is record


@pytest.mark.parametrize("name", ["json", "base64"])
def test_rebinding_a_name_changes_the_next_call(name):
    plain = quillon.encode_signature({"a": 1})
    rec = Recorder()
    setattr(quillon, name, getattr(rec, name))
    changed = quillon.encode_signature({"a": 1})
    assert [entry[0] for entry in rec.log] == (["dumps", "encode"] if name == "json" else ["b64encode"])
    assert (changed == plain) is (name == "json")
    setattr(quillon, name, globals()[name])
    assert quillon.encode_signature({"a": 1}) == plain


@pytest.mark.parametrize("module, attribute, replacement, expected", [
    (json, "dumps", lambda value, ensure_ascii: "[7]", encoded(b"[7]")),
    (base64, "b64encode", lambda data: bytes(data), bytes(b ^ MASK for b in b"{}")),
], ids=["json.dumps", "base64.b64encode"])
def test_rebinding_an_attribute_changes_the_next_call(monkeypatch, module, attribute, replacement, expected):
    monkeypatch.setattr(module, attribute, replacement)
    assert quillon.encode_signature({}) == expected


def test_the_encoder_fetched_first_is_the_one_used():
    """A serialiser that rebinds `base64` does not change the encoder that
    the call already holds, only the next call's."""
    rec = Recorder()

    def dumps(value, ensure_ascii):
        quillon.base64 = rec.base64
        return "1"

    quillon.json = types.SimpleNamespace(dumps=dumps)
    assert quillon.encode_signature(None) == encoded(b"1")
    assert quillon.encode_signature(None) is rec.result


class Iterated(bytes):
    """A `bytes` whose iteration says otherwise than its buffer."""

    def __iter__(self):
        return iter([7, 8])


class XorTo65(int):
    def __xor__(self, other):
        return 65


def raising_iterator():
    yield 1
    raise KeyError("in the middle")


# Results of `encode` that are not exact bytes, as a rebound `json` may give
# them: they are iterated and masked as the expression `bytearray([b ^ M
# for b in ...])` would.
ITERATED = [
    ("bytearray", bytearray(b"ab")),
    ("list", [0, 1, 255]),
    ("bytes subclass", Iterated(b"xyz")),
    ("own xor", [XorTo65(3), 4]),
    ("bool items", [True, False]),
    ("empty", ()),
]


@pytest.mark.parametrize("case, value", ITERATED, ids=[row[0] for row in ITERATED])
def test_other_encode_results_are_iterated(case, value):
    quillon.json = text_whose_encode_returns(value)
    assert quillon.encode_signature(None) == base64.b64encode(bytearray([b ^ MASK for b in value]))


ITERATION_FAILURES = [
    ("text item", ["a"], TypeError),
    ("item beyond a byte", [256 | MASK], ValueError),
    ("negative item", [-1], ValueError),
    ("not iterable", 5, TypeError),
    ("iterator that raises", None, KeyError),
    ("no encode", None, AttributeError),
]


@pytest.mark.parametrize("case, value, exc_type", ITERATION_FAILURES, ids=[row[0] for row in ITERATION_FAILURES])
def test_failing_mask_steps(case, value, exc_type):
    if case == "no encode":
        quillon.json = types.SimpleNamespace(dumps=lambda v, ensure_ascii: 5)
    elif case == "iterator that raises":
        quillon.json = text_whose_encode_returns(raising_iterator())
    else:
        quillon.json = text_whose_encode_returns(value)
    exc = raises_at(exc_type, 89, QUALNAME, quillon.encode_signature, None)
    if value is not None:
        with pytest.raises(exc_type) as reference:
            bytearray([b ^ MASK for b in value])
        assert str(exc) == str(reference.value)


@pytest.mark.parametrize("rebinding, exc_type, line", [
    ({"json": types.SimpleNamespace()}, AttributeError, 89),
    ({"json": types.SimpleNamespace(dumps=5)}, TypeError, 89),
    ({"base64": types.SimpleNamespace(b64encode=lambda data: 1 / 0)}, ZeroDivisionError, 88),
], ids=["no dumps", "dumps not callable", "b64encode raises"])
def test_failing_outside_steps(rebinding, exc_type, line):
    for name, value in rebinding.items():
        setattr(quillon, name, value)
    raises_at(exc_type, line, QUALNAME, quillon.encode_signature, {})


# ---------------------------------------------------------------- references


def iterated_record():
    quillon.json = text_whose_encode_returns([1, 2, 3])
    return quillon.encode_signature(None)


@pytest.mark.parametrize("call", [
    lambda: quillon.encode_signature({"a": ["é", 1, None]}),
    iterated_record,
    failing(quillon.encode_signature, {1}),
    failing(quillon.encode_signature, circular_list),
    failing(quillon.encode_signature, "\ud800"),
], ids=["record", "iterated", "set", "circular", "surrogate"])
def test_calls_leave_no_references_behind(call):
    assert growth(call) < 500


# ---------------------------------------------------------------- dict tables

class Slots:
    """An instance whose `__dict__` may be a split table (keys shared with
    the class's other instances, values apart)."""

    def __init__(self, n):
        for i in range(n):
            setattr(self, "a%d" % i, i)


def with_deleted(n, deleted):
    """A dict of `n` items built in order, with the items at `deleted`
    deleted (their entries left empty in the table) and none added after."""
    value = {"k%d" % i: [i, "v" * (i % 70)] for i in range(n)}
    for i in deleted:
        del value["k%d" % i]
    return value


def refilled():
    """Items deleted and others added after them, in place."""
    value = {"k%d" % i: i for i in range(20)}
    for i in range(0, 20, 3):
        del value["k%d" % i]
    value.update({"n%d" % i: i * 0.5 for i in range(5)})
    value["k3"] = "back"
    return value


def other_keys_deleted():
    value = {i: -i for i in range(30)}
    for i in range(0, 30, 4):
        del value[i]
    return value


def popped():
    value = {"k%d" % i: i for i in range(10)}
    value.popitem()
    value.pop("k0")
    return value


# Tables of every kind, whatever the table's size (one to eight bytes an
# index), keys of texts only or of other kinds too, with entries left
# empty by deletions at the start, among the items and at the end, and
# the split tables of instances: the items come out in the table's order.
DICT_TABLES = [
    ("texts", {"k%d" % i: i for i in range(5)}),
    ("other keys", {1: "a", "b": 2, 2.5: None, None: [], True: "t", "c": {"d": 1}}),
    ("other keys only", {i: -i for i in range(30)}),
    ("other keys, deleted", other_keys_deleted()),
    ("deleted first", with_deleted(8, [0])),
    ("deleted among", with_deleted(8, [2, 3, 5])),
    ("deleted last", with_deleted(8, [7])),
    ("all but one deleted", with_deleted(8, range(7))),
    ("refilled", refilled()),
    ("popped", popped()),
    ("1-byte indices, full", {"k%d" % i: i for i in range(85)}),
    ("2-byte indices", with_deleted(1000, range(0, 1000, 7))),
    ("4-byte indices", with_deleted(50000, range(3, 50000, 11))),
    ("split table", Slots(6).__dict__),
    ("split table, deleted", (lambda o: (delattr(o, "a2"), o.__dict__)[1])(Slots(6))),
    ("split table copied", dict(Slots(4).__dict__)),
    ("nested tables", {"a": with_deleted(5, [1]), "b": [Slots(3).__dict__, {2: 3}], "c": {}}),
]


@pytest.mark.parametrize("case, value", DICT_TABLES, ids=[row[0] for row in DICT_TABLES])
def test_dict_tables_of_every_kind(case, value):
    """The native path, the interpreter route and the peer give the same
    record, whose text is json.dumps's."""
    native = same_three_ways("encode_signature", value, rebind="json")
    assert native[0] == encoded(plain_json(value))


# ---------------------------------------------------------------- in steps

# The text is held in the buffer's inline store (4096 bytes), then in 64 KB
# allocated at once, and masked and written in Base64 in steps of whole
# 48-byte groups once the buffer holds 64512 bytes, and before it would
# hold more than 64 KB; the last step, of any length, takes the padding.
# The lengths run around those edges.
EDGES = (-49, -48, -47, -17, -16, -3, -2, -1, 0, 1, 2, 3, 16, 47, 48, 49)
STEP_LENGTHS = sorted(set(lengths_around_steps(64512, EDGES, 48, range(1342, 1347), 40001)) |
                      {n for d in EDGES for n in (4096 + d, 65536 + d)} | {3072})


@pytest.mark.parametrize("item", STEP_ITEMS.values(), ids=STEP_ITEMS.keys())
@pytest.mark.parametrize("n", STEP_LENGTHS)
def test_records_around_the_steps(n, item):
    value = text_of_length(n, item)
    assert len(plain_json(value)) == n
    assert quillon.encode_signature(value) == encoded(plain_json(value))


@pytest.mark.parametrize("value", [
    {"t": "y" * 100001},
    ["\u20ac" * 30000, "z" * 9001],
    [{"k%d" % i: [i, i * 0.5, None, True]} for i in range(3000)],
], ids=["long ascii", "long wide", "many small"])
def test_long_records_in_steps(value):
    assert quillon.encode_signature(value) == encoded(plain_json(value))


@pytest.mark.parametrize("case, record, exc_type", LATE_FAILURES, ids=LATE_FAILURE_IDS)
def test_a_failure_after_several_steps_is_the_serialisers(case, record, exc_type):
    """What was encoded so far is dropped: the call raises what json.dumps
    raises, at its line, and returns nothing."""
    raises_as_serialising(exc_type, 89, QUALNAME, quillon.encode_signature, record)


def test_a_value_left_to_the_serialiser_after_several_steps():
    """Nesting deeper than the writer goes, after several steps were
    encoded: the serialiser writes the record from the start."""
    value = deep_after_steps()
    assert quillon.encode_signature(value) == encoded(plain_json(value))
