"""The version check of loading, exercised on versions other than the
running interpreter's through a small driver built from the same header."""

import os
import subprocess

import pytest

from conftest import cxx_compiler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    compiler = cxx_compiler("tests/version_driver.cpp", "src/frame/version_check.h")
    exe = str(tmp_path_factory.mktemp("driver") / "version_driver")
    subprocess.run([compiler, "-std=c++17", "-I", os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "tests", "version_driver.cpp"), "-o", exe], check=True)
    return exe


@pytest.mark.parametrize(
    "built, runtime, expected",
    [
        ((3, 11), "3.11.7 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", "match"),
        ((3, 7), "3.7.16", "match"),
        ((3, 13), "3.13.0rc1+", "match"),
        ((3, 11), "3.12.1 (main)", "compiletime version 3.11 of module 'quillon' does not match runtime version 3.12"),
        # Only the first and third characters would have told 3.1 from 3.10.
        ((3, 1), "3.10.13", "compiletime version 3.1 of module 'quillon' does not match runtime version 3.10"),
        ((3, 7), "3.10.13", "compiletime version 3.7 of module 'quillon' does not match runtime version 3.10"),
        ((3, 10), "3.1.5", "compiletime version 3.10 of module 'quillon' does not match runtime version 3.1"),
        ((3, 12), "4.12.0", "compiletime version 3.12 of module 'quillon' does not match runtime version 4.12"),
        ((3, 12), "junk", "compiletime version 3.12 of module 'quillon' does not match runtime version junk"),
    ],
)
def test_version_comparison(driver, built, runtime, expected):
    out = subprocess.run([driver, str(built[0]), str(built[1]), runtime], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    assert out == expected + "\n"
