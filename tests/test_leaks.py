"""Leaks: thousands of calls of each function, down every way of binding
its arguments, on good input and down each failure path, leave the
interpreter's allocated blocks, the reference counts of what each call is
handed and the process's open file descriptors where they were, and the
resident size stops growing.

A leak grows with the number of calls; what fills once (method caches,
the traceback code objects, the caches of the outside packages) does not.
So every count follows a warm-up, which goes on in rounds until a round
leaves at most a few blocks behind (a leak never settles, so it still shows
in what follows), and then measures SHORT calls against 4 * SHORT calls:
the longer run may leave at most a few more blocks than the shorter (less
than one block in PER_CALL calls) and a few blocks in all.  A burst (a
cache filled late, now and then) spoils one measurement, not the next, so
each pair is taken again, up to ATTEMPTS times, and the fewest blocks
that each length left are compared; a leak of one block on every call, or
on one call in a dozen, leaves its share in every measurement.  Before each
reading the interpreter's type attribute cache is emptied, as it keeps a
reference to each attribute name it caches (names made at run time stay
alive there, by the hundred, until their slot is taken), and a full
collection runs.

The reference counts need no warm-up beyond a few calls: the argument tuple,
each argument, each keyword and its value, and the defaults a call takes
hold exactly as many references after REFERENCE_CALLS calls as before.

Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
blocks and the resident size follows the sanitizer's own allocator: the
calls still run, fewer of them, and LeakSanitizer does the counting at the
end of the process."""

import errno
import gc
import importlib
import itertools
import os
import sys

import pytest

import calls as table
import quillon
import signed_records as records
from conftest import Changer, clear_type_cache, key_directory, open_descriptors, planted

SHORT = 250          # calls of the shorter measurement; the longer makes 4 times as many
ATTEMPTS = 4         # measurements of each length at most
PER_CALL = 50        # the longer measurement may leave one block more per PER_CALL calls more
SLACK = 32           # blocks the longer measurement may leave in all
WARM_UP = 250        # calls per round of warm-up
WARM_UP_ROUNDS = 8   # rounds of warm-up at most
SETTLED = 16         # blocks a round of warm-up may leave for the count to begin
REFERENCE_CALLS = 120  # calls between the readings of the reference counts
RSS_ROUNDS = 6       # rounds of every case for the resident size
RSS_ROUND_CALLS = 100  # calls of each case per round
RSS_SLACK = 512 * 1024  # bytes the resident size may still grow after round 2

BLOCKS_COUNTED = sys.getallocatedblocks() > 0
if not BLOCKS_COUNTED:
    SHORT, ATTEMPTS, WARM_UP, WARM_UP_ROUNDS, RSS_ROUND_CALLS = 10, 1, 5, 1, 5

needs_statm = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size in /proc")


CASES = table.make_calls(key_directory("leaks"))


def allocated_blocks():
    clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(autouse=True)
def frozen_heap():
    """Everything alive before the test is moved out of the collector's
    sight, so that the collections before each reading stay quick."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def repeat(call, times):
    for _ in range(times):
        call.run()


def left_by(run, times):
    """The blocks that `run(times)` leaves allocated."""
    before = allocated_blocks()
    run(times)
    return allocated_blocks() - before


def check_growth(run, what):
    """Warms `run` up, then measures SHORT calls against 4 * SHORT calls
    (`run(times)` makes `times` calls) until the fewest blocks that each
    length left show no leak, or the attempts run out."""
    for _ in range(WARM_UP_ROUNDS):
        if left_by(run, WARM_UP) <= SETTLED:
            break
    shorter, longer = [], []
    for _ in range(ATTEMPTS):
        shorter.append(left_by(run, SHORT))
        longer.append(left_by(run, 4 * SHORT))
        if min(longer) <= SLACK and (min(longer) - min(shorter)) * PER_CALL <= 3 * SHORT:
            return
    pytest.fail("%d %s leave %d blocks, and %d leave %d (at fewest): by measurement, %r and %r" % (
        SHORT, what, min(shorter), 4 * SHORT, min(longer), shorter, longer), pytrace=False)


@pytest.mark.skipif(not BLOCKS_COUNTED, reason="counts allocated blocks")
@pytest.mark.parametrize("every, bursts, leaks", [
    (None, (), False),
    (None, (0, 1, 3), False),  # a cache filled late, in both lengths and again
    (1, (), True),
    (12, (), True),
    (12, (0,), True),          # a burst in the shorter measurement hides no leak
], ids=["nothing kept", "bursts", "a block on every call", "a block on one call in a dozen",
        "a block on one call in a dozen and a burst"])
def test_the_count_tells_a_leak_from_bursts(every, bursts, leaks):
    """A stand-in for a call, which keeps an object alive on one call in
    `every`, and a hundred at once in the middle of each measurement in
    `bursts` (0 the first shorter one, 1 the first longer one, ...)."""
    kept = []
    # The warm-up settles in one round unless the stand-in leaks.
    start = WARM_UP * (WARM_UP_ROUNDS if leaks else 1)
    lengths = itertools.cycle([SHORT, 4 * SHORT])
    starts = list(itertools.accumulate([start] + [next(lengths) for _ in range(2 * ATTEMPTS)]))
    burst_at = {starts[m] + (starts[m + 1] - starts[m]) // 2 for m in bursts}
    made = itertools.count()

    def run(times):
        for _ in range(times):
            number = next(made)
            if every is not None and number % every == 0:
                kept.append(object())
            if number in burst_at:
                kept.extend(object() for _ in range(100))

    if leaks:
        with pytest.raises(pytest.fail.Exception):
            check_growth(run, "calls")
    else:
        check_growth(run, "calls")
    assert next(made) > max(burst_at, default=0)


def reference_counts(call):
    gc.collect()
    return {name: sys.getrefcount(value) for name, value in call.handed()}


@pytest.mark.parametrize("call", CASES, ids=repr)
def test_calls_leave_the_reference_counts_of_what_they_are_handed_as_they_were(call):
    if call.setup is not None:
        call.setup(vars(quillon))
    repeat(call, 3)
    before = reference_counts(call)
    repeat(call, REFERENCE_CALLS)
    after = reference_counts(call)
    assert {name: after[name] - count for name, count in before.items() if after[name] != count} == {}


@pytest.mark.parametrize("call", CASES, ids=repr)
def test_calls_leave_blocks_and_descriptors_as_they_were(call):
    if call.setup is not None:
        call.setup(vars(quillon))
    fds = open_descriptors()
    check_growth(lambda times: repeat(call, times), "calls")
    assert open_descriptors() == fds


def grown_between_open_and_read(directory):
    """A call whose key file grows past the cap of the native read between
    its open and `f.read()`: the rest is read through the interpreter's own
    read."""
    signer = records.Signer(os.path.join(directory, "grown.pem"))
    pem = signer.public_pem()
    record = signer.record(1)

    def grow():
        with open(signer.path, "wb") as f:
            f.write(b"\n" * (80 * 1024) + pem)

    changer = Changer("load_pem_public_key", grow)

    def call():
        with open(signer.path, "wb") as f:
            f.write(pem)
        with planted(vars(quillon), "load_pem_public_key", changer):
            changer.armed = True
            assert quillon.rest_decrypt(signer.path, record) == 1
        assert changer.changes > 0 and not changer.armed
    return call


class ClosingRecord:
    """A record that closes the key file's descriptor behind the file's back
    when its signature is read, so that leaving the block fails to close."""

    def __init__(self, record, path):
        self.record, self.path = record, os.path.realpath(path)

    def __getitem__(self, key):
        if key == "signature":
            for name in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink("/proc/self/fd/" + name) == self.path:
                        os.close(int(name))
                except OSError:  # the listing's own descriptor, closed since
                    pass
        return self.record[key]


def closed_by_the_host(directory, record):
    signer = records.Signer(os.path.join(directory, "closed.pem"))
    rest_data = ClosingRecord(record(signer), signer.path)

    def call():
        with pytest.raises(OSError) as info:
            quillon.rest_decrypt(signer.path, rest_data)
        assert info.value.errno == errno.EBADF
    return call


SPECIAL_CALLS = {
    "a key file grown past the cap after its open": grown_between_open_and_read,
    "a good record, the key file's descriptor closed by the host": (
        lambda d: closed_by_the_host(d, lambda s: s.record(1))),
    "no data, the key file's descriptor closed by the host": (
        lambda d: closed_by_the_host(d, lambda s: {"signature": s.record(1)["signature"]})),
}


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="finds the key file's descriptor in /proc")
@pytest.mark.parametrize("make", SPECIAL_CALLS.values(), ids=SPECIAL_CALLS.keys())
def test_the_key_file_read_past_the_cap_or_closed_first_leaves_nothing_behind(tmp_path, make):
    call = make(str(tmp_path))
    fds = open_descriptors()
    check_growth(lambda times: [call() for _ in range(times)], "calls")
    assert open_descriptors() == fds


def test_each_case_ends_as_stated():
    """The table itself: each case returns or raises what it says, once."""
    for call in CASES:
        saved = dict(vars(quillon))
        if call.setup is not None:
            call.setup(vars(quillon))
        try:
            call.run()
        finally:
            vars(quillon).clear()
            vars(quillon).update(saved)


def reimport():
    del sys.modules["quillon"]
    assert importlib.import_module("quillon") is quillon


def test_importing_again_leaves_blocks_as_they_were():
    """Each import after removal from the module table hands out the loaded
    module again; the interpreter's state marker of the previous import is
    released, not lost."""
    check_growth(lambda times: [reimport() for _ in range(times)], "imports")


@needs_statm
@pytest.mark.skipif(not BLOCKS_COUNTED, reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_resident_size_stops_growing():
    """Rounds of every call that leaves the namespace alone: after the second
    round the resident size grows by less than the slack."""
    steady = [call for call in CASES if call.setup is None]
    sizes = []
    for _ in range(RSS_ROUNDS):
        for call in steady:
            repeat(call, RSS_ROUND_CALLS)
        gc.collect()
        sizes.append(resident_bytes())
    assert max(sizes[2:]) - sizes[1] <= RSS_SLACK, sizes
