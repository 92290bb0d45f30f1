"""display_time: the text of each duration, the unit table read through the
namespace, the number protocol that `seconds` goes through, and every
failure with its message and traceback line."""

import builtins
import itertools
import operator
import sys
import traceback
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st

import quillon
import reference
from conftest import entries, raises_at

QUALNAME = "quillon.display_time"
LINE_WALK = 55
LINE_DIVIDE = 56
LINE_TEST = 57
LINE_SUBTRACT = 58
LINE_COMPARE = 59
LINE_SINGULAR = 60
LINE_APPEND = 61
LINE_JOIN = 62

TABLE = (("weeks", 604800), ("days", 86400), ("hours", 3600), ("minutes", 60), ("seconds", 1))


def interpreter_error(operation, *args):
    """The exception type and message that the interpreter itself gives for
    `operation(*args)`."""
    try:
        operation(*args)
    except Exception as exc:  # noqa: BLE001 - any error is the answer
        return type(exc), str(exc)
    raise AssertionError("the operation did not fail")


def unpack_two(element):
    name, count = element
    return name, count


class Boom(Exception):
    """Raised by the test types at the step under test."""


# ---------------------------------------------------------------------------
# The text of each duration


CASES = [
    # (args, kwargs, text)
    ((0,), {}, ""),
    ((0.5,), {}, ""),
    ((1,), {}, "1 second"),
    ((59,), {}, "59 seconds"),
    ((60,), {}, "1 minute"),
    ((3600,), {}, "1 hour"),
    ((86400,), {}, "1 day"),
    ((604800,), {}, "1 week"),
    ((61,), {}, "1 minute, 1 second"),
    ((3600 + 60 + 1,), {}, "1 hour, 1 minute"),
    ((3600 + 60 + 1, 3), {}, "1 hour, 1 minute, 1 second"),
    ((3600 + 60 + 1, None), {}, "1 hour, 1 minute, 1 second"),
    ((3600 + 60 + 1, 100), {}, "1 hour, 1 minute, 1 second"),
    ((3600 + 60 + 1, 0), {}, ""),
    ((3600 + 60 + 1, -1), {}, "1 hour, 1 minute"),
    ((3600 + 60 + 1, -2), {}, "1 hour"),
    ((3600 + 60 + 1, -3), {}, ""),
    ((2 * 3600 - 1, 1), {}, "1 hour"),
    ((604800 + 1,), {}, "1 week, 1 second"),
    ((2 * 604800 + 86400,), {}, "2 weeks, 1 day"),
    ((90.5,), {}, "1.0 minute, 30.0 seconds"),
    ((3600.0,), {}, "1.0 hour"),
    ((-1,), {}, "-1 weeks, 6 days"),
    ((-1, 5), {}, "-1 weeks, 6 days, 23 hours, 59 minutes, 59 seconds"),
    ((True,), {}, "1 second"),
    ((), {"seconds": 3600 + 60 + 1, "granularity": 3}, "1 hour, 1 minute, 1 second"),
    # every unit at once, and the plural of each
    ((2 * 604800 + 2 * 86400 + 2 * 3600 + 2 * 60 + 2, None), {},
     "2 weeks, 2 days, 2 hours, 2 minutes, 2 seconds"),
    ((604800 + 86400 + 3600 + 60 + 1, None), {}, "1 week, 1 day, 1 hour, 1 minute, 1 second"),
    # granularity counts the parts shown, not the units
    ((604800 + 60, 1), {}, "1 week"),
    ((604800 + 60 + 1, 2), {}, "1 week, 1 minute"),
    ((3600 + 60 + 1,), {"granularity": 1}, "1 hour"),
    ((), {"seconds": 61}, "1 minute, 1 second"),
    ((False,), {}, ""),
    # floats
    ((1.5,), {}, "1.0 second"),
    ((-0.0,), {}, ""),
    ((1e6, None), {}, "1.0 week, 4.0 days, 13.0 hours, 46.0 minutes, 40.0 seconds"),
    ((-90.5, None), {}, "-1.0 weeks, 6.0 days, 23.0 hours, 58.0 minutes, 29.0 seconds"),
    ((2.0 ** 80, None), {}, "1.9988852837543473e+18 weeks"),
    ((float("inf"),), {}, "nan weeks, nan days"),
    ((float("-inf"),), {}, "nan weeks, nan days"),
    ((float("nan"),), {}, "nan weeks, nan days"),
    # Fraction: floor division gives int counts, the rest stays a Fraction
    ((Fraction(181, 2),), {}, "1 minute, 30 seconds"),
    ((Fraction(7, 3),), {}, "2 seconds"),
    ((Fraction(-1, 2), None), {}, "-1 weeks, 6 days, 23 hours, 59 minutes, 59 seconds"),
    # Decimal: floor division truncates towards zero
    ((Decimal("90.5"),), {}, "1 minute, 30 seconds"),
    ((Decimal("3600.0"),), {}, "1 hour"),
    ((Decimal("-1"),), {}, "-1 seconds"),
    ((Decimal("-90.5"), None), {}, "-1 minutes, -30 seconds"),
    # large integers
    ((2 ** 80,), {}, "1998885283754347180 weeks, 2 days"),
    ((2 ** 80, None), {}, "1998885283754347180 weeks, 2 days, 19 hours, 16 minutes, 16 seconds"),
    ((-2 ** 80, None), {}, "-1998885283754347181 weeks, 4 days, 4 hours, 43 minutes, 44 seconds"),
    # the ends of the 64-bit range, and just beyond them
    ((2 ** 63 - 1, None), {}, "15250284452471 weeks, 3 days, 15 hours, 30 minutes, 7 seconds"),
    ((-2 ** 63, None), {}, "-15250284452472 weeks, 3 days, 8 hours, 29 minutes, 52 seconds"),
    ((2 ** 63, None), {}, "15250284452471 weeks, 3 days, 15 hours, 30 minutes, 8 seconds"),
    ((-2 ** 63 - 1, None), {}, "-15250284452472 weeks, 3 days, 8 hours, 29 minutes, 51 seconds"),
    # counts of one, two and three digits, either side of each boundary
    ((9 * 604800 + 10 * 3600, None), {}, "9 weeks, 10 hours"),
    ((10 * 604800 + 9 * 3600, None), {}, "10 weeks, 9 hours"),
    ((99 * 604800 + 59 * 60, None), {}, "99 weeks, 59 minutes"),
    ((100 * 604800 + 59, None), {}, "100 weeks, 59 seconds"),
    ((-100 * 604800, None), {}, "-100 weeks"),
    ((-101 * 604800 + 1, None), {}, "-101 weeks, 1 second"),
    ((999 * 604800,), {}, "999 weeks"),
    ((1000 * 604800,), {}, "1000 weeks"),
    ((1234567, 3), {}, "2 weeks, 6 hours, 56 minutes"),
    ((1234567, -1), {}, "2 weeks, 6 hours, 56 minutes"),
    # the ends of the 32-bit range, and just beyond them
    ((2 ** 31 - 1, None), {}, "3550 weeks, 5 days, 3 hours, 14 minutes, 7 seconds"),
    ((-2 ** 31, None), {}, "-3551 weeks, 1 day, 20 hours, 45 minutes, 52 seconds"),
    ((2 ** 31, None), {}, "3550 weeks, 5 days, 3 hours, 14 minutes, 8 seconds"),
    ((-2 ** 31 - 1, None), {}, "-3551 weeks, 1 day, 20 hours, 45 minutes, 51 seconds"),
    ((2 ** 32 + 1, None), {}, "7101 weeks, 3 days, 6 hours, 28 minutes, 17 seconds"),
]


@pytest.mark.parametrize("args, kwargs, text", CASES)
def test_text(args, kwargs, text):
    assert quillon.display_time(*args, **kwargs) == text
    assert reference.display_time(*args, **kwargs) == text


# Counts of weeks either side of every change in their number of digits
# (as far as counts of 64 bits reach) and of 2**32, where the digits take
# another way.
WEEK_COUNTS = sorted({base + step for base in [10**k for k in range(1, 14)] + [2**32] for step in (-1, 0, 1)})


@pytest.mark.parametrize("weeks", WEEK_COUNTS)
def test_counts_at_digit_edges(weeks):
    assert quillon.display_time(weeks * 604800 + 3661, None) == "%d weeks, 1 hour, 1 minute, 1 second" % weeks
    assert quillon.display_time(-weeks * 604800, None) == "-%d weeks" % weeks
    assert quillon.display_time(weeks * 604800 + 3661, None) == reference.display_time(weeks * 604800 + 3661, None)


# Float durations whose counts are large or not exact, where every rounding
# of the arithmetic shows in the text.  The counts are the interpreter's own
# float arithmetic, whatever the platform's: where the floating-point unit
# works in a wider format than double (x87), the interpreter's floor
# division can round a count to another neighbouring double than it does
# elsewhere, as for 604800 * 2.0 ** 53 + 2 ** 20, whose exact count of weeks
# 2 ** 53 + 1 is no double.
FLOAT_SECONDS = [
    1e22, -1e22, 1e300, -1e300, sys.float_info.max, -sys.float_info.max, 2.0 ** 80, -2.0 ** 80,
    2.0 ** 63, -2.0 ** 63, 2.0 ** 64 + 2 ** 12, 2.0 ** 53 + 2, -(2.0 ** 53 + 2), 1e16 + 2, 4.5e15 + 0.5,
    604800 * 2.0 ** 53, 604800 * 2.0 ** 53 + 2 ** 20, -(604800 * 2.0 ** 53 + 2 ** 20),
    86400.0 * 7 * 1e12 + 1234.5, 123456789.987654321, -123456789.987654321, -86399.75,
    0.1, 5e-324, -5e-324, sys.float_info.min,
]


@pytest.mark.parametrize("seconds", FLOAT_SECONDS, ids=[repr(x) for x in FLOAT_SECONDS])
@pytest.mark.parametrize("granularity", [None, 2])
def test_float_counts_follow_the_interpreter(seconds, granularity):
    assert quillon.display_time(seconds, granularity) == reference.display_time(seconds, granularity)


def test_result_is_a_new_str():
    text = quillon.display_time(3661)
    assert type(text) is str
    assert type(quillon.display_time(0)) is str


class Index:
    """A granularity given through `__index__`."""

    def __init__(self, number):
        self.number = number

    def __index__(self):
        return self.number


class IntSub(int):
    pass


EVERY_PART = 604800 + 86400 + 3600 + 60 + 1  # five parts

# ---------------------------------------------------------------------------
# Counts past 64 bits: read as the magnitude's words and divided natively up
# to 640 digits of weeks, past that on the interpreter route; the three ways
# (native, the route with an equal table bound, the peer) agree everywhere.


def three_ways(seconds, granularity):
    """The outcome of display_time natively, on the interpreter route (an
    equal table bound, which its guard does not hold for) and in the peer:
    each (text, None) or (None, (type, message, module entries)).  Native
    and route agree in full; the peer in text, type and message."""

    def outcome(call):
        try:
            return call(seconds, granularity), None
        except Exception as exc:  # noqa: BLE001 - every failure is compared
            return None, (type(exc), str(exc), entries(exc))

    native = outcome(quillon.display_time)
    table = quillon.intervals
    quillon.intervals = tuple(table)
    try:
        route = outcome(quillon.display_time)
    finally:
        quillon.intervals = table
    peer = outcome(reference.display_time)
    assert native == route
    assert native[0] == peer[0] and (native[1] is None) == (peer[1] is None)
    if native[1] is not None:
        assert native[1][:2] == peer[1][:2]
    return native


BIG_TEXTS = [
    ((2 ** 64, None), "30500568904943 weeks, 7 hours, 16 seconds"),
    ((-2 ** 64, None), "-30500568904944 weeks, 6 days, 16 hours, 59 minutes, 44 seconds"),
    ((2 ** 70 + 1234567, 3), "1952036409916356 weeks, 4 days, 23 hours"),
    ((10 ** 30, None), "1653439153439153439153439 weeks, 1 day, 1 hour, 46 minutes, 40 seconds"),
    ((-10 ** 30, None), "-1653439153439153439153440 weeks, 5 days, 22 hours, 13 minutes, 20 seconds"),
    ((2 ** 128 - 1, None), "562636188692027882710606163081627 weeks, 2 days, 8 hours, 4 minutes, 15 seconds"),
    ((-2 ** 128, None), "-562636188692027882710606163081628 weeks, 4 days, 15 hours, 55 minutes, 44 seconds"),
    # whole weeks: no other part, and no carry into the count below zero
    ((2 ** 128 * 604800, None), "340282366920938463463374607431768211456 weeks"),
    ((-2 ** 128 * 604800, None), "-340282366920938463463374607431768211456 weeks"),
    # one second short of whole weeks below zero: the count carries a word
    ((-(2 ** 128 - 1) * 604800 - 1, 2), "-340282366920938463463374607431768211456 weeks, 6 days"),
    ((10 ** 100, 1), "16534391534391534391534391534391534391534391534391534391534391534391534391534391534391534391534"
                     " weeks"),
    ((10 ** 100, 0), ""),
    ((-10 ** 100, -4), "-16534391534391534391534391534391534391534391534391534391534391534391534391534391534391534391535"
                       " weeks"),
]


@pytest.mark.parametrize("args, text", BIG_TEXTS, ids=[str(i) for i in range(len(BIG_TEXTS))])
def test_big_counts(args, text):
    assert three_ways(*args) == (text, None)


# Ints either side of each word edge and of each edge of the native reach
# (2**2124, whose count of weeks has 634 digits), and counts of weeks at
# each change in their number of blocks of nineteen digits, each with
# every unit below.
BIG_EDGES = sorted({
    sign * (base + step)
    for base in [2 ** bits for bits in (63, 64, 65, 127, 128, 129, 191, 192, 256, 1024, 2123, 2124, 2125, 2200)]
    + [604800 * 10 ** (19 * blocks) for blocks in range(1, 35)] + [10 ** 639 * 604800, 10 ** 640 * 604800]
    for step in (-EVERY_PART, -604800, -1, 0, 1, 604799, EVERY_PART)
    for sign in (1, -1)
})


def test_big_counts_at_edges():
    for seconds in BIG_EDGES:
        for granularity in (None, 1, 3, -1):
            three_ways(seconds, granularity)


def test_big_counts_of_every_length():
    for digits in range(19, 700):
        weeks = int("9" * digits) if digits % 2 else 10 ** (digits - 1)
        for seconds in (weeks * 604800, weeks * 604800 + 3661, -weeks * 604800 - 1):
            three_ways(seconds, None)


bit_lengths = st.sampled_from([62, 63, 64, 65, 127, 128, 129, 192, 640, 2123, 2124, 2125, 2400])


@settings(max_examples=400, deadline=None)
@given(st.one_of(
    bit_lengths.flatmap(lambda bits: st.integers(2 ** bits - 2 * 604800, 2 ** bits + 2 * 604800)),
    st.integers(0, 2200).flatmap(lambda bits: st.integers(-2 ** bits, 2 ** bits)),
    st.integers(-2 ** 256, 2 ** 256),
).flatmap(lambda n: st.sampled_from([n, -n])), st.none() | st.integers(-6, 6))
def test_big_counts_as_the_interpreter_gives(seconds, granularity):
    three_ways(seconds, granularity)


@pytest.mark.parametrize("seconds", [True, IntSub(2 ** 70), IntSub(-10 ** 30)])
def test_big_counts_of_other_types(seconds):
    three_ways(seconds, None)


# The interpreter's limit on the digits of an int's text (3.11 on): a count
# past it raises what `"{} {}".format()` raises, at that line, even where
# granularity would not show it; within it, and with no limit, the text.
limited = pytest.mark.skipif(not hasattr(sys, "set_int_max_str_digits"), reason="no limit on an int's digits")


@pytest.fixture
def digit_limit():
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


@limited
@pytest.mark.parametrize("seconds", [10 ** 5000, -10 ** 5000, 2 ** 100000, 604800 * 10 ** 4300],
                         ids=["10**5000", "-10**5000", "2**100000", "604800*10**4300"])
@pytest.mark.parametrize("granularity", [None, 0, 1])
def test_count_past_the_digit_limit(digit_limit, seconds, granularity):
    digit_limit(4300)
    exc = raises_at(ValueError, LINE_APPEND, QUALNAME, quillon.display_time, seconds, granularity)
    assert (type(exc), str(exc)) == interpreter_error(str, seconds // 604800)
    three_ways(seconds, granularity)


@limited
@pytest.mark.parametrize("limit, weeks, fits", [
    (640, 10 ** 639, True), (640, 10 ** 640, False), (640, -10 ** 639, True), (640, -10 ** 640 + 1, True),
    (641, 10 ** 640, True), (4300, 10 ** 4299, True), (4300, 10 ** 4300, False),
], ids=["640-10**639", "640-10**640", "640-minus-10**639", "640-minus-640-nines", "641-10**640", "4300-10**4299",
        "4300-10**4300"])
def test_count_at_the_digit_limit(digit_limit, limit, weeks, fits):
    digit_limit(limit)
    if fits:
        assert quillon.display_time(weeks * 604800, None) == "%d weeks" % weeks
    else:
        raises_at(ValueError, LINE_APPEND, QUALNAME, quillon.display_time, weeks * 604800, None)
    three_ways(weeks * 604800 + 1, 2)


@pytest.mark.parametrize("seconds", [10 ** 1000 + 7, -2 ** 100000 - 1], ids=["10**1000+7", "-2**100000-1"])
def test_huge_count_without_a_limit(seconds):
    if hasattr(sys, "set_int_max_str_digits"):
        before = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)
    try:
        text, error = three_ways(seconds, None)
        assert error is None and text.startswith("%d weeks, " % (seconds // 604800))
    finally:
        if hasattr(sys, "set_int_max_str_digits"):
            sys.set_int_max_str_digits(before)


GRANULARITY = [
    (True, "1 week"),
    (False, ""),
    (Index(3), "1 week, 1 day, 1 hour"),
    (Index(-4), "1 week"),
    (IntSub(2), "1 week, 1 day"),
    (None, "1 week, 1 day, 1 hour, 1 minute, 1 second"),
    (5, "1 week, 1 day, 1 hour, 1 minute, 1 second"),
    (6, "1 week, 1 day, 1 hour, 1 minute, 1 second"),
    (0, ""),
    (-1, "1 week, 1 day, 1 hour, 1 minute"),
    (-4, "1 week"),
    (-5, ""),
    (-6, ""),
    # the whole range of a machine index is accepted
    (sys.maxsize, "1 week, 1 day, 1 hour, 1 minute, 1 second"),
    (-sys.maxsize - 1, ""),
    (Index(sys.maxsize), "1 week, 1 day, 1 hour, 1 minute, 1 second"),
]


@pytest.mark.parametrize("granularity, text", GRANULARITY)
def test_granularity(granularity, text):
    assert quillon.display_time(EVERY_PART, granularity) == text
    assert quillon.display_time(EVERY_PART, granularity=granularity) == text


# ---------------------------------------------------------------------------
# The unit table


def test_table_bound_at_load():
    assert type(quillon.intervals) is tuple
    assert quillon.intervals == TABLE
    assert all(type(pair) is tuple for pair in quillon.intervals)


class GeneratedUnits:
    """A table that makes a new generator each time it is walked."""

    def __iter__(self):
        yield ("hours", 3600)
        yield ["minutes", 60]


class Pair:
    """A table element that is iterable but neither tuple nor list."""

    def __init__(self, name, count):
        self.items = (name, count)

    def __iter__(self):
        return iter(self.items)


class Reversed(tuple):
    """A tuple whose own iteration yields its items in reverse: as a table
    or as an element, it is walked through that iteration."""

    def __iter__(self):
        return iter([self[i] for i in reversed(range(len(self)))])


TABLES = [
    # (table, seconds, granularity, text)
    ([list(pair) for pair in TABLE], 3661, 2, "1 hour, 1 minute"),
    ([pair for pair in TABLE], 3661, None, "1 hour, 1 minute, 1 second"),
    (GeneratedUnits(), 3661 + 604800, None, "169 hours, 1 minute"),
    ((Pair("hours", 3600), Pair("minutes", 60)), 7260, 2, "2 hours, 1 minute"),
    (((iter(["days", 86400])), iter(("hours", 3600))), 90000, 2, "1 day, 1 hour"),
    ((("years", 31536000), ("months", 2592000), ("ticks", 1)), 31536000 + 2592000 * 2 + 1, None,
     "1 year, 2 months, 1 tick"),
    ((("hrs", 3600), ("min", 60)), 3660, 2, "1 hr, 1 min"),
    # every trailing "s" goes, and only for a count of one
    ((("glass", 10), ("moss", 1)), 11, 2, "1 gla, 1 mo"),
    ((("glass", 10), ("moss", 1)), 22, 2, "2 glass, 2 moss"),
    ((("s", 1),), 1, 2, "1 "),
    # float lengths give float counts
    ((("minutes", 60.0), ("seconds", 1.0)), 61, 2, "1.0 minute, 1.0 second"),
    # units out of order are simply taken in the table's order
    ((("seconds", 1), ("minutes", 60)), 61, 2, "61 seconds"),
    # a name that is no text is formatted as it is when no singular is made
    (((5, 2),), 4, 2, "2 5"),
    ((), 3661, 2, ""),
    ([], 3661, 2, ""),
    # subclasses walk and unpack through their own iteration
    (Reversed(TABLE), 3661, 2, "3661 seconds"),
    ((Reversed((3600, "hours")), Reversed((60, "minutes"))), 3720, 2, "1 hour, 2 minutes"),
]


@pytest.mark.parametrize("table, seconds, granularity, text", TABLES)
def test_rebound_table(table, seconds, granularity, text):
    quillon.intervals = table
    assert quillon.display_time(seconds, granularity) == text


def test_table_read_at_each_call():
    quillon.intervals = (("hours", 3600),)
    assert quillon.display_time(7322, None) == "2 hours"
    quillon.intervals = (("minutes", 60),)
    assert quillon.display_time(7322, None) == "122 minutes"
    quillon.intervals = TABLE
    assert quillon.display_time(7322, None) == "2 hours, 2 minutes, 2 seconds"


def test_table_from_builtins(monkeypatch):
    del quillon.intervals
    monkeypatch.setattr(builtins, "intervals", (("minutes", 60),), raising=False)
    assert quillon.display_time(3600) == "60 minutes"


def test_generator_table_is_used_up():
    quillon.intervals = (pair for pair in TABLE)
    assert quillon.display_time(3661) == "1 hour, 1 minute"
    assert quillon.display_time(3661) == ""


def test_table_rebound_during_a_call():
    """The walk goes on over the table it started with; the next call reads
    the new binding."""

    class Rebinding(int):
        def __floordiv__(self, other):
            quillon.intervals = (("minutes", 60),)
            return int(self) // other

    assert quillon.display_time(Rebinding(3661), None) == "1 hour, 1 minute, 1 second"
    assert quillon.display_time(3661, None) == "61 minutes"


def changing_list_cases():
    table = [["weeks", 604800], ["days", 86400], ["hours", 3600], ["minutes", 60], ["seconds", 1]]

    def clear(seen):
        table.clear()

    def shrink(seen):
        if len(seen) == 2:
            del table[1:]

    def grow(seen):
        if len(seen) == 5:
            table.append(["halves", Fraction(1, 2)])

    def element(seen):
        # Empties the element that is being used: its items stay held.
        if table:
            table[0].clear()
            table[0] = ["weeks", 604800]

    return table, {"clear": clear, "shrink": shrink, "grow": grow, "element": element}


@pytest.mark.parametrize(
    "change, text",
    [
        ("clear", "2 weeks"),
        ("shrink", "2 weeks, 1 day"),
        ("grow", "2 weeks, 1 day, 1 hour, 1 minute, 1 second, 1 halve"),
        ("element", "2 weeks, 1 day, 1 hour, 1 minute, 1 second"),
    ],
)
def test_list_table_changed_during_the_walk(change, text):
    """A list table that the arithmetic changes is walked as the
    interpreter's list iteration walks it."""
    seconds = 2 * 604800 + 86400 + 3600 + 60 + Fraction(3, 2)
    results = []
    for run, ns in ((quillon.display_time, quillon), (reference.display_time, reference)):
        table, changes = changing_list_cases()
        seen = []

        class Changing(Fraction):
            def __floordiv__(self, other):
                seen.append(other)
                changes[change](seen)
                return Fraction(self) // other

            def __isub__(self, other):
                return Changing(Fraction(self) - other)

        ns.intervals = table
        results.append(run(Changing(seconds), None))
    assert results == [text, text]


# ---------------------------------------------------------------------------
# The number protocol of `seconds`


class Truth:
    """The result of a recorded comparison: its truth test is recorded."""

    def __init__(self, answer, log):
        self.answer = answer
        self.log = log

    def __bool__(self):
        self.log.append(("truth", self.answer))
        return self.answer


class Recorded:
    """A number that records every operation done on it."""

    def __init__(self, number, log):
        self.number = number
        self.log = log

    def __floordiv__(self, other):
        self.log.append(("//", self.number, other))
        return Recorded(self.number // other, self.log)

    def __bool__(self):
        self.log.append(("bool", self.number))
        return bool(self.number)

    def __mul__(self, other):
        self.log.append(("*", self.number, other))
        return Recorded(self.number * other, self.log)

    def __sub__(self, other):
        self.log.append(("-", self.number, other.number))
        return Recorded(self.number - other.number, self.log)

    def __eq__(self, other):
        self.log.append(("==", self.number, other))
        return Truth(self.number == other, self.log)

    __hash__ = None

    def __format__(self, spec):
        self.log.append(("format", self.number, spec))
        return format(self.number, spec)


class Name(str):
    """A unit name whose singular is recorded."""

    log = None

    def rstrip(self, chars=None):
        self.log.append(("rstrip", str(self), chars))
        return str.rstrip(self, chars)


class RecordedIndex:
    def __init__(self, number, log):
        self.number = number
        self.log = log

    def __index__(self):
        self.log.append(("index", self.number))
        return self.number


def recorded_table(log):
    Name.log = log
    return tuple((Name(name), count) for name, count in TABLE)


def test_order_of_operations():
    log = []
    quillon.intervals = recorded_table(log)
    assert quillon.display_time(Recorded(3661, log), RecordedIndex(2, log)) == "1 hour, 1 minute"
    assert log == [
        ("//", 3661, 604800), ("bool", 0),
        ("//", 3661, 86400), ("bool", 0),
        ("//", 3661, 3600), ("bool", 1), ("*", 1, 3600), ("-", 3661, 3600),
        ("==", 1, 1), ("truth", True), ("rstrip", "hours", "s"), ("format", 1, ""),
        ("//", 61, 60), ("bool", 1), ("*", 1, 60), ("-", 61, 60),
        ("==", 1, 1), ("truth", True), ("rstrip", "minutes", "s"), ("format", 1, ""),
        ("//", 1, 1), ("bool", 1), ("*", 1, 1), ("-", 1, 1),
        ("==", 1, 1), ("truth", True), ("rstrip", "seconds", "s"), ("format", 1, ""),
        ("index", 2),
    ]


@pytest.mark.parametrize("seconds", [0, 1, 59, 3661, 2 * 604800 + 86400 + 7, -1, 90.5, Fraction(181, 2)])
@pytest.mark.parametrize("granularity", [2, None, -1])
def test_order_of_operations_as_in_python(seconds, granularity):
    logs = []
    texts = []
    for run, ns in ((quillon.display_time, quillon), (reference.display_time, reference)):
        log = []
        ns.intervals = recorded_table(log)
        texts.append(run(Recorded(seconds, log), granularity))
        logs.append(log)
    assert texts[0] == texts[1]
    assert logs[0] == logs[1]


class InPlace:
    """A number that in-place subtraction changes: it stays one object."""

    def __init__(self, number):
        self.number = number
        self.changes = []

    def __floordiv__(self, other):
        return self.number // other

    def __isub__(self, other):
        self.changes.append(other)
        self.number -= other
        return self

    def __sub__(self, other):
        raise AssertionError("plain subtraction used")


def test_in_place_subtraction_changes_seconds():
    seconds = InPlace(604800 + 2 * 3600 + 5)
    assert quillon.display_time(seconds, None) == "1 week, 2 hours, 5 seconds"
    assert seconds.changes == [604800, 7200, 5]
    assert seconds.number == 0


def test_in_place_subtraction_result_is_rebound():
    """Whatever `-=` returns is the `seconds` of the next unit."""
    floors = []

    class Replacing(int):
        def __floordiv__(self, other):
            floors.append((int(self), other))
            return int(self) // other

        def __isub__(self, other):
            return 61  # a plain int from here on

    assert quillon.display_time(Replacing(3600 * 5), None) == "5 hours, 1 minute, 1 second"
    assert floors == [(18000, 604800), (18000, 86400), (18000, 3600)]


def test_in_place_subtraction_falls_back_to_subtraction():
    used = []

    class NoInPlace(int):
        def __isub__(self, other):
            used.append("isub")
            return NotImplemented

        def __sub__(self, other):
            used.append("sub")
            return int(self) - other

    assert quillon.display_time(NoInPlace(3600 + 60)) == "1 hour, 1 minute"
    assert used == ["isub", "sub"]


def test_seconds_argument_not_changed_for_immutable_numbers():
    seconds = 3661
    assert quillon.display_time(seconds) == "1 hour, 1 minute"
    assert seconds == 3661


def test_count_of_one_compared_as_a_number():
    """A count equal to the integer 1 takes the singular, whatever its
    type."""
    quillon.intervals = (("hours", 3600), ("minutes", 60), ("seconds", 1))
    assert quillon.display_time(Decimal("3600.5"), None) == "1 hour"
    assert quillon.display_time(Fraction(3661), None) == "1 hour, 1 minute, 1 second"
    assert quillon.display_time(3660.0 + 1.5, None) == "1.0 hour, 1.0 minute, 1.0 second"


# ---------------------------------------------------------------------------
# Failures


class Faulty:
    """A number whose operation `fault` raises Boom."""

    def __init__(self, number, fault):
        self.number = number
        self.fault = fault

    def _step(self, step):
        if step == self.fault:
            raise Boom(step)

    def __floordiv__(self, other):
        self._step("//")
        return Faulty(self.number // other, self.fault)

    def __bool__(self):
        self._step("bool")
        return bool(self.number)

    def __mul__(self, other):
        self._step("*")
        return self.number * other

    def __isub__(self, other):
        self._step("-=")
        self.number -= other
        return self

    def __eq__(self, other):
        self._step("==")
        return FaultyTruth(self.number == other, self.fault)

    __hash__ = None

    def __format__(self, spec):
        self._step("format")
        if self.fault == "format result":
            return 1
        return format(self.number, spec)


class FaultyTruth:
    def __init__(self, answer, fault):
        self.answer = answer
        self.fault = fault

    def __bool__(self):
        if self.fault == "truth":
            raise Boom("truth")
        return self.answer


@pytest.mark.parametrize(
    "fault, line",
    [
        ("//", LINE_DIVIDE),
        ("bool", LINE_TEST),
        ("*", LINE_SUBTRACT),
        ("-=", LINE_SUBTRACT),
        ("==", LINE_COMPARE),
        ("truth", LINE_COMPARE),
        ("format", LINE_APPEND),
    ],
)
def test_failing_number_operation(fault, line):
    exc = raises_at(Boom, line, QUALNAME, quillon.display_time, Faulty(61, fault))
    assert exc.args == (fault,)


def test_format_that_returns_no_text():
    expected = interpreter_error("{} {}".format, Faulty(1, "format result"), "x")
    exc = raises_at(TypeError, LINE_APPEND, QUALNAME, quillon.display_time, Faulty(61, "format result"))
    assert (type(exc), str(exc)) == expected


@pytest.mark.parametrize("seconds", ["3600", None, [3600], b"1", object()])
def test_seconds_that_cannot_be_divided(seconds):
    expected = interpreter_error(operator.floordiv, seconds, 604800)
    exc = raises_at(TypeError, LINE_DIVIDE, QUALNAME, quillon.display_time, seconds)
    assert (type(exc), str(exc)) == expected


def test_seconds_that_cannot_be_divided_by_a_later_unit():
    """The error comes at the unit that fails, after the parts before it."""
    quillon.intervals = (("hours", 3600), ("minutes", "60"))
    expected = interpreter_error(operator.floordiv, 61, "60")
    exc = raises_at(TypeError, LINE_DIVIDE, QUALNAME, quillon.display_time, 3661)
    assert (type(exc), str(exc)) == expected


def test_text_element_of_two_characters():
    """A two-character text unpacks into a name and a count of one
    character each; the count then fails the division."""
    quillon.intervals = ("ab",)
    expected = interpreter_error(operator.floordiv, 1, "b")
    exc = raises_at(TypeError, LINE_DIVIDE, QUALNAME, quillon.display_time, 1)
    assert (type(exc), str(exc)) == expected


def test_division_by_zero_unit():
    quillon.intervals = (("never", 0),)
    expected = interpreter_error(operator.floordiv, 5, 0)
    exc = raises_at(ZeroDivisionError, LINE_DIVIDE, QUALNAME, quillon.display_time, 5)
    assert (type(exc), str(exc)) == expected


class NoisyName(str):
    def rstrip(self, chars=None):
        raise Boom("rstrip")


@pytest.mark.parametrize(
    "name",
    [5, None, 2.5],
)
def test_name_without_rstrip(name):
    quillon.intervals = ((name, 1),)
    expected = interpreter_error(getattr, name, "rstrip")
    exc = raises_at(AttributeError, LINE_SINGULAR, QUALNAME, quillon.display_time, 1)
    assert (type(exc), str(exc)) == expected


def test_rstrip_that_raises():
    quillon.intervals = ((NoisyName("hours"), 3600),)
    exc = raises_at(Boom, LINE_SINGULAR, QUALNAME, quillon.display_time, 3600)
    assert exc.args == ("rstrip",)
    # Without a count of one there is no singular to make.
    assert quillon.display_time(7200) == "2 hours"


def test_bytes_name_takes_no_text_argument():
    quillon.intervals = ((b"hours", 3600),)
    expected = interpreter_error(b"hours".rstrip, "s")
    exc = raises_at(TypeError, LINE_SINGULAR, QUALNAME, quillon.display_time, 3600)
    assert (type(exc), str(exc)) == expected


def test_missing_table():
    del quillon.intervals
    exc = raises_at(NameError, LINE_WALK, QUALNAME, quillon.display_time, 1)
    assert str(exc) == "name 'intervals' is not defined"


class RaisingTable:
    def __iter__(self):
        raise Boom("iter")


class BrokenTable:
    """Yields one unit, then fails."""

    def __iter__(self):
        yield ("hours", 3600)
        raise Boom("next")


class RaisingElement:
    def __iter__(self):
        raise TypeError("from __iter__")


class BrokenElement:
    def __iter__(self):
        yield "hours"
        raise Boom("element")


def non_iterable(value):
    return interpreter_error(unpack_two, value)


WALK_FAILURES = [
    # (table, exception type, message)
    (5, TypeError, interpreter_error(iter, 5)[1]),
    (None, TypeError, interpreter_error(iter, None)[1]),
    (RaisingTable(), Boom, "iter"),
    (BrokenTable(), Boom, "next"),
    # elements with too many values
    ((("hours", 3600, 1),), ValueError, "too many values to unpack (expected 2)"),
    ((["hours", 3600, 1, 2],), ValueError, "too many values to unpack (expected 2)"),
    ((iter(("hours", 3600, 1)),), ValueError, "too many values to unpack (expected 2)"),
    ((itertools.count(),), ValueError, "too many values to unpack (expected 2)"),
    (("abc",), ValueError, "too many values to unpack (expected 2)"),
    # elements with too few values
    (((),), ValueError, "need more than 0 values to unpack"),
    (([],), ValueError, "need more than 0 values to unpack"),
    ((("hours",),), ValueError, "need more than 1 value to unpack"),
    ((["hours"],), ValueError, "need more than 1 value to unpack"),
    ((iter([]),), ValueError, "need more than 0 values to unpack"),
    ((iter(["hours"]),), ValueError, "need more than 1 value to unpack"),
    (("",), ValueError, "need more than 0 values to unpack"),
    (("h",), ValueError, "need more than 1 value to unpack"),
    ((Reversed(("hours",)),), ValueError, "need more than 1 value to unpack"),
    # elements that cannot be iterated, or whose iteration fails
    ((5,), TypeError, non_iterable(5)[1]),
    ((None,), TypeError, non_iterable(None)[1]),
    ((3.5,), TypeError, non_iterable(3.5)[1]),
    ((RaisingElement(),), TypeError, "from __iter__"),
    ((BrokenElement(),), Boom, "element"),
    # a bad element after good ones
    ((("hours", 3600), ("minutes",)), ValueError, "need more than 1 value to unpack"),
]


@pytest.mark.parametrize("table, exc_type, message", WALK_FAILURES)
def test_walk_failures(table, exc_type, message):
    quillon.intervals = table
    exc = raises_at(exc_type, LINE_WALK, QUALNAME, quillon.display_time, 3661)
    assert str(exc) == message


def test_non_iterable_message_is_the_interpreters():
    assert non_iterable(5) == (TypeError, "cannot unpack non-iterable int object")


def test_too_many_values_stops_at_the_third():
    values = itertools.count()
    quillon.intervals = (values,)
    raises_at(ValueError, LINE_WALK, QUALNAME, quillon.display_time, 1)
    assert next(values) == 3


def test_walk_failure_comes_before_division():
    """The element is unpacked before `seconds` is touched."""
    quillon.intervals = (("hours",),)
    raises_at(ValueError, LINE_WALK, QUALNAME, quillon.display_time, None)


class BadIndex:
    def __index__(self):
        raise Boom("index")


class FloatIndex:
    def __index__(self):
        return 2.0


GRANULARITY_FAILURES = [
    (2.0, TypeError, None),
    ("2", TypeError, None),
    (b"2", TypeError, None),
    ([2], TypeError, None),
    (FloatIndex(), TypeError, None),
    (BadIndex(), Boom, "index"),
    (sys.maxsize + 1, OverflowError, "Python int too large to convert to C ssize_t"),
    (-sys.maxsize - 2, OverflowError, "Python int too large to convert to C ssize_t"),
    (2 ** 200, OverflowError, "Python int too large to convert to C ssize_t"),
    (Index(sys.maxsize + 1), OverflowError, "Python int too large to convert to C ssize_t"),
]


@pytest.mark.parametrize("granularity, exc_type, message", GRANULARITY_FAILURES)
def test_granularity_failures(granularity, exc_type, message):
    if message is None:
        assert interpreter_error(operator.index, granularity)[0] is exc_type
        message = interpreter_error(operator.index, granularity)[1]
    exc = raises_at(exc_type, LINE_JOIN, QUALNAME, quillon.display_time, 3661, granularity)
    assert str(exc) == message


def test_granularity_converted_after_every_part():
    log = []
    quillon.intervals = recorded_table(log)
    raises_at(TypeError, LINE_JOIN, QUALNAME, quillon.display_time, Recorded(61, log), 2.0)
    assert [entry for entry in log if entry[0] == "//"] == [
        ("//", 61, 604800), ("//", 61, 86400), ("//", 61, 3600), ("//", 61, 60), ("//", 1, 1),
    ]


def test_seconds_failure_comes_before_granularity():
    raises_at(TypeError, LINE_DIVIDE, QUALNAME, quillon.display_time, None, 2.0)


def test_entry_sits_between_caller_and_failing_operation():
    with pytest.raises(Boom) as info:
        quillon.display_time(Faulty(61, "*"))
    frames = [(frame.name, frame.lineno) for frame in traceback.extract_tb(info.value.__traceback__)]
    assert [name for name, _ in frames] == [
        "test_entry_sits_between_caller_and_failing_operation", QUALNAME, "__mul__", "_step",
    ]
    assert frames[1] == (QUALNAME, LINE_SUBTRACT)


# ---------------------------------------------------------------------------
# References


class Count(int):
    pass


def test_references_released():
    """Every object that the body holds is released again, on success and
    on each failure path."""
    names = [Name(name) for name, _ in TABLE]
    counts = [Count(count) for _, count in TABLE]
    table = tuple(zip(names, counts))
    Name.log = []
    seconds = Count(604800 + 86400 + 3600 + 60 + 1)
    granularity = Index(3)
    watched = names + counts + [table, seconds, granularity]
    quillon.intervals = table
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        assert quillon.display_time(seconds, granularity) == "1 week, 1 day, 1 hour"
        with pytest.raises(TypeError):
            quillon.display_time(seconds, 2.0)
    lists = [list(pair) for pair in table]
    quillon.intervals = lists
    for _ in range(20):
        assert quillon.display_time(seconds, None) == "1 week, 1 day, 1 hour, 1 minute, 1 second"
    quillon.intervals = (iter(table),)
    with pytest.raises(ValueError):
        quillon.display_time(seconds)
    quillon.intervals = table
    del lists
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_references_released_on_number_failures():
    for fault in ("//", "bool", "*", "-=", "==", "truth", "format"):
        seconds = Faulty(61, fault)
        before = sys.getrefcount(seconds)
        for _ in range(10):
            seconds.number = 61  # in-place subtraction changed it
            with pytest.raises(Boom):
                quillon.display_time(seconds)
        assert sys.getrefcount(seconds) == before
