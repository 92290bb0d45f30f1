"""Threads: several threads call all six functions at once, good and bad
inputs mixed, while the interpreter switches threads as often as it can and
calls give the lock away in their middle: `rest_decrypt` reads its key file,
and some inputs have Python methods that sleep.  Every result, and every
exception with its type, message and the module's traceback entries, equals
what the same call gives on one thread; no descriptor is left open."""

import json
import random
import sys
import threading
import time

import pytest

import calls as table
import quillon
from conftest import entries, key_directory, open_descriptors

THREADS = 6
ROUNDS = 6  # times each thread makes every call, in an order of its own


def pause():
    """Gives the interpreter lock away."""
    time.sleep(0)


class SleepySeconds:
    """A number of seconds whose division and subtraction give the lock away."""

    def __init__(self, number):
        self.number = number

    def __floordiv__(self, count):
        pause()
        return self.number // count

    def __isub__(self, other):
        pause()
        return SleepySeconds(self.number - other)


class SleepyRecord:
    """A signed record whose reads give the lock away."""

    def __init__(self, record):
        self.record = record

    def __getitem__(self, key):
        pause()
        return self.record[key]


class SleepyMapping(dict):
    """A mapping that JSON writes through `items`, which gives the lock away."""

    def items(self):
        pause()
        return list(dict.items(self))


class SleepyKey(bytes):
    """A key whose length gives the lock away."""

    def __len__(self):
        pause()
        return bytes.__len__(self)


def thread_calls():
    """The calls of the table that leave the namespace alone, and calls that
    give the lock away in their middle."""
    calls = [call for call in table.make_calls(key_directory("threads")) if call.setup is None]
    by_name = {call.ident: call for call in calls}
    record = by_name["rest_decrypt"].args[1]
    path = by_name["rest_decrypt"].args[0]
    bad = by_name["rest_decrypt bad signature"].args[1]
    Call = table.Call
    return calls + [
        Call("display_time sleepy", "display_time", [SleepySeconds(2 * 604800 + 3661)], {"granularity": 4}),
        Call("display_time sleepy text", "display_time", [SleepySeconds("x")], raises=TypeError),
        Call("rest_decrypt sleepy", "rest_decrypt", [path, SleepyRecord(record)]),
        Call("rest_decrypt sleepy bad signature", "rest_decrypt", [path, SleepyRecord(bad)]),
        Call("rest_decrypt sleepy no data", "rest_decrypt", [path, SleepyRecord({"signature": record["signature"]})],
             raises=KeyError),
        Call("encode_signature sleepy", "encode_signature", [SleepyMapping(table.TOKEN)]),
        Call("encode_signature sleepy set", "encode_signature", [SleepyMapping(a={1})], raises=TypeError),
        Call("gen_auth_token sleepy", "gen_auth_token", [SleepyMapping(table.TOKEN), SleepyKey(table.KEY), table.IV]),
        Call("gen_auth_token sleepy short key", "gen_auth_token", [table.TOKEN, SleepyKey(b"k" * 5), table.IV],
             raises=ValueError),
        Call("decrypt_auth_token sleepy", "decrypt_auth_token",
             [by_name["decrypt_auth_token"].args[0], SleepyKey(table.KEY), table.IV]),
    ]


CALLS = thread_calls()


def outcome(call):
    """What a call ends in: its value, or its exception's type, message and
    the module's traceback entries."""
    try:
        value = call.invoke()
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return ("raised", type(exc), str(exc), entries(exc))
    return ("value", value)


@pytest.fixture
def fast_switching():
    """The interpreter switches threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run_threads(work, count):
    """Runs `work(index)` on `count` threads started together; returns what
    escaped from them."""
    start = threading.Barrier(count)
    escaped = []

    def body(index):
        try:
            start.wait()
            work(index)
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            escaped.append((index, exc))

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return escaped


def check_all_calls(expected, mismatches):
    def work(index):
        order = list(range(len(CALLS)))
        rng = random.Random(index)
        for _ in range(ROUNDS):
            rng.shuffle(order)
            for i in order:
                got = outcome(CALLS[i])
                if got != expected[i]:
                    mismatches.append((CALLS[i].ident, got, expected[i]))
    return work


def test_one_thread_outcomes_are_the_stated_ones():
    for call in CALLS:
        result = outcome(call)
        if call.raises is None:
            assert result[0] == "value", (call, result)
        else:
            assert result[0] == "raised" and issubclass(result[1], call.raises), (call, result)


def test_threads_give_the_one_thread_outcomes(fast_switching):
    expected = [outcome(call) for call in CALLS]
    fds = open_descriptors()
    mismatches = []
    assert run_threads(check_all_calls(expected, mismatches), THREADS) == []
    assert mismatches == []
    assert open_descriptors() == fds


def test_threads_while_the_namespace_is_rebound(fast_switching):
    """One more thread keeps rebinding module names to objects that mean the
    same (an equal copy of the unit table, the same modules again), so the
    lookups and the checks of the native paths see the namespace change
    under the calls."""
    expected = [outcome(call) for call in CALLS]
    table_copy = tuple(tuple(pair) for pair in quillon.intervals)
    original = quillon.intervals
    ns = vars(quillon)
    same = {name: ns[name] for name in ("json", "base64", "hashes", "_backend", "Cipher", "algorithms", "modes")}
    done = threading.Event()
    mismatches = []
    callers = check_all_calls(expected, mismatches)

    def work(index):
        if index < THREADS:
            try:
                callers(index)
            finally:
                if index == 0:
                    done.set()
            return
        turn = 0
        while not done.is_set():
            ns["intervals"] = table_copy if turn % 2 else original
            for name, value in same.items():
                ns[name] = value
            turn += 1
            pause()

    assert run_threads(work, THREADS + 1) == []
    assert mismatches == []
    assert quillon.json is json
