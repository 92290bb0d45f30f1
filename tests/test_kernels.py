"""The kernels themselves: the JSON writer's text of strings, ints and
floats byte for byte against the interpreter, deep values and cycles,
the writer while outside
code runs (finalisers, profile hooks, threads: each in a child process,
where a fault would crash it), and the checked size arithmetic at 32 and
64 bits."""

import ctypes
import hashlib
import importlib
import json
import math
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import quillon
import quillon_peer
import reference
from conftest import codes_entered, cxx_compiler, nested, raises_at, serialisation_error

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0"
KEY, IV = b"k" * 32, b"i" * 16


def record_text(value):
    """The JSON text that encode_signature wrote for `value`."""
    return quillon_peer.record_text(quillon.encode_signature(value))


def token_text(value):
    """The JSON text inside the token that gen_auth_token made."""
    return quillon.decrypt_auth_token(quillon.gen_auth_token(value, KEY, IV), KEY, IV).rstrip(b" ").decode("utf8")


def plain(value):
    return json.dumps(value, ensure_ascii=False)


# --------------------------------------------------------------- strings

# Each character that JSON escapes, and neighbours that it does not, at
# every place of ASCII texts whose lengths straddle the writer's short runs
# (below sixteen, words of eight), the texts of up to 64 that it writes in
# place beside numbers, and the text kernel's blocks of 16, 32 and 64 and
# steps of 128 (with the overlapping or masked last block).
SPECIALS = ["\"", "\\", "\x00", "\x1f", "\n", "\t", "\x7f", " ", "!", "#", "[", "]", "~"]
LENGTHS = [0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129]


def ascii_texts():
    base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" * 2
    for length in LENGTHS:
        yield base[:length]
        for special in SPECIALS:
            for at in range(length):
                chars = list(base[:length])
                chars[at] = special
                yield "".join(chars)
                if at + 1 < length:
                    chars[-1] = special
                    yield "".join(chars)
            yield special * length


@pytest.mark.parametrize("where", ["value", "key", "list"])
def test_ascii_strings_byte_for_byte(where):
    texts = list(ascii_texts())
    shape = {"value": lambda t: t, "key": lambda t: {t: 0}, "list": lambda t: [t, t + "\"", 1]}[where]
    wrong = [t for t in texts if record_text(shape(t)) != plain(shape(t))]
    assert wrong == []
    # All at once, in one buffer that grows past its inline store.
    assert record_text([shape(t) for t in texts]) == plain([shape(t) for t in texts])
    assert token_text([shape(t) for t in texts]) == plain([shape(t) for t in texts])


# Texts of every kind around the writer's chunks of 1024 characters (the
# room it reserves at a time), with an escape or a wide character placed
# right at a chunk's edge and the text as a whole far beyond one chunk.
def chunked_texts():
    for length in (1023, 1024, 1025, 2047, 2048, 2049, 5000):
        for fill in ("a", "é", "\u20ac", "\U0001f600"):
            text = fill * length
            yield text
            for at in (0, 1023, 1024, length - 1):
                if at < length:
                    for special in ("\"", "\x01", "é", "\u20ac", "\U0001f600"):
                        yield text[:at] + special + text[at + 1:]


def test_long_texts_across_chunks():
    texts = list(chunked_texts())
    assert [record_text(t) for t in texts] == [plain(t) for t in texts]
    assert [quillon.get_password_hash(t) for t in texts] == [
        hashlib.sha256(t.encode("utf8")).hexdigest() for t in texts]


# Texts of each kind whose lengths straddle the text kernel's steps (16, 32
# and 64 characters), mixing the lengths of UTF-8 that a step must pack,
# with an escape at every place.
WIDE_FILLS = ["aé", "aéЖ€", "é€\U0001f600a", "\U0001f600\U0001d800a"]


def wide_texts():
    for fill in WIDE_FILLS:
        for length in (15, 16, 17, 31, 32, 33, 63, 64, 65, 130):
            text = (fill * length)[:length]
            yield text
            for at in range(length):
                yield text[:at] + "\"\n"[at % 2] + text[at + 1:]


def test_wide_texts_with_escapes_byte_for_byte():
    texts = list(wide_texts())
    assert [t for t in texts if record_text(t) != plain(t)] == []
    assert [quillon.get_password_hash(t) for t in texts] == [
        hashlib.sha256(t.encode("utf8")).hexdigest() for t in texts]
    # A surrogate at any place of a step is declined, and the
    # interpreter's encoder raises.
    for fill in WIDE_FILLS[1:]:
        text = (fill * 65)[:65]
        for at in range(65):
            with pytest.raises(UnicodeEncodeError) as info:
                quillon.encode_signature(text[:at] + "\udc80" + text[at + 1:])
            assert info.value.start == at + 1


def test_lone_surrogates_anywhere_are_declined():
    for text in ("\ud800", "a" * 1500 + "\udfff", "\u20ac" * 1024 + "\ud800", "\U0001f600\udc00"):
        with pytest.raises(UnicodeEncodeError) as info:
            quillon.encode_signature(text)
        assert info.value.reason == "surrogates not allowed"
        with pytest.raises(UnicodeEncodeError):
            quillon.get_password_hash(text)


# A text whose UTF-8 the interpreter already holds (asked for through the C
# API, as an extension's argument parsing would) is written from those
# bytes: each kind, escapes at every place of the kernel's steps, and texts
# across the chunks; beside numbers and short texts, and all at once.
def holding_utf8(text):
    """A new text equal to `text`, whose UTF-8 the interpreter then holds
    (the size it reports grows by the bytes)."""
    copy = "".join(list(text))
    before = sys.getsizeof(copy)
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    as_utf8.restype, as_utf8.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_void_p]
    assert as_utf8(copy, None)
    assert sys.getsizeof(copy) == before + len(copy.encode("utf8")) + 1
    return copy


def dense_texts():
    for fill in ("é", "\u20ac", "\U0001f600", "a"):
        for special in ("\"", "\\", "\x01", "\n"):
            yield (special + fill) * 1500
            yield special * 3000 + fill


HELD_TEXTS = [t for t in list(wide_texts()) + list(chunked_texts()) + list(dense_texts()) if not t.isascii()]


def test_texts_whose_utf8_is_held_byte_for_byte():
    texts = [holding_utf8(t) for t in HELD_TEXTS]
    assert [t for t in texts if record_text(t) != plain(t)] == []
    assert [t for t in texts if record_text({t: [t, 1, "k"]}) != plain({t: [t, 1, "k"]})] == []
    assert record_text(texts) == plain(texts) and token_text(texts) == plain(texts)
    assert [quillon.get_password_hash(t) for t in texts] == [
        hashlib.sha256(t.encode("utf8")).hexdigest() for t in texts]


def test_the_writer_makes_no_utf8_of_its_own():
    texts = ["".join(list(t)) for t in ("é\"x", "\u20ac" * 100, "\U0001f600\n" * 700)]
    sizes = [sys.getsizeof(t) for t in texts]
    for t in texts:
        quillon.encode_signature(t)
        quillon.encode_signature({t: t})
        quillon.gen_auth_token([t], KEY, IV)
        quillon.get_password_hash(t)
    assert [sys.getsizeof(t) for t in texts] == sizes


# Escapes packed densely and long texts across the chunks, in every kind,
# beside numbers and short texts (written in place in the same room).
def test_dense_escapes_and_long_texts_beside_numbers():
    texts = list(dense_texts()) + ["a" * n for n in (64, 65, 66, 200, 1023, 1024, 1025, 70000)] + [
        "x" * n + "\"" for n in (64, 65, 300, 1024, 5000)]
    value = [[1, t, 2.5, "k", {t: t}, None] for t in texts]
    assert record_text(value) == plain(value)
    assert token_text(value) == plain(value)


# ------------------------------------------------------------------ ints

# Ints that convert to a float (below 2**1024 - 2**970 in magnitude, at
# most 309 digits) are written by the writer; larger ones are left to the
# interpreter's serialiser.
BOUNDARY_INTS = [2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64, 10**30, -10**30, 2**1023, 2**1024 - 2**970 - 1,
                 -(2**1024 - 2**970 - 1), 2**1024 - 2**970, 2**1024 - 1, 2**1024, -2**1024, 10**309, 10**4000]


def converts_to_float(number):
    try:
        float(number)
    except OverflowError:
        return False
    return True


def python_calls(call):
    """The names of the Python-level functions that `call()` ran."""
    return [code.co_name for code in codes_entered(call)]


@pytest.mark.parametrize("number", BOUNDARY_INTS, ids=lambda n: "%s%d bits" % ("-" if n < 0 else "", n.bit_length()))
def test_big_ints_byte_for_byte(number):
    for value in (number, [number, "x"], {number: number}, {"a": [number]}):
        assert record_text(value) == plain(value)
        assert token_text(value) == plain(value)


# Either side of every change in the number of digits (up to 2**64 and
# past it), and of the ints that the interpreter keeps in one digit of 15
# or 30 bits, in 32 bits and in 64: each a place where the writer's digits
# take another way.
EDGE_INTS = sorted({sign * (base + step) for sign in (1, -1) for step in (-1, 0, 1)
                    for base in [10**k for k in range(21)] + [2**b for b in (15, 30, 31, 32, 53, 63, 64)]})


def test_ints_at_every_digit_edge():
    assert record_text(EDGE_INTS) == plain(EDGE_INTS) == "[" + ", ".join(map(repr, EDGE_INTS)) + "]"
    assert token_text(EDGE_INTS) == plain(EDGE_INTS)
    keys = {n: n for n in EDGE_INTS}
    assert record_text(keys) == plain(keys)
    wrong = [n for n in EDGE_INTS if record_text([n]) != "[%d]" % n or record_text({n: 0}) != '{"%d": 0}' % n]
    assert wrong == []


# Numbers go into room reserved ahead of them, texts and ints past 64
# bits straight into the buffer: every kind after every other, across the
# buffer's inline store and many times its reservations.
MIXED_ITEMS = [1, "a", 2**70, 1.5, None, -7, "é" * 3, 10**30, True, -2.5e-7, {"k": -(2**64)}, [], "", 0.0]


def test_numbers_beside_texts_and_long_ints():
    value = MIXED_ITEMS * 600
    assert record_text(value) == plain(value)
    assert token_text(value) == plain(value)
    keyed = {i: item for i, item in enumerate(value)}
    assert record_text(keyed) == plain(keyed)


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
def test_ints_past_floats_go_the_interpreter_route():
    native = [n for n in BOUNDARY_INTS if "dumps" not in python_calls(lambda: quillon.encode_signature([n]))]
    assert native == [n for n in BOUNDARY_INTS if converts_to_float(n)]
    assert native == [n for n in BOUNDARY_INTS if abs(n) < 2**1024 - 2**970]
    key_native = [n for n in BOUNDARY_INTS if "dumps" not in python_calls(lambda: quillon.encode_signature({n: 0}))]
    assert key_native == native


# ---------------------------------------------------------------- floats

# Where the build found dragonbox, floats' digits come from it; elsewhere
# from the standard library.  CI builds both and says which it expects
# (QUILLON_EXPECT_DRAGONBOX, 1 or 0), so that neither goes untested.
DRAGONBOX = importlib.import_module("quillon_peer._build").DRAGONBOX


def test_the_float_digits_come_from_the_path_expected():
    assert type(DRAGONBOX) is bool
    assert not DRAGONBOX or quillon_peer.NATIVE_PATHS
    expected = os.environ.get("QUILLON_EXPECT_DRAGONBOX")
    if expected is not None:
        assert DRAGONBOX is (expected == "1")


def float_cases(rng):
    """Floats of every shape the writer has a path for: integral values,
    short decimals from 1e-4 to 1e15 and around those edges, values with
    all seventeen digits, and any bit pattern at all."""
    values = []
    for n in range(2000):
        values += [n * 0.75, n / 100, n / 8, n * 1.1, -n * 0.25]
    for _ in range(60000):
        digits = rng.randint(1, 17)
        mantissa = rng.randrange(10 ** (digits - 1), 10**digits)
        values.append(float("%de%d" % (mantissa, rng.randint(-30, 30))))
    for _ in range(60000):
        values.append(round(rng.uniform(-1e6, 1e6), rng.randint(0, 10)))
    for _ in range(60000):
        values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    for _ in range(30000):
        values.append(rng.random() * 10 ** rng.randint(-5, 17))
    for edge in (1e-4, 1e15, 1e16, 2.0**50, 2.0**53, 1e-5, 0.5, 1.0, 9.5, 1e22, 5e-324, 1.7976931348623157e308):
        x = edge
        for _ in range(200):
            values += [x, -x]
            x = math.nextafter(x, math.inf) if hasattr(math, "nextafter") else x * (1 + 2**-52)
        x = edge
        for _ in range(200):
            values.append(x)
            x = math.nextafter(x, 0.0) if hasattr(math, "nextafter") else x * (1 - 2**-53)
    return [v for v in values if math.isfinite(v)] + [0.0, -0.0]


def test_floats_as_repr_writes_them():
    """Some 220,000 floats, written by the writer (through the record and
    the token) and by repr: the texts must be the same."""
    values = float_cases(random.Random(20261224))
    assert len(values) > 200000
    for start in range(0, len(values), 20000):
        chunk = values[start:start + 20000]
        expected = "[" + ", ".join(map(repr, chunk)) + "]"
        text = record_text(chunk)
        if text != expected:
            got = text[1:-1].split(", ")
            wrong = [(v, g) for v, g in zip(chunk, got) if g != repr(v)]
            pytest.fail("floats written unlike repr (value, text): %r" % wrong[:10])
    assert token_text(values[:5000]) == "[" + ", ".join(map(repr, values[:5000])) + "]"
    # As keys, and the ones JSON spells its own way.
    keys = {v: 0 for v in values[:3000] + [math.nan, math.inf, -math.inf]}
    assert record_text(keys) == plain(keys)


# Every power of ten that a double holds, and the doubles on either side
# of it, of both signs.
def powers_of_ten():
    values = []
    for k in range(-323, 309):
        bits = struct.unpack("<Q", struct.pack("<d", float("1e%d" % k)))[0]
        values += [struct.unpack("<d", struct.pack("<Q", b))[0] for b in (bits - 1, bits, bits + 1)]
    values = [v for v in values if math.isfinite(v)]
    return values + [-v for v in values]


def test_every_power_of_ten_as_repr_writes_it():
    values = powers_of_ten()
    expected = "[" + ", ".join(map(repr, values)) + "]"
    assert record_text(values) == expected
    assert token_text(values) == expected
    keys = {v: 0 for v in values}
    assert record_text(keys) == plain(keys)


def test_random_bit_patterns_as_repr_writes_them():
    """Two million doubles of random bits, a million in one call."""
    rng = random.Random(20260101)
    count = 1000000
    for _ in range(2):
        bits = rng.getrandbits(64 * count).to_bytes(8 * count, "little")
        values = [v for v in struct.unpack("<%dd" % count, bits) if math.isfinite(v)]
        text = record_text(values)
        if text != plain(values):
            wrong = [(v, g) for v, g in zip(values, text[1:-1].split(", ")) if g != repr(v)]
            pytest.fail("floats written unlike repr (value, text): %r" % wrong[:10])


# Durations where a product fused with the subtraction after it (one
# rounding instead of two) changes the counts of the smaller units.
FUSED_DURATIONS = [
    (1e20, "165343915343915.0 weeks, 2.0 days, 11.0 hours, 9.0 minutes, 52.0 seconds"),
    (1.1561994681078787e+18, "1911705469755.0 weeks, 15.0 hours, 8.0 minutes, 48.0 seconds"),
    (1.1633759221827523e+18, "1923571299905.0 weeks, 2.0 days, 9.0 hours, 53.0 minutes, 4.0 seconds"),
]


@pytest.mark.parametrize("seconds, text", FUSED_DURATIONS)
def test_float_durations_round_each_step(seconds, text):
    assert reference.display_time(seconds, 5) == text
    assert quillon.display_time(seconds, 5) == text


def test_float_durations_as_the_interpreter_computes_them():
    rng = random.Random(1312)
    values = [10 ** rng.uniform(-3, 21) for _ in range(30000)] + [rng.uniform(0, 1e7) for _ in range(10000)]
    wrong = [(v, quillon.display_time(v, 5)) for v in values if quillon.display_time(v, 5) != reference.display_time(v, 5)]
    assert wrong == []


# ------------------------------------------------------ nesting and cycles

def chain(depth, kind, last=0):
    """Containers nested `depth` deep (lists, dicts, or the two in turn),
    each holding its depth and then the next; the deepest holds `last`."""
    containers = [[] if kind == "lists" or kind == "mixed" and i % 2 == 0 else {} for i in range(depth)]
    for i, container in enumerate(containers):
        child = containers[i + 1] if i + 1 < depth else last
        if isinstance(container, list):
            container += [i, child]
        else:
            container.update(n=i, next=child)
    return containers


def cycle(start, period, kind):
    """A value whose containers nest `start + period` deep, the deepest
    holding again the one at depth `start`."""
    containers = chain(start + period, kind)
    deepest = containers[-1]
    if isinstance(deepest, list):
        deepest[-1] = containers[start]
    else:
        deepest["next"] = containers[start]
    return containers[0]


KINDS = ["lists", "dicts", "mixed"]
# (depth at which the cycle starts, its period): short and long cycles that
# start at the top, at and around powers of two, and near the writer's
# limit of nesting and past it.
CYCLES = [(0, 1), (0, 2), (1, 1), (3, 4), (7, 1), (7, 8), (8, 8), (6, 9), (0, 64), (63, 1), (64, 64), (65, 63),
          (100, 99), (127, 73), (150, 49), (199, 1), (0, 199), (10, 190), (200, 1), (250, 5), (0, 300)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start, period", CYCLES)
def test_cycles_raise_as_the_serialiser_does(start, period, kind):
    value = cycle(start, period, kind)
    exc = raises_at(ValueError, 89, "quillon.encode_signature", quillon.encode_signature, value)
    reference = serialisation_error(value)
    assert str(exc) == str(reference) == "Circular reference detected"
    # From 3.14 the serialiser notes where it was.
    assert getattr(exc, "__notes__", None) == getattr(reference, "__notes__", None)
    with pytest.raises(ValueError) as info:
        quillon.gen_auth_token(value, KEY, IV)
    assert str(info.value) == "Circular reference detected"


def test_wide_cycle_raises_as_the_serialiser_does():
    """A list of many items that holds itself last: found where it closes,
    before the writer could write it over and over."""
    items = list(range(200000))
    items.append(items)
    assert str(raises_at(ValueError, 89, "quillon.encode_signature", quillon.encode_signature, items)) == (
        "Circular reference detected")


def shared_side_by_side(depth):
    shared = nested(depth)
    return [[shared, shared], {"a": shared, "b": shared}]


def shared_on_two_paths(k, period):
    """A container met at depth 2**k - 1 on one path, and again, closed by
    then, at depth 2**k - 1 + `period` on the next: no cycle."""
    shared = [1]
    top = chain(2**k - 1, "mixed")
    again = chain(period, "lists", last=shared)
    top[-1][-1] = [shared, again[0]]
    return top[0]


NOT_CYCLES = [shared_side_by_side(depth) for depth in (0, 1, 60, 120)] + [
    chain(50, "lists", last=shared_side_by_side(40)),
    shared_on_two_paths(1, 1), shared_on_two_paths(3, 1), shared_on_two_paths(3, 4), shared_on_two_paths(6, 60),
    shared_on_two_paths(7, 1),
]


@pytest.mark.parametrize("value", NOT_CYCLES)
def test_a_container_met_again_but_not_inside_itself(value):
    assert record_text(value) == plain(value)
    assert token_text(value) == plain(value)
    if NATIVE:
        assert "dumps" not in python_calls(lambda: quillon.encode_signature(value))


@pytest.mark.parametrize("kind", KINDS)
def test_deep_values_around_the_writers_limit(kind):
    """Each depth gives the serialiser's text; the writer writes them up to
    its limit (at most 200 containers deep) and leaves the deeper ones to
    the serialiser."""
    routes = []
    for depth in range(140, 260):
        value = chain(depth, kind)[0]
        assert record_text(value) == plain(value)
        routes.append("dumps" not in python_calls(lambda: quillon.encode_signature(value)))
    if NATIVE:
        native = routes.count(True)
        assert routes == [True] * native + [False] * (len(routes) - native)
        assert 150 - 140 < native <= 200 - 140 + 1


# --------------------------------------------------- outside code running

def run_child(source, *args):
    """Runs `source` in a fresh interpreter (with the tests' folder, and
    so the plain-Python peer, on its path); returns its standard output.  A crash fails the test with
    the child's output."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=300)
    assert done.returncode == 0, "child ended with %d:\n%s\n%s" % (done.returncode, done.stdout, done.stderr[-3000:])
    return done.stdout


CHILD_HELPERS = """
import gc, json, sys, threading
import quillon, quillon_peer
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)
KEY, IV = b"k" * 32, b"i" * 16

def text_of(function, value):
    if function == "encode_signature":
        return quillon_peer.record_text(quillon.encode_signature(value))
    token = quillon.gen_auth_token(value, KEY, IV)
    return quillon.decrypt_auth_token(token, KEY, IV).rstrip(b" ").decode("utf8")
"""

# Values that hold 10**20000 (whose text, from 3.12, the interpreter writes
# with Python code), built in the child by the expression and described
# here by the JSON text of each of their items.
BIG_TEXT = "1" + "0" * 20000
SHAPES = {
    "item": ("[10**20000] + [[i] for i in range(50)]", [BIG_TEXT] + ["[%d]" % i for i in range(50)], "[]"),
    "key": ("dict([(10**20000, 1)] + [(str(i), [i]) for i in range(50)])",
            ['"%s": 1' % BIG_TEXT] + ['"%d": [%d]' % (i, i) for i in range(50)], "{}"),
    "nested": ("[[10**20000, [i]] for i in range(3)] + [[i] for i in range(50)]",
               ["[%s, [%d]]" % (BIG_TEXT, i) for i in range(3)] + ["[%d]" % i for i in range(50)], "[]"),
}


def cut_texts(shape):
    """The texts of a shape's value cut after each of its items: what the
    serialiser gives when the value is emptied while it writes."""
    _, parts, ends = SHAPES[shape]
    return [ends[0] + ", ".join(parts[:k]) + ends[1] for k in range(len(parts) + 1)]


@pytest.mark.parametrize("function", ["encode_signature", "gen_auth_token"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_finaliser_empties_the_value_while_it_is_written(function, shape):
    """A collection in the middle of the write runs a finaliser that
    empties the value (and makes new lists, which take the memory of the
    old items): the text is the value's, whole or cut after some item, as
    the serialiser writes it; never a crash, never a freed item."""
    out = run_child(CHILD_HELPERS + """
victim = %s
keep = []
class Bomb:
    def __del__(self):
        victim.clear()
        keep.extend([-1] for _ in range(200))
gc.disable(); b = Bomb(); b.me = b; del b; gc.set_threshold(1); gc.enable()
text = text_of(sys.argv[1], victim)
gc.set_threshold(700)
print(len(victim), len(keep))
print(text)
""" % SHAPES[shape][0], function)
    counts, text = out.split("\n")[:2]
    assert counts == "0 200"
    assert text in cut_texts(shape)


@pytest.mark.parametrize("function", ["encode_signature", "gen_auth_token"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_profile_hook_empties_the_value_while_it_is_written(function, shape):
    """From 3.12 the interpreter writes a very large int with Python code; a
    profile hook that empties the value when that code starts gives the
    same text through the module as through the plain-Python peer: the
    value's text up to the int, and on (for a mapping, whose items the
    serialiser may copy first) to its end."""
    out = run_child(CHILD_HELPERS + """
import reference
fired = []
def written(call):
    victim = %s
    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "int_to_decimal_string":
            fired.append(frame.f_code.co_name)
            victim.clear()
    sys.setprofile(hook)
    try:
        return call(victim)
    finally:
        sys.setprofile(None)
if sys.argv[1] == "encode_signature":
    module = quillon_peer.record_text(written(quillon.encode_signature))
    peer = quillon_peer.record_text(written(reference.encode_signature))
else:
    module = written(lambda v: quillon.gen_auth_token(v, KEY, IV))
    peer = written(lambda v: reference.gen_auth_token(v, KEY, IV))
    module = quillon.decrypt_auth_token(module, KEY, IV).rstrip(b" ").decode("utf8")
    peer = quillon.decrypt_auth_token(peer, KEY, IV).rstrip(b" ").decode("utf8")
print(bool(fired))
print(module)
print(peer)
""" % SHAPES[shape][0], function)
    fired, module, peer = out.split("\n")[:3]
    assert fired == str(sys.version_info >= (3, 12))
    assert module == peer
    texts = cut_texts(shape)
    if fired == "False":
        assert module == texts[-1]
    elif shape == "key":
        assert module in texts[1:]
    else:
        assert module == texts[1]


def test_thread_shrinks_the_list_that_another_writes():
    """One thread writes a shared list that holds a very large int, the
    other shrinks it, makes new lists (which take the memory of the old
    items) and refills it, all the while: every text is a list of the
    values it held, and nothing crashes."""
    out = run_child(CHILD_HELPERS + """
sys.setswitchinterval(1e-6)
shared = [10**10000] + [[i] for i in range(40)]
stop = False
def shrink():
    while not stop:
        del shared[1:]
        junk = [[-1] for _ in range(40)]
        shared.extend([i] for i in range(40))
        del junk
texts = []
other = threading.Thread(target=shrink)
other.start()
try:
    for _ in range(60):
        texts.append(text_of("encode_signature", shared))
        texts.append(text_of("gen_auth_token", shared))
finally:
    stop = True
    other.join()
allowed = [10**10000] + [[i] for i in range(40)]
print(len(texts), [t for t in texts if not all(item in allowed for item in json.loads(t))][:1])
""")
    assert out == "120 []\n"


# ---------------------------------------------------------------- sizes

SIZE_DRIVER = r"""
// Reads lines "add|mul|grow A B" and prints each result, or "over".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include "kernels/checked_size.h"

template <typename Size>
void run(const char *op, unsigned long long a, unsigned long long b) {
    using namespace quillon::kernels;
    Size out = 0;
    bool ok = std::strcmp(op, "add") == 0 ? add_sizes<Size>(Size(a), Size(b), &out)
              : std::strcmp(op, "mul") == 0 ? multiply_sizes<Size>(Size(a), Size(b), &out)
                                            : grown_capacity<Size>(Size(a), Size(b), &out);
    if (ok) std::printf("%llu\n", (unsigned long long)out); else std::puts("over");
}

int main(int argc, char **argv) {
    char op[8];
    unsigned long long a, b;
    bool narrow = argc > 1 && std::strcmp(argv[1], "32") == 0;
    while (std::scanf("%7s %llu %llu", op, &a, &b) == 3) {
        if (narrow) run<std::uint32_t>(op, a, b); else run<std::uint64_t>(op, a, b);
    }
    return 0;
}
"""


@pytest.fixture(scope="module")
def size_driver(tmp_path_factory):
    compiler = cxx_compiler("src/kernels/checked_size.h")
    folder = tmp_path_factory.mktemp("sizes")
    source = folder / "size_driver.cpp"
    source.write_text(SIZE_DRIVER)
    exe = str(folder / "size_driver")
    subprocess.run([compiler, "-std=c++17", "-Wall", "-Werror", "-I", os.path.join(ROOT, "src"), str(source),
                    "-o", exe], check=True)
    return exe


def expected_size(op, a, b, bits):
    limit = 2 ** (bits - 1) - 1
    if op == "add":
        result = a + b
    elif op == "mul":
        result = a * b
    else:
        if b > limit:
            return "over"
        return str(max(b, min(2 * a, limit)))
    return str(result) if result <= limit else "over"


SIZE_CASES = [
    # The 32-bit wrap of escaped text: six bytes for each of 715,827,883
    # characters pass 2**32.
    ("mul", 715827883, 6), ("mul", 715827882, 3), ("mul", 357913941, 6), ("mul", 357913942, 6),
    ("mul", 1024, 6), ("mul", 0, 6), ("mul", 2**31 - 1, 1), ("mul", 2**31 - 1, 0),
    ("add", 2**31 - 2, 1), ("add", 2**31 - 1, 1), ("add", 2**31 - 1, 0), ("add", 2**32 - 1, 1),
    ("add", 1, 2**31 - 1), ("add", 715827882, 6), ("add", 2**30, 2**30), ("add", 2**30, 2**30 - 1),
    ("mul", 3074457345618258602, 3), ("mul", 3074457345618258603, 3), ("mul", 2**62, 2),
    ("add", 2**63 - 1, 1), ("add", 2**62, 2**62 - 1), ("add", 2**63, 0), ("add", 2**64 - 1, 2**64 - 1),
    # Growth doubles, never below what is needed, never past the limit.
    ("grow", 4096, 5000), ("grow", 4096, 9000), ("grow", 2**30, 2**30 + 1), ("grow", 2**30 + 5, 2**30 + 6),
    ("grow", 2**31 - 1, 2**31 - 1), ("grow", 2**30, 2**31), ("grow", 2**62, 2**62 + 1), ("grow", 2**63, 2**63),
]


@pytest.mark.parametrize("bits", [32, 64])
def test_checked_sizes(size_driver, bits):
    cases = [(op, a, b) for op, a, b in SIZE_CASES if a < 2**bits and b < 2**bits]
    lines = "".join("%s %d %d\n" % case for case in cases)
    out = subprocess.run([size_driver, str(bits)], input=lines, stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    assert list(zip(cases, out.split("\n"))) == [(case, expected_size(*case, bits)) for case in cases]
