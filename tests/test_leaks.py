"""Leaks: thousands of calls of each function, on good input and down each
failure path, leave the interpreter's allocated blocks and the process's
open file descriptors where they were, and the resident size stops growing.

Every count follows a warm-up, so that what fills once (method and type
caches, the traceback code objects, the caches of the outside packages) is
full before counting starts, and a full collection comes before each
reading.  The warm-up goes on in rounds until a round leaves at most a few
blocks behind, for at most a few rounds: a leak never settles, so it still
shows in the count that follows.  The count itself is taken in rounds; the
one round that grew most is set aside, because the outside packages fill
their caches in bursts now and then (their pure-Python peer shows the same
bursts), and the others must stay within the slack.  A leak on every call,
or on one call in a dozen, shows in every round.

Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
blocks and the resident size follows the sanitizer's own allocator: the
calls still run, fewer of them, and LeakSanitizer does the counting at the
end of the process."""

import atexit
import errno
import gc
import importlib
import os
import shutil
import sys
import tempfile

import pytest

import calls as table
import quillon
import signed_records as records
from conftest import Changer, planted

COUNT_ROUNDS = 4     # rounds of the count
ROUND_OF_COUNT = 500  # calls per round of the count
WARM_UP = 250        # calls per round of warm-up
WARM_UP_ROUNDS = 8   # rounds of warm-up at most
SETTLED = 16         # blocks a round of warm-up may leave for the count to begin
BLOCK_SLACK = 96     # blocks the count may leave behind, its largest round set aside
IMPORT_SLACK = 200   # the same for imports, which also fill the import system's caches
RSS_ROUNDS = 6       # rounds of every case for the resident size
RSS_ROUND_CALLS = 100  # calls of each case per round
RSS_SLACK = 512 * 1024  # bytes the resident size may still grow after round 2

BLOCKS_COUNTED = sys.getallocatedblocks() > 0
if not BLOCKS_COUNTED:
    ROUND_OF_COUNT, WARM_UP, WARM_UP_ROUNDS, RSS_ROUND_CALLS = 12, 5, 1, 5

needs_statm = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size in /proc")


def key_directory():
    """A directory for the key files of the table, removed at exit."""
    directory = tempfile.mkdtemp(prefix="quillon-leaks-")
    atexit.register(shutil.rmtree, directory, True)
    return directory


CASES = table.make_calls(key_directory())


def open_descriptors():
    """The number of open descriptors, where /proc lists them (else 0)."""
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 0


def allocated_blocks():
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


def count_after_warm_up(run):
    """Runs `run(WARM_UP)` until a round leaves at most SETTLED allocated
    blocks behind (or the rounds run out), then the count: COUNT_ROUNDS
    rounds of `run(ROUND_OF_COUNT)`.  Returns the blocks that each round of
    the count left behind."""
    blocks = allocated_blocks()
    for _ in range(WARM_UP_ROUNDS):
        run(WARM_UP)
        now = allocated_blocks()
        settled = now - blocks <= SETTLED
        blocks = now
        if settled:
            break
    rounds = []
    for _ in range(COUNT_ROUNDS):
        run(ROUND_OF_COUNT)
        now = allocated_blocks()
        rounds.append(now - blocks)
        blocks = now
    return rounds


def check_count(rounds, what, slack=BLOCK_SLACK):
    if BLOCKS_COUNTED:
        kept = sorted(rounds)[:-1]
        assert sum(kept) <= slack, "%d blocks more after %d %s, by round: %r" % (
            sum(kept), ROUND_OF_COUNT * len(kept), what, rounds)


@pytest.mark.parametrize("call", CASES, ids=repr)
def test_calls_leave_blocks_and_descriptors_as_they_were(call):
    if call.setup is not None:
        call.setup(vars(quillon))
    fds = open_descriptors()
    rounds = count_after_warm_up(lambda times: repeat(call, times))
    assert open_descriptors() == fds
    check_count(rounds, "calls")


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
    rounds = count_after_warm_up(lambda times: [call() for _ in range(times)])
    assert open_descriptors() == fds
    check_count(rounds, "calls")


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
    rounds = count_after_warm_up(lambda times: [reimport() for _ in range(times)])
    check_count(rounds, "imports", IMPORT_SLACK)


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
