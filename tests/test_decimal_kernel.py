"""The decimal kernel's conversion of wide magnitudes (src/kernels/decimal.h)
through a small driver of its own (tests/decimal_driver.cpp), built from the
header alone: the digits of the interpreter's int gathered into words, the
limbs of 10**19 put together by halves, and their text, byte for byte what
the interpreter writes, at every word length around the kernel's steps,
from digits of 30 and of 15 bits, with and without the compiler's 128-bit
integers; the limbs and the scratch with exactly the room the kernel asks
for, then guard words."""

import os
import random
import subprocess
import sys

import pytest

from conftest import cxx_compiler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]


# The driver as this compiler builds it, and as one without a 128-bit
# integer type would (the products of words in halves, as on 32-bit x86 and
# under MSVC): the macro that says it has one taken away.
BUILDS = {"int128": [], "halves": ["-U__SIZEOF_INT128__"]}


@pytest.fixture(scope="module", params=sorted(BUILDS))
def driver(request, tmp_path_factory):
    compiler = cxx_compiler("tests/decimal_driver.cpp", "src/kernels/decimal.h")
    exe = str(tmp_path_factory.mktemp("decimal") / "decimal_driver")
    command = [compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "src"),
               os.path.join(ROOT, "tests", "decimal_driver.cpp"), "-o", exe] + BUILDS[request.param]
    sanitized = subprocess.run(command + SANITIZERS, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if sanitized.returncode != 0 or subprocess.run([exe, "digits", "30"], input=b"",
                                                   stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(command, check=True)
    return exe


@pytest.fixture(autouse=True)
def _no_digit_limit(no_digit_limit):
    yield


def wrong(driver, shift, values):
    feed = "".join("%x\n" % v for v in values)
    out = subprocess.run([driver, "digits", str(shift)], input=feed, stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout.split("\n")
    assert out[-1] == "" and len(out) == len(values) + 1
    return [(v.bit_length(), line[:40]) for v, line in zip(values, out) if line != str(v)]


def edges(value):
    return [value - 1, value, value + 1]


# Every word length to past the Karatsuba products of the halves' joins
# (all ones, a random magnitude of that length, and its top word alone),
# and the edges of words, limbs and digits.
RNG = random.Random(19)
EVERY_LENGTH = [v for w in range(1, 700) for v in (2 ** (64 * w) - 1, RNG.getrandbits(64 * w) | 2 ** (64 * w - 1),
                                                    2 ** (64 * w - 64))]
EDGES = sorted(set(
    [0, 1, 9, 10] + [v for b in (64, 128, 192) for v in edges(2 ** b)]
    + [v for k in range(1, 80) for v in edges(2 ** (15 * k)) + edges(2 ** (30 * k))]
    + [v for k in (1, 2, 3, 32, 33, 64, 65, 96, 97, 1000) for v in edges(10 ** (19 * k))]
    + [10 ** 20000 - 1, 10 ** 20000]
))
HUGE = [2 ** 300000 - 1, 10 ** 100000 + 12345, RNG.getrandbits(500000)]


@pytest.mark.parametrize("shift", [30, 15])
@pytest.mark.parametrize("values", [EVERY_LENGTH, EDGES, HUGE], ids=["every-length", "edges", "huge"])
def test_text_of_every_magnitude(driver, shift, values):
    assert wrong(driver, shift, values) == []
