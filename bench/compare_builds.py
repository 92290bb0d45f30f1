"""Times two builds of the module against each other, in one process and
interleaved, so that both sides share whatever the machine does meanwhile:
the figure that says what a change of the module's own bought or cost.

    python bench/compare_builds.py OLD NEW [--rounds N] [--target-ms MS]

OLD and NEW are module files (the `quillon*.so` that `pip install .` puts
in site-packages, copied aside before the next build is installed).  Both
are loaded under the module's own name, each with its own state, beside
the installed build that bench/run.py's inputs come with.  The calls are
checked to give the same results on both builds before anything is timed.

Prints, for the realistic token and record of about 100 B and 2 KB, the
decryption of the small token, a short password and a duration, the median
ns per call of each build over the rounds and new / old.
"""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402


def calls(key, iv):
    """(label, function name, arguments) of each row."""
    small, large = run.token_of_size(100), run.token_of_size(2000)
    token = run.quillon.gen_auth_token(small, key, iv)
    return [
        ("gen_auth_token, %d B token" % run.json_size(small), "gen_auth_token", (small, key, iv)),
        ("gen_auth_token, %d B token" % run.json_size(large), "gen_auth_token", (large, key, iv)),
        ("decrypt_auth_token, %d B token" % len(token), "decrypt_auth_token", (token, key, iv)),
        ("encode_signature, %d B record" % run.json_size(small), "encode_signature", (small,)),
        ("encode_signature, %d B record" % run.json_size(large), "encode_signature", (large,)),
        ("get_password_hash, short password", "get_password_hash", ("hunter2!",)),
        ("display_time, int seconds", "display_time", (1234567,)),
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old", help="the module file of the build to compare against")
    parser.add_argument("new", help="the module file of the build to measure")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--target-ms", type=float, default=20.0, help="time per measurement")
    options = parser.parse_args(argv)
    builds = [run.other_build(os.path.abspath(options.old)), run.other_build(os.path.abspath(options.new))]
    key, iv = bytes(range(32)), bytes(range(16))
    print("old: %s\nnew: %s" % (options.old, options.new))
    print("load average at start: %s" % " ".join("%.2f" % n for n in os.getloadavg()))
    print("\nmedian of %d interleaved rounds, ns per call, one thread\n" % options.rounds)
    print("| function, input | old (ns) | new (ns) | new / old |")
    print("|---|---:|---:|---:|")
    for label, name, args in calls(key, iv):
        functions = [getattr(build, name) for build in builds]
        if functions[0](*args) != functions[1](*args):
            sys.exit("%s: the two builds give different results" % label)
        timers = [run.timer(function, args) for function in functions]
        numbers = [run.calibrate(t, options.target_ms * 1e6) for t in timers]
        times = ([], [])
        for round_number in range(options.rounds):
            # Each round changes which build goes first.
            order = (0, 1) if round_number % 2 == 0 else (1, 0)
            for side in order:
                times[side].append(timers[side](numbers[side]))
        old, new = (statistics.median(seen) for seen in times)
        print("| %s | %.0f | %.0f | %.3f |" % (label, old, new, new / old))


if __name__ == "__main__":
    main()
