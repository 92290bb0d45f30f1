"""display_time on ints of every size: the count of weeks read from the
int's own digits, whatever its length, and written in decimal through limbs
of 10**19 put together by halves; the interpreter's limit on an int's text,
and (from 3.12) the Python code that writes the text of very large ints, as
the route meets them.  Native, route and peer agree everywhere
(`three_ways`)."""

import os
import random
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

import quillon
import reference
from conftest import raises_at
from test_duration import LINE_APPEND, QUALNAME, three_ways

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WEEK = 604800
GRANULARITIES = [1, 2, 3, 5, None, 0, -1, -4, -6]
LIMITED = hasattr(sys, "set_int_max_str_digits")
limited = pytest.mark.skipif(not LIMITED, reason="no limit on an int's digits")


@pytest.fixture
def digit_limit():
    before = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(before)


def edges(value):
    return [value - 1, value, value + 1]


# Magnitudes at the edges of what the native path cuts them into: 64-bit
# words (and the two-word and many-word counts), the interpreter's 30-bit
# digits, limbs of 10**19, the short counts kept on the stack (40 words)
# and the halves joined by powers of 2**64 above (from a table to 128
# words, squared past it), each as seconds and as whole weeks (no
# remainder), and below zero.
MAGNITUDES = sorted(set(
    [v for b in (64, 128, 192, 2048, 2112, 4096) for v in edges(2 ** b)]
    + [v for k in range(2, 80) for v in edges(2 ** (30 * k))]
    + [v for k in (1, 2, 3, 4, 32, 33, 34, 64, 65, 200) for v in edges(10 ** (19 * k))]
    + [v for w in (31, 32, 33, 39, 40, 41, 63, 64, 65, 96, 97, 112, 113, 128, 129, 130, 200, 257)
       for v in edges(2 ** (64 * w))]
    + [WEEK * v for v in (2 ** 64, 2 ** 64 - 1, 10 ** 19, 10 ** 38 - 1, 2 ** 2048, 10 ** 700)]
))


@pytest.mark.parametrize("granularity", GRANULARITIES)
def test_counts_at_every_edge(no_digit_limit, granularity):
    for magnitude in MAGNITUDES:
        for seconds in (magnitude, -magnitude, magnitude + WEEK - 1, -magnitude - 1):
            three_ways(seconds, granularity)


@pytest.mark.parametrize("seconds, text", [
    (2 ** 64 - 1, "30500568904943 weeks, 7 hours, 15 seconds"),
    (WEEK * 10 ** 700, "1" + "0" * 700 + " weeks"),
    (-WEEK * 10 ** 700 - 1, "-1" + "0" * 699 + "1 weeks, 6 days, 23 hours, 59 minutes, 59 seconds"),
    (WEEK * (10 ** 20000 - 1) + 86400 + 1, "9" * 20000 + " weeks, 1 day, 1 second"),
], ids=["2**64-1", "10**700-weeks", "minus-10**700-weeks-less-1", "20000-nines-weeks"])
def test_texts_of_long_counts(no_digit_limit, seconds, text):
    assert three_ways(seconds, None) == (text, None)


@settings(max_examples=200, deadline=None)
@given(st.integers(min_value=65, max_value=70000).flatmap(
           lambda bits: st.integers(min_value=2 ** (bits - 1), max_value=2 ** bits - 1)),
       st.booleans(), st.sampled_from(GRANULARITIES))
def test_huge_counts_as_the_peer_gives(bits_value, negative, granularity):
    if LIMITED:
        before = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)
    try:
        three_ways(-bits_value if negative else bits_value, granularity)
    finally:
        if LIMITED:
            sys.set_int_max_str_digits(before)


def test_random_counts_of_every_word_length(no_digit_limit):
    rng = random.Random(20270104)
    for words in range(2, 300):
        for seconds in (rng.getrandbits(64 * words), -rng.getrandbits(64 * words), 2 ** (64 * words) - 1):
            assert quillon.display_time(seconds, None) == reference.display_time(seconds, None)


# The limit on an int's text (3.11 on, and the releases of 3.7 to 3.10 that
# took it in): binding past 640 digits, on the count of weeks even where
# granularity would not show it.  From 3.12 the interpreter checks only a
# bound that it finds from the count's digits of its own where the count
# has more than 1000 of them (its Python code then writes the text): the
# module gives what the peer gives on both sides of each.

def limit_cases():
    cases = [(640, 10 ** 639), (640, 10 ** 640), (641, 10 ** 640), (4300, 10 ** 4299), (4300, 10 ** 4300),
             (4300, -10 ** 4299 - 1), (4300, 10 ** 5000), (40000, 10 ** 39999), (40000, 10 ** 40000),
             (40000, 10 ** 40100), (40000, 10 ** 40200), (40000, -10 ** 40100)]
    return [pytest.param(limit, weeks * WEEK + extra, id="limit-%d-weeks-%s2**%d%s" % (
                limit, "minus-" if weeks < 0 else "", abs(weeks).bit_length(), "+1" if extra else ""))
            for limit, weeks in cases for extra in (0, 1)]


@limited
@pytest.mark.parametrize("limit, seconds", limit_cases())
@pytest.mark.parametrize("granularity", [None, 1, 0])
def test_limit_as_the_peer_meets_it(digit_limit, limit, seconds, granularity):
    digit_limit(limit)
    text, error = three_ways(seconds, granularity)
    try:
        reference.display_time(seconds, granularity)
    except ValueError:
        raises_at(ValueError, LINE_APPEND, QUALNAME, quillon.display_time, seconds, granularity)
    else:
        assert error is None


@limited
@pytest.mark.parametrize("replacement", ["lambda: 0", "None", "delete"])
def test_limit_read_from_the_interpreter_not_a_rebound_name(digit_limit, monkeypatch, replacement):
    """A host that rebinds or removes sys.get_int_max_str_digits changes
    nothing: the count past the limit still raises, the one within it is
    still written."""
    digit_limit(4300)
    if replacement == "delete":
        monkeypatch.delattr(sys, "get_int_max_str_digits")
    else:
        monkeypatch.setattr(sys, "get_int_max_str_digits", eval(replacement))
    raises_at(ValueError, LINE_APPEND, QUALNAME, quillon.display_time, 10 ** 5000, 1)
    assert quillon.display_time(WEEK * 10 ** 2000, None) == "1" + "0" * 2000 + " weeks"


def run_child(source):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


@limited
@pytest.mark.parametrize("replacement", ["lambda: 0", "None", "delete"])
def test_limit_not_read_through_a_name_bound_before_the_import(replacement):
    """What a host binds to sys.get_int_max_str_digits before the module
    is imported is not taken for the interpreter's reader of the limit: a
    count past the limit still raises where the route does, one within it
    is still written, and the genuine reader bound again later changes
    nothing."""
    out = run_child("""
        import sys
        sys.set_int_max_str_digits(4300)
        real = sys.get_int_max_str_digits
        if %r == "delete":
            del sys.get_int_max_str_digits
        else:
            sys.get_int_max_str_digits = %s
        import quillon
        try:
            "{}".format(10 ** 5000 // 604800)
        except ValueError as error:
            expected = str(error)
        for rebound in (False, True):
            if rebound:
                sys.get_int_max_str_digits = real
            try:
                quillon.display_time(10 ** 5000, 1)
            except ValueError as error:
                print(str(error) == expected, error.__traceback__.tb_next.tb_lineno)
            print(quillon.display_time(604800 * 10 ** 2000, None) == "1" + "0" * 2000 + " weeks")
    """ % (replacement, replacement if replacement != "delete" else "None"))
    assert out == ["True", str(LINE_APPEND), "True"] * 2


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter writes every int's text itself")
def test_first_very_long_count_imports_what_the_interpreter_imports():
    """From 3.12 the interpreter writes the text of an int of more than
    1000 of its digits with `_pylong`, which it imports then: the module's
    first such count does the same, and a shorter one imports nothing."""
    out = run_child("""
        import sys
        sys.set_int_max_str_digits(0)
        import quillon
        quillon.display_time(604800 * 2 ** 29990, 1)
        print("_pylong" in sys.modules)
        text = quillon.display_time(604800 * 2 ** 30010, 1)
        print("_pylong" in sys.modules, text == "%d weeks" % 2 ** 30010)
    """)
    assert out == ["False", "True", "True"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter writes every int's text itself")
def test_rebound_text_writer_is_followed(no_digit_limit, monkeypatch):
    import _pylong

    monkeypatch.setattr(_pylong, "int_to_decimal_string", lambda n: "many")
    assert quillon.display_time(WEEK * 2 ** 30010, 1) == "many weeks"
    assert three_ways(WEEK * 2 ** 30010 + 1, None) == ("many weeks, 1 second", None)
    # a count the interpreter writes itself is not concerned
    assert quillon.display_time(WEEK * 2 ** 29990, 1) == "%d weeks" % 2 ** 29990


def test_bool_and_int_subclasses_keep_their_ways(no_digit_limit):
    class Seconds(int):
        pass

    for seconds in (Seconds(10 ** 5000 + 7), Seconds(-2 ** 70), True):
        three_ways(seconds, None)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the interpreter writes every int's text itself")
def test_long_counts_written_by_the_interpreters_python_code(no_digit_limit):
    """From 3.12 a count of more than 1000 digits of the interpreter's is
    written by the interpreter's own Python code, on the route: a profile
    hook sees that code run for it, as for the peer, and not for a count
    one digit shorter."""
    import _pylong  # noqa: F401 - imported, as after the first such text

    def writer_runs(seconds):
        seen = []

        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "int_to_decimal_string":
                seen.append(frame.f_code.co_name)

        sys.setprofile(hook)
        try:
            text = quillon.display_time(seconds, 1)
        finally:
            sys.setprofile(None)
        return text, bool(seen)

    for weeks, written in ((2 ** (30 * 1000 - 1), False), (2 ** (30 * 1000), True)):
        text, seen = writer_runs(weeks * WEEK)
        assert (text, seen) == ("%d weeks" % weeks, written)
