"""Times `quillon.encode_signature(v)` beside its floor,
`pybase64.b64encode(orjson.dumps(v))`, for the record shapes where the JSON
writer's numbers and nesting dominate, and prints one table.

    python bench/record_shapes.py [--rounds N] [--target-ms MS] [--seed N]
                                  [--beside FILE]

Shapes: 200 full-precision floats (`random.random() * 10**random.randint(-8,
8)`); values nested 150 and 199 deep, as lists (`[[[...]]]`), as dicts
(`{"a": {...}}`) and alternating the two around 0; 600 small ints
(`random.randint(0, 99999)`).  Module and floor are timed interleaved, each
round a batch of calls about `--target-ms` long; the table gives the median
time per call over the rounds and the ratio module / floor.  `--beside`
loads another build of the module (its extension file, say main's) into the
same process and times it interleaved with the others, in a column of its
own.  Needs orjson and pybase64 (the `bench` extra).
"""

import argparse
import random
import statistics
import sys
import time

import orjson
import pybase64

import quillon
from run import other_build


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth):
    value = {}
    for _ in range(depth - 1):
        value = {"a": value}
    return value


def nested_mixed(depth):
    value = 0
    for level in range(depth):
        value = [value] if level % 2 == 0 else {"k": value}
    return value


def shapes(seed):
    rng = random.Random(seed)
    return [
        ("200 floats", [rng.random() * 10 ** rng.randint(-8, 8) for _ in range(200)]),
        ("lists, depth 150", nested_lists(150)),
        ("dicts, depth 150", nested_dicts(150)),
        ("mixed, depth 150", nested_mixed(150)),
        ("lists, depth 199", nested_lists(199)),
        ("dicts, depth 199", nested_dicts(199)),
        ("mixed, depth 199", nested_mixed(199)),
        ("600 small ints", [rng.randint(0, 99999) for _ in range(600)]),
    ]


def floor(value):
    return pybase64.b64encode(orjson.dumps(value))


def per_call(function, value, calls):
    """Seconds per call over a batch of `calls`."""
    started = time.perf_counter()
    for _ in range(calls):
        function(value)
    return (time.perf_counter() - started) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--target-ms", type=float, default=40.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--beside", metavar="FILE", help="another build's extension file, timed beside this one")
    options = parser.parse_args()
    print("CPython %s, %s, %d rounds" % (sys.version.split()[0], quillon.__file__, options.rounds))
    contenders = [quillon.encode_signature, floor]
    if options.beside:
        contenders.append(other_build(options.beside).encode_signature)
        print("beside: %s" % options.beside)
        print()
        print("| shape | quillon (ns) | floor (ns) | quillon / floor | beside (ns) | beside / floor |")
        print("|---|---:|---:|---:|---:|---:|")
    else:
        print()
        print("| shape | quillon (ns) | floor (ns) | quillon / floor |")
        print("|---|---:|---:|---:|")
    for name, value in shapes(options.seed):
        if options.beside and contenders[2](value) != contenders[0](value):
            sys.exit("the two builds write %s differently" % name)
        calls = max(1, int(options.target_ms / 1000 / per_call(floor, value, 200)))
        times = [[] for _ in contenders]
        for _ in range(options.rounds):
            for function, kept in zip(contenders, times):
                kept.append(per_call(function, value, calls))
        medians = [statistics.median(kept) * 1e9 for kept in times]
        row = "| %s | %.0f | %.0f | %.2f |" % (name, medians[0], medians[1], medians[0] / medians[1])
        if options.beside:
            row += " %.0f | %.2f |" % (medians[2], medians[2] / medians[1])
        print(row)


if __name__ == "__main__":
    main()
