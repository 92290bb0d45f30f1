"""Times quillon beside its plain-Python peer (tests/reference.py), in one
process, interleaved over several rounds, and prints two tables.

    python bench/run.py [--rounds N] [--target-ms MS] [--threads 1,2,4,8]
                        [--thread-ms MS] [--only NAME] [--plot FILE.png]

The first table gives, for every function and input, the median time per
call of the module and of the peer from one thread, and their ratio (peer /
module); for the password digest it adds hashlib's
`sha256(p.encode()).hexdigest()` as a floor, and for the record encoding
`pybase64.b64encode(orjson.dumps(v))` where both are installed.  The second
gives the calls per second in total from several threads that call the same
function at once, module and peer side by side.  `--plot` draws the ratios
and the threads curve of `rest_decrypt` (matplotlib, the `bench` extra).
"""

import argparse
import hashlib
import json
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


def token_of_size(size):
    """A realistic token of about `size` bytes of JSON text."""
    value = {"sub": "user-4821", "name": "Ana Lúcia", "roles": ["reader", "editor"], "iat": 1766400000,
             "exp": 1766403600.5, "active": True, "org": None}
    items = []
    while len(json.dumps(value, ensure_ascii=False)) < size:
        n = len(items)
        items.append({"id": n, "path": "/projects/%d/files" % n, "weight": n * 0.75, "ok": n % 2 == 0})
        value["grants"] = items
    return value


def record_floor():
    """`pybase64.b64encode(orjson.dumps(v))`, a floor for the record
    encoding, or None where either package is missing."""
    try:
        import orjson
        import pybase64
    except ImportError:
        return None

    def encode(value):
        return pybase64.b64encode(orjson.dumps(value))

    return encode


class Case:
    def __init__(self, name, label, args, floor=None):
        self.name, self.label, self.args, self.floor = name, label, args, floor
        self.module = getattr(quillon, name)
        self.peer = getattr(reference, name)


def cases(folder):
    key, iv = bytes(range(32)), bytes(range(16))
    small, large = token_of_size(100), token_of_size(2000)
    private_key = quillon_peer.make_key_pair()
    key_file = os.path.join(folder, "public.pem")
    with open(key_file, "wb") as f:
        f.write(quillon_peer.public_pem(private_key))
    record = quillon_peer.sign_payload(private_key, small)
    short_pw, long_pw = "hunter2!", "correct horse battery staple, Ünïcødé and more " * 3
    small_ct = quillon.gen_auth_token(small, key, iv)
    large_ct = quillon.gen_auth_token(large, key, iv)
    encode_floor = record_floor()

    def size(value):
        return len(json.dumps(value, ensure_ascii=False).encode("utf8"))

    def hexdigest(p):
        return hashlib.sha256(p.encode()).hexdigest()

    return [
        Case("get_password_hash", "short password", (short_pw,), hexdigest),
        Case("get_password_hash", "long password", (long_pw,), hexdigest),
        Case("gen_auth_token", "%d B token" % size(small), (small, key, iv)),
        Case("gen_auth_token", "%d B token" % size(large), (large, key, iv)),
        Case("decrypt_auth_token", "%d B token" % len(small_ct), (small_ct, key, iv)),
        Case("decrypt_auth_token", "%d B token" % len(large_ct), (large_ct, key, iv)),
        Case("encode_signature", "%d B record" % size(small), (small,), encode_floor),
        Case("encode_signature", "%d B record" % size(large), (large,), encode_floor),
        Case("rest_decrypt", "P-256 key file", (key_file, record)),
        Case("display_time", "int seconds", (93784,)),
        Case("display_time", "int seconds, 3 parts", (1234567, 3)),
        Case("display_time", "float seconds", (93784.25, 3)),
    ]


def make_loop(args):
    """A loop that calls `f(*args)` with the arguments spelled out, so that
    module and peer pay the same, small, calling cost."""
    names = ", ".join("a%d" % i for i in range(len(args)))
    source = "def loop(n, f, %s):\n    for _ in range(n):\n        f(%s)\n" % (names, names)
    namespace = {}
    exec(source, namespace)
    return namespace["loop"]


def timer(function, args):
    """ns per call of `function(*args)` over `number` calls."""
    loop = make_loop(args)

    def per_call(number):
        start = time.perf_counter_ns()
        loop(number, function, *args)
        return (time.perf_counter_ns() - start) / number

    return per_call


def calibrate(per_call, target_ns):
    number = 1
    while True:
        elapsed = per_call(number) * number
        if elapsed >= target_ns / 4 or number >= 1 << 22:
            return max(1, int(number * target_ns / max(elapsed, 1)))
        number *= 4


def one_thread(case, rounds, target):
    """Median ns per call of module, peer and floor (or None)."""
    timers = [timer(case.module, case.args), timer(case.peer, case.args)]
    if case.floor is not None:
        timers.append(timer(case.floor, case.args))
    numbers = [calibrate(t, target) for t in timers]
    times = [[] for _ in timers]
    for _ in range(rounds):
        for t, n, seen in zip(timers, numbers, times):
            seen.append(t(n))
    medians = [statistics.median(seen) for seen in times]
    return medians[0], medians[1], medians[2] if case.floor is not None else None


def calls_per_second(function, args, threads, seconds, batch):
    """Calls per second in total while `threads` threads call
    `function(*args)` for about `seconds`, in batches of `batch` calls."""
    loop = make_loop(args)
    start_line = threading.Barrier(threads + 1)
    counts = [0] * threads
    running = [True]

    def work(slot):
        start_line.wait()
        done = 0
        while running[0]:
            loop(batch, function, *args)
            done += batch
        counts[slot] = done

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = time.perf_counter()
    time.sleep(seconds)
    running[0] = False
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - start)


def threaded(case, counts, rounds, seconds, module_ns, peer_ns):
    """Median calls per second of module and peer for each thread count:
    {threads: (module, peer)}.  A batch is about a millisecond of calls."""
    batches = [max(1, int(1e6 / module_ns)), max(1, int(1e6 / peer_ns))]
    rates = {n: ([], []) for n in counts}
    for _ in range(rounds):
        for n in counts:
            for side, function in enumerate((case.module, case.peer)):
                rates[n][side].append(calls_per_second(function, case.args, n, seconds, batches[side]))
    return {n: (statistics.median(m), statistics.median(p)) for n, (m, p) in rates.items()}


def rate_text(rate):
    if rate >= 1e6:
        return "%.2fM" % (rate / 1e6)
    return "%.0fk" % (rate / 1e3) if rate >= 1e4 else "%.1fk" % (rate / 1e3)


def plot(path, rows, thread_rows, counts, title):
    try:
        import matplotlib
    except ImportError:
        sys.exit("--plot needs matplotlib: pip install \".[bench]\"")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 5.2), gridspec_kw={"width_ratios": [3, 2]})
    labels = ["%s\n%s" % (case.name, case.label) for case, _ in rows]
    ratios = [p / m for _, (m, p, _) in rows]
    places = list(range(len(rows)))[::-1]
    bars = left.barh(places, ratios, color="#3b6ea5")
    left.set_yticks(places)
    left.set_yticklabels(labels, fontsize=7)
    left.axvline(1.0, color="#999999", linewidth=0.8)
    left.set_xlabel("Python time / quillon time, one thread")
    left.set_title("How many times faster than the Python", fontsize=10)
    for bar, ratio in zip(bars, ratios):
        left.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, " %.1f" % ratio, va="center", fontsize=7)
    left.set_xlim(0, max(ratios) * 1.15)

    for case, rates in thread_rows:
        if case.name == "rest_decrypt":
            right.plot(counts, [rates[n][0] / 1000 for n in counts], "o-", color="#3b6ea5", label="quillon")
            right.plot(counts, [rates[n][1] / 1000 for n in counts], "s--", color="#c0504d", label="Python")
            right.set_title("rest_decrypt from several threads", fontsize=10)
            right.set_xlabel("threads")
            right.set_ylabel("calls per second in total (thousands)")
            right.set_xticks(counts)
            right.set_ylim(0, None)
            right.legend(fontsize=8)
            right.grid(alpha=0.3)
            break
    else:
        right.set_axis_off()
    figure.suptitle(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="time per measurement")
    parser.add_argument("--threads", default="1,2,4,8",
                        help="thread counts of the threads table, comma-separated; empty for none")
    parser.add_argument("--thread-rounds", type=int, default=5)
    parser.add_argument("--thread-ms", type=float, default=250.0, help="time per threaded measurement")
    parser.add_argument("--only", action="append", metavar="NAME", help="time only this function (repeatable)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the ratios and the threads curve of rest_decrypt")
    options = parser.parse_args(argv)
    target = options.target_ms * 1e6
    counts = [int(n) for n in options.threads.split(",") if n.strip()]

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    title = "quillon beside its plain-Python peer: CPython %s, cryptography %s, %s %s, %d CPUs" % (
        platform.python_version(), __import__("cryptography").__version__, platform.system(),
        platform.machine(), cpus)
    print(title)
    if hasattr(os, "getloadavg"):
        print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    print("median of %d interleaved rounds, ns per call, one thread\n" % options.rounds)
    print("| function | input | quillon | Python | ratio | floor |")
    print("|---|---|---:|---:|---:|---:|")
    rows = []
    thread_rows = []
    with tempfile.TemporaryDirectory() as folder:
        chosen = [case for case in cases(folder) if not options.only or case.name in options.only]
        for case in chosen:
            assert case.module(*case.args) == case.peer(*case.args), case.name
            m, p, f = one_thread(case, options.rounds, target)
            rows.append((case, (m, p, f)))
            print("| %s | %s | %.0f | %.0f | %.1f | %s |" % (
                case.name, case.label, m, p, p / m, "" if f is None else "%.0f" % f))
            sys.stdout.flush()
        print("\nratio: Python / quillon; floor: hashlib.sha256(p.encode()).hexdigest() for the digest,"
              " pybase64.b64encode(orjson.dumps(v)) for the record")

        if counts:
            print("\ncalls per second in total from 1 to %d threads calling at once, median of %d rounds of"
                  " %.0f ms\n" % (max(counts), options.thread_rounds, options.thread_ms))
            heads = ["quillon %d" % n for n in counts] + ["Python %d" % n for n in counts]
            print("| function | input | " + " | ".join(heads) + " | ratio at %d |" % max(counts))
            print("|---|---|" + "---:|" * (len(heads) + 1))
            for case, (m, p, _) in rows:
                rates = threaded(case, counts, options.thread_rounds, options.thread_ms / 1000, m, p)
                thread_rows.append((case, rates))
                cells = [rate_text(rates[n][0]) for n in counts] + [rate_text(rates[n][1]) for n in counts]
                top = rates[max(counts)]
                print("| %s | %s | %s | %.1f |" % (case.name, case.label, " | ".join(cells), top[0] / top[1]))
                sys.stdout.flush()
            print("\nk, M: thousand, million calls per second, all threads together;"
                  " ratio: quillon / Python at %d threads" % max(counts))
    if options.plot:
        plot(options.plot, rows, thread_rows, counts, title)
        print("\nplot written to %s" % options.plot)


if __name__ == "__main__":
    main()
