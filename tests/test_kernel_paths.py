"""The kernels' instruction-set paths, each forced in turn through a small
driver built from the kernel sources (tests/kernel_driver.cpp): every path
that this processor runs must give what the interpreter's own code gives,
at every length around its steps and at random lengths to 1 MB, from
inputs that end flush against an unreadable page and outputs with guard
bytes on both sides."""

import base64
import json.encoder
import os
import platform
import random
import re
import subprocess
import sys

import pytest

from conftest import cxx_compiler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE64_PATHS = ["scalar", "ssse3", "avx2", "avx512bw", "avx512vbmi"]
TEXT_PATHS = ["scalar", "sse2", "avx2", "avx512bw", "avx512vbmi2"]
MASKS = [0, 90, 165, 255]


# The driver is built with the address and undefined-behaviour sanitizers
# where the compiler has them, so that a shift past a word or a read past a
# table fails it too.
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    compiler = cxx_compiler("tests/kernel_driver.cpp", "src/kernels/base64.cpp", "src/kernels/json_text.cpp",
                            "src/kernels/cpu.cpp")
    if os.name != "posix":
        pytest.skip("the driver's guard pages need mmap")
    exe = str(tmp_path_factory.mktemp("kernels") / "kernel_driver")
    src = os.path.join(ROOT, "src")
    command = ([compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-I", src,
                os.path.join(ROOT, "tests", "kernel_driver.cpp")]
               + [os.path.join(src, "kernels", name) for name in ("base64.cpp", "json_text.cpp", "cpu.cpp")]
               + ["-o", exe])
    sanitized = subprocess.run(command + SANITIZERS, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if sanitized.returncode != 0 or subprocess.run([exe, "paths"], stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(command, check=True)
    return exe


def paths_report(driver):
    out = subprocess.run([driver, "paths"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    return [line.split() for line in out.splitlines()]


def running_paths(driver, kernel="base64"):
    return [name for which, name, state in paths_report(driver) if which == kernel and state == "runs"]


def masked_base64(data, mask):
    """What the record's last two layers are, as the interpreter computes
    them: base64.b64encode(bytes(b ^ mask for b in data))."""
    return base64.b64encode(data.translate(bytes(b ^ mask for b in range(256))))


def run_cases(driver, path, cases):
    """The driver's output for (mask, slack, data) cases on `path`: one
    bytes line each, or b"overrun"."""
    feed = b"".join(b"%d %d %d\n" % (mask, slack, len(data)) + data for mask, slack, data in cases)
    result = subprocess.run([driver, "base64", path], input=feed, stdout=subprocess.PIPE, check=True)
    lines = result.stdout.split(b"\n")
    assert lines[-1] == b"" and len(lines) == len(cases) + 1
    return lines[:-1]


def wrong_cases(driver, path, cases):
    got = run_cases(driver, path, cases)
    return [(mask, slack, len(data), line[:40]) for (mask, slack, data), line in zip(cases, got)
            if line != masked_base64(data, mask)]


@pytest.mark.skipif(not sys.platform.startswith("linux") or platform.machine() not in ("x86_64", "i686", "i386"),
                    reason="the processor's flags are read from /proc/cpuinfo on x86 Linux")
def test_paths_follow_the_processor(driver):
    """CPUID and XGETBV agree with what the kernels report for this
    processor (flags it shows only when the system saves their state), and
    each kernel takes its widest path."""
    with open("/proc/cpuinfo") as f:
        flags = set(next(line for line in f if line.startswith("flags")).split(":", 1)[1].split())
    avx512 = {"avx512f", "avx512bw", "avx2", "sse2"}
    expected = {
        "base64": {
            "scalar": True,
            "ssse3": "ssse3" in flags,
            "avx2": {"avx2", "ssse3"} <= flags,
            "avx512bw": avx512 <= flags,
            "avx512vbmi": avx512 | {"avx512vbmi"} <= flags,
        },
        "text": {
            "scalar": True,
            "sse2": "sse2" in flags,
            "avx2": {"avx2", "sse2"} <= flags,
            "avx512bw": avx512 <= flags,
            "avx512vbmi2": avx512 | {"avx512_vbmi2", "popcnt"} <= flags,
        },
    }
    report = paths_report(driver)
    for kernel, names in (("base64", BASE64_PATHS), ("text", TEXT_PATHS)):
        assert [(name, state) for which, name, state in report if which == kernel and name != "widest"] == [
            (name, "runs" if expected[kernel][name] else "absent") for name in names]
        widest = [name for name in names if expected[kernel][name]][-1]
        assert [kernel, "widest", widest] in report


# ---------------------------------------------------------------- Base64

def short_cases(rng):
    """Every length from 0 to 400 (the vector steps are 12, 24, 48 and 96
    bytes, with loads of up to 64), ending flush against the unreadable
    page and at a varying distance from it, under every mask."""
    data = bytes(rng.randrange(256) for _ in range(400))
    return [(mask, slack, data[:n]) for n in range(401) for slack in (0, 1 + n % 63) for mask in MASKS]


def long_cases(rng):
    """Random lengths up to 1 MB, and the whole byte range in order."""
    cases = [(90, 0, bytes(range(256)) * 4096)]
    for _ in range(12):
        n = rng.randrange(1 << 20)
        cases.append((rng.choice(MASKS), rng.randrange(64), os.urandom(n)))
    return cases


@pytest.mark.parametrize("path", BASE64_PATHS + ["widest"])
def test_every_path_gives_the_interpreters_bytes(driver, path):
    if path != "widest" and path not in running_paths(driver):
        pytest.skip("this processor does not run %s" % path)
    rng = random.Random(path)
    assert wrong_cases(driver, path, short_cases(rng)) == []
    assert wrong_cases(driver, path, long_cases(rng)) == []


def test_paths_agree_with_the_scalar_one(driver):
    """Every path byte for byte with the scalar one, on the same inputs."""
    rng = random.Random(7)
    cases = [(rng.choice(MASKS), rng.randrange(64), os.urandom(rng.randrange(2000))) for _ in range(300)]
    scalar = run_cases(driver, "scalar", cases)
    assert b"overrun" not in scalar
    for path in running_paths(driver):
        assert run_cases(driver, path, cases) == scalar, path


# ---------------------------------------------------------------- text runs

# Characters by how the runs treat them: ASCII that JSON writes as it is,
# ASCII that it escapes, and by the length of their UTF-8, with the edges of
# each range; the surrogates, which end every run; and characters past
# U+FFFF whose low 16 bits look like a surrogate's, which do not.
PLAIN = [chr(c) for c in range(0x20, 0x80) if chr(c) not in "\"\\"]
ESCAPED = ["\"", "\\", "\x00", "\x01", "\n", "\x1f"]
LATIN1 = [chr(c) for c in (0x80, 0xa0, 0xbf, 0xc0, 0xe9, 0xff)]
TWO = [chr(c) for c in (0x100, 0x3b1, 0x430, 0x5d0, 0x7ff)]
THREE = [chr(c) for c in (0x800, 0x20ac, 0x4e2d, 0xd7ff, 0xe000, 0xfffd, 0xffff)]
SURROGATES = [chr(c) for c in (0xd800, 0xdbff, 0xdc00, 0xdfff)]
FOUR = [chr(c) for c in (0x10000, 0x1d800, 0x1dfff, 0x1f600, 0x10d800, 0x10ffff)]
WIDTH_CLASSES = {1: [PLAIN, LATIN1], 2: [PLAIN, LATIN1, TWO, THREE], 4: [PLAIN, LATIN1, TWO, THREE, FOUR]}
STOPPERS = {"ascii": [ESCAPED], 1: [ESCAPED], 2: [ESCAPED, SURROGATES], 4: [ESCAPED, SURROGATES]}
# Every character that JSON escapes, and those beside them that it does not
# (DEL, U+2028, U+2029), for the escaped text.
ALL_ESCAPED = [chr(c) for c in range(0x20)] + ["\"", "\\"]
NEAR_ESCAPED = ["\x7f", "\u2028", "\u2029", " ", "!", "#", "[", "]"]


def encode_units(text, mode):
    """The characters of `text` as the kernel reads them."""
    if mode == "utf8":
        return text.encode("utf8")
    if mode in ("ascii", 1):
        return text.encode("latin-1")
    codec = {2: "utf-16", 4: "utf-32"}[mode] + ("-le" if sys.byteorder == "little" else "-be")
    return text.encode(codec, "surrogatepass")


ENDS_ESCAPED_RUN = re.compile("[\\x00-\\x1f\"\\\\\ud800-\udfff]")
ENDS_RUN = re.compile("[\ud800-\udfff]")


def expected_run(text, mode, escape):
    """What the run gives, as the interpreter's own code computes it: for
    the ASCII run, the characters up to the first that JSON escapes, as they
    are; for the UTF-8 runs, those up to the first that has no UTF-8
    encoding, with JSON's escapes when escaping (the interpreter's own
    string encoder's); for the escaped UTF-8 text, all of its bytes."""
    if mode == "utf8":
        written = json.encoder.encode_basestring(text)[1:-1].encode("utf8")
        return b"%d %d\n" % (len(text.encode("utf8")), len(written)) + written
    end = (ENDS_ESCAPED_RUN if mode == "ascii" else ENDS_RUN).search(text)
    stop = end.start() if end else len(text)
    written = (json.encoder.encode_basestring(text[:stop])[1:-1] if escape else text[:stop]).encode("utf8")
    return b"%d %d\n" % (stop, len(written)) + written


def run_text_cases(driver, path, cases):
    feed = b"".join(b"%s %d %d %d\n" % (str(mode).encode(), escape, slack, len(encode_units(text, mode)) >> (
                        {2: 1, 4: 2}.get(mode, 0))) + encode_units(text, mode)
                    for mode, escape, slack, text in cases)
    out = subprocess.run([driver, "text", path], input=feed, stdout=subprocess.PIPE, check=True).stdout
    results, at = [], 0
    for _ in cases:
        end = out.index(b"\n", at)
        line = out[at:end]
        if line == b"overrun":
            results.append(line)
            at = end + 1
            continue
        size = int(line.split()[1])
        assert out[end + 1 + size:end + 2 + size] == b"\n"
        results.append(out[at:end + 1 + size])
        at = end + 2 + size
    assert at == len(out)
    return results


def text_of(rng, classes, n):
    """A text of `n` characters in runs of one class each, the classes
    weighted anew for each text, so that some steps hold one class only
    and others a mix."""
    weights = [rng.choice([0, 1, 1, 8]) for _ in classes]
    if not any(weights):
        weights[0] = 1
    pieces, size = [], 0
    while size < n:
        run = min(n - size, rng.choice([1, 2, 5, 20, 70]))
        pieces.extend(rng.choices(rng.choices(classes, weights)[0], k=run))
        size += run
    return "".join(pieces)


def text_cases(rng):
    """Every length from 0 to 200 (the steps are 8 to 64 characters; 0 to
    400 for the ASCII run, whose widest steps take 128 from 257 on), each
    text clean and with a character that ends the run at its start, middle
    and end; every place of such a character in texts around the steps;
    each with and without escaping, flush against the unreadable page and
    away from it."""
    cases = []
    for mode in ("ascii", 1, 2, 4):
        classes = [PLAIN] if mode == "ascii" else WIDTH_CLASSES[mode]
        for n in range(401 if mode == "ascii" else 201):
            text = text_of(rng, classes, n)
            variants = [text]
            for stoppers in STOPPERS[mode]:
                for at in {0, n // 2, n - 1} if n else ():
                    variants.append(text[:at] + rng.choice(stoppers) + text[at + 1:])
            for variant in variants:
                for escape in (0, 1):
                    cases.append((mode, escape, rng.choice([0, 0, 1, 3, 17]), variant))
        edges = (31, 32, 33, 63, 64, 65, 97, 128, 130)
        if mode == "ascii":
            edges += (129, 191, 192, 193, 255, 256, 257, 258, 320, 384, 385, 386, 449)
        for n in edges:
            text = text_of(rng, classes, n)
            for at in range(n):
                stopper = rng.choice(rng.choice(STOPPERS[mode]))
                cases.append((mode, 1, 0, text[:at] + stopper + text[at + 1:]))
        # Characters that do not end a run, never escaped.
        if mode != "ascii":
            cases.append((mode, 0, 0, "".join(ESCAPED) * 20 + text_of(rng, classes, 100)))
            # Escaped text: many escapes in one step, escapes at every
            # place of the steps around their edges, each character that
            # JSON escapes and those beside them that it does not.
            near = [c for c in NEAR_ESCAPED if ord(c) < {1: 0x100, 2: 0x10000, 4: 0x110000}[mode]]
            for n in range(201):
                text = text_of(rng, classes + [ALL_ESCAPED, near], n)
                cases.append((mode, 1, rng.choice([0, 0, 1, 3, 17]), text))
                if n and mode != 1:
                    at = rng.randrange(n)
                    cases.append((mode, 1, 0, text[:at] + rng.choice(SURROGATES) + text[at + 1:]))
            for n in (15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130):
                text = text_of(rng, classes, n)
                for at in range(n):
                    for escaped in (rng.choice(ALL_ESCAPED), rng.choice(ALL_ESCAPED) * 2):
                        cases.append((mode, 1, 0, text[:at] + escaped + text[at + 1:]))
            cases.append((mode, 1, 0, "".join(ALL_ESCAPED) * 3 + text_of(rng, classes, 100)))
    return cases


# The escaped UTF-8 text reads bytes: ASCII alone, and UTF-8 of each width.
UTF8_CLASSES = {"ascii": [PLAIN], "latin-1": [PLAIN, LATIN1], "bmp": [PLAIN, LATIN1, TWO, THREE],
                "astral": [PLAIN, LATIN1, TWO, THREE, FOUR]}


def utf8_cases(rng):
    """Every length in bytes from 0 to 200 of ASCII text, and of text with
    characters of every UTF-8 length; each clean, with escapes sprinkled, and
    with an escape (one or two) at every place around the steps' edges (16,
    32, 64 and 128 bytes) and beside characters of every length."""
    cases = []
    for name, classes in sorted(UTF8_CLASSES.items()):
        for n in range(201):
            text = text_of(rng, classes, n)
            cases.append(("utf8", 1, rng.choice([0, 0, 1, 3, 17]), text))
            cases.append(("utf8", 1, rng.choice([0, 5]), text_of(rng, classes + [ALL_ESCAPED, NEAR_ESCAPED], n)))
        for n in (15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 191, 192, 193, 255, 256, 257):
            text = text_of(rng, classes, n)
            for at in range(n):
                for escaped in (rng.choice(ALL_ESCAPED), rng.choice(ALL_ESCAPED) * 2):
                    cases.append(("utf8", 1, 0, text[:at] + escaped + text[at + 1:]))
    cases.append(("utf8", 1, 0, "".join(ALL_ESCAPED) * 10))
    for n in (rng.randrange(1 << 20), rng.randrange(1 << 16)):
        classes = UTF8_CLASSES[rng.choice(sorted(UTF8_CLASSES))]
        cases.append(("utf8", 1, rng.randrange(8), text_of(rng, classes, n)))
        cases.append(("utf8", 1, 0, text_of(rng, classes + [ALL_ESCAPED], n)))
    return cases


def long_text_cases(rng):
    cases = []
    for mode in ("ascii", 1, 2, 4):
        classes = [PLAIN] if mode == "ascii" else WIDTH_CLASSES[mode]
        for n in (rng.randrange(1 << 20), rng.randrange(1 << 16)):
            text = text_of(rng, classes, n)
            cases.append((mode, 1, rng.randrange(8), text))
            at = rng.randrange(n)
            cases.append((mode, 0, 0, text[:at] + rng.choice(rng.choice(STOPPERS[mode])) + text[at + 1:]))
    return cases


@pytest.fixture(scope="module")
def text_runs():
    """The cases with what each must give, the same for every path."""
    rng = random.Random(21)
    cases = text_cases(rng) + long_text_cases(rng) + utf8_cases(rng)
    return cases, [expected_run(text, mode, escape) for mode, escape, slack, text in cases]


@pytest.mark.parametrize("path", TEXT_PATHS + ["widest"])
def test_every_text_path_gives_the_interpreters_runs(driver, text_runs, path):
    if path != "widest" and path not in running_paths(driver, "text"):
        pytest.skip("this processor does not run %s" % path)
    cases, expected = text_runs
    got = run_text_cases(driver, path, cases)
    wrong = [(mode, escape, slack, text[:20], line[:40])
             for (mode, escape, slack, text), line, want in zip(cases, got, expected) if line != want]
    assert wrong == []
