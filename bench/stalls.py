"""How long `rest_decrypt` keeps other threads waiting while it reads its
key file, beside its plain-Python peer (tests/reference.py).

    python bench/stalls.py [--rounds N] [--calls N]

A ticker thread sleeps 1 ms in a loop and notes the time between the
starts of two sleeps; the main thread meanwhile calls `rest_decrypt` on one
key file after another.  A gap longer than the sleep is the time the
ticker waited for the interpreter's lock.  Module and peer take turns over
the rounds, on the same files: two files of /proc whose size says 0 (read
by `open` on both sides), a real key file, and a key file filled up to the
native read's cap of 64 KiB.  Files that hold no key end in the loader's
`ValueError`, on both sides alike.  The table gives, for each, the longest
and the median gap in milliseconds.
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import threading
import time

# The peer is the one the differential tests hold the module against.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import quillon  # noqa: E402
import quillon_peer  # noqa: E402
import reference  # noqa: E402

TICK = 0.001  # the ticker's sleep, in seconds


class Ticker(threading.Thread):
    """Sleeps TICK in a loop until stopped, noting each gap between the
    starts of two sleeps."""

    def __init__(self):
        super().__init__(daemon=True)
        self.gaps = []
        self.stopped = threading.Event()
        self.started_ticking = threading.Event()

    def run(self):
        last = time.perf_counter()
        self.started_ticking.set()
        while not self.stopped.is_set():
            time.sleep(TICK)
            now = time.perf_counter()
            self.gaps.append(now - last)
            last = now


def key_files(folder, private_key):
    """(label, path) of each file the calls read."""
    pem = quillon_peer.public_pem(private_key)
    key_file = os.path.join(folder, "public.pem")
    with open(key_file, "wb") as f:
        f.write(pem)
    at_the_cap = os.path.join(folder, "at-the-cap.pem")
    with open(at_the_cap, "wb") as f:
        f.write(b"\n" * (64 * 1024 - len(pem)) + pem)
    files = [(path, path) for path in ("/proc/kallsyms", "/proc/self/maps") if os.access(path, os.R_OK)]
    files += [("P-256 key file, %d B" % len(pem), key_file), ("key file filled to 64 KiB", at_the_cap)]
    return files


def calls(function, path, record, count):
    for _ in range(count):
        try:
            function(path, record)
        except ValueError:  # no key in the file
            pass


def gaps_while(function, path, record, count):
    ticker = Ticker()
    ticker.start()
    ticker.started_ticking.wait()
    time.sleep(5 * TICK)  # a few ticks before the calls start
    calls(function, path, record, count)
    ticker.stopped.set()
    ticker.join()
    return ticker.gaps


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="turns of module and peer on each file")
    parser.add_argument("--calls", type=int, default=20, help="calls per turn")
    args = parser.parse_args()

    private_key = quillon_peer.make_key_pair()
    record = quillon_peer.sign_payload(private_key, {"user": "ann", "id": 7})
    sides = (("quillon", quillon.rest_decrypt), ("Python", reference.rest_decrypt))
    with tempfile.TemporaryDirectory() as folder:
        files = key_files(folder, private_key)
        gaps = {(label, side): [] for label, _ in files for side, _ in sides}
        for label, path in files:
            for function in (quillon.rest_decrypt, reference.rest_decrypt):
                calls(function, path, record, 2)  # warm-up
            for _ in range(args.rounds):
                for side, function in sides:
                    gaps[label, side].extend(gaps_while(function, path, record, args.calls))

    print("gaps of a thread that sleeps %g ms, while rest_decrypt reads each file %d times (%d rounds of %d, "
          "module and peer in turn); CPython %s on %s" % (
              TICK * 1000, args.rounds * args.calls, args.rounds, args.calls, platform.python_version(),
              platform.machine()))
    print()
    print("| key file | quillon longest (ms) | quillon median (ms) | Python longest (ms) | Python median (ms) |")
    print("|---|---:|---:|---:|---:|")
    for label, _ in files:
        row = [label]
        for side, _ in sides:
            found = gaps[label, side]
            row += ["%.2f" % (max(found) * 1000), "%.2f" % (statistics.median(found) * 1000)]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
