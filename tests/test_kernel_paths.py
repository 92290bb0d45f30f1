"""The kernels' instruction-set paths, each forced in turn through a small
driver built from the kernel sources (tests/kernel_driver.cpp): every path
that this processor runs must give what the interpreter's own code gives,
at every length around its steps and at random lengths to 1 MB, from
inputs that end flush against an unreadable page and outputs with guard
bytes on both sides."""

import base64
import os
import platform
import random
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE64_PATHS = ["scalar", "ssse3", "avx2", "avx512bw", "avx512vbmi"]
MASKS = [0, 90, 165, 255]


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the driver")
    if os.name != "posix":
        pytest.skip("the driver's guard pages need mmap")
    exe = str(tmp_path_factory.mktemp("kernels") / "kernel_driver")
    src = os.path.join(ROOT, "src")
    subprocess.run([compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-I", src,
                    os.path.join(ROOT, "tests", "kernel_driver.cpp"), os.path.join(src, "kernels", "base64.cpp"),
                    os.path.join(src, "kernels", "cpu.cpp"), "-o", exe], check=True)
    return exe


def paths_report(driver):
    out = subprocess.run([driver, "paths"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    return [line.split() for line in out.splitlines()]


def running_paths(driver):
    return [name for kernel, name, state in paths_report(driver) if kernel == "base64" and state == "runs"]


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
    """CPUID and XGETBV agree with what the kernel reports for this
    processor (flags it shows only when the system saves their state)."""
    with open("/proc/cpuinfo") as f:
        flags = set(next(line for line in f if line.startswith("flags")).split(":", 1)[1].split())
    expected = {
        "scalar": True,
        "ssse3": "ssse3" in flags,
        "avx2": {"avx2", "ssse3"} <= flags,
        "avx512bw": {"avx512f", "avx512bw", "avx2"} <= flags,
        "avx512vbmi": {"avx512f", "avx512bw", "avx512vbmi", "avx2"} <= flags,
    }
    report = paths_report(driver)
    assert [(name, state) for kernel, name, state in report if kernel == "base64" and name != "widest"] == [
        (name, "runs" if expected[name] else "absent") for name in BASE64_PATHS]
    widest = [name for name in BASE64_PATHS if expected[name]][-1]
    assert ["base64", "widest", widest] in report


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
