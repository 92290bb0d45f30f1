"""The AES-CBC kernel on its own, through a driver built from its sources
and libcrypto (tests/aes_driver.cpp), on each path that this processor
runs: the paths themselves as the system reports the processor, the CBC
known answers of NIST SP 800-38A (F.2.1 to F.2.6), libcrypto's output at
every length up to 64 blocks and at random lengths up to 1 MB, in one call
and in steps, and nothing of the key left on the stack or in the vector
registers after a call or a step, nor in a stream once it has ended."""

import os
import random
import subprocess

import pytest

import quillon
import quillon_peer
from conftest import X86, cpu_flags, cxx_compiler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATHS = ["serial", "parallel", "vaes256", "vaes512"]

pytestmark = pytest.mark.skipif(not quillon_peer.LIBCRYPTO, reason="no libcrypto in this build to hold the kernel to")


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    compiler = cxx_compiler("tests/aes_driver.cpp", "src/kernels/aes_ni.cpp", "src/kernels/cpu.cpp", x86=True,
                            libcrypto=True)
    exe = str(tmp_path_factory.mktemp("driver") / "aes_driver")
    # The module's own optimisation (a release build), where the compiler
    # is freest to keep values on the stack.
    subprocess.run([compiler, "-std=c++17", "-O3", "-DQUILLON_AES_KERNEL", "-I", os.path.join(ROOT, "src"),
                    os.path.join(ROOT, "tests", "aes_driver.cpp"), os.path.join(ROOT, "src", "kernels", "aes_ni.cpp"),
                    os.path.join(ROOT, "src", "kernels", "cpu.cpp"), "-lcrypto", "-o", exe], check=True)
    return exe


def run(driver, *args):
    return subprocess.run([driver, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


@pytest.fixture(scope="module")
def runs(driver):
    """The paths that this processor runs, as the kernel found them."""
    done = run(driver, "paths")
    assert (done.returncode, done.stderr) == (0, "")
    return done.stdout.split()


@pytest.fixture(params=PATHS)
def path(request, runs):
    if request.param not in runs:
        pytest.skip("this processor does not run the %s path" % request.param)
    return request.param


@pytest.mark.skipif(not (X86 and os.path.exists("/proc/cpuinfo")), reason="the processor's flags are Linux's, on x86")
def test_the_paths_are_those_the_system_reports(runs):
    """CPUID and XGETBV against the flags that Linux shows, which it clears
    for the registers that it does not save."""
    flags = cpu_flags() or set()
    expected = []
    if {"aes", "sse2"} <= flags:
        expected = ["serial", "parallel"]
        if {"vaes", "avx2"} <= flags:
            expected.append("vaes256")
            if "avx512f" in flags:
                expected.append("vaes512")
    assert runs == expected


def test_the_module_has_the_kernel_wherever_it_can(request):
    """The compiler that built the driver builds the module's kernel too
    (on x86), and the module then runs its AES-CBC on it: a build whose
    check for the kernel failed would fall back to libcrypto unnoticed.
    Elsewhere the build has no kernel, driver or not."""
    if X86:
        request.getfixturevalue("driver")
    wanted = os.environ.get("QUILLON_EXPECT_AES_KERNEL", "1") != "0"
    assert quillon_peer.AES_KERNEL is (X86 and wanted)


def test_a_path_the_processor_lacks_is_refused(driver, runs):
    if runs == PATHS:
        pytest.skip("this processor runs every path")
    missing = [p for p in PATHS if p not in runs][0]
    done = run(driver, "compare", missing, "1")
    assert (done.returncode, done.stdout, done.stderr) == (3, "", "this processor does not run %s\n" % missing)


# ---------------------------------------------------------------- known answers

# NIST SP 800-38A, F.2: CBC-AES128, -AES192 and -AES256, the four blocks
# of plaintext and ciphertext under the same IV; each encryption (F.2.1,
# .3, .5) and decryption (F.2.2, .4, .6) is checked, and so is every prefix
# of one to four blocks, which CBC turns into the same prefix.
IV = "000102030405060708090a0b0c0d0e0f"
PLAINTEXT = ("6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
             "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710")
KNOWN = [
    ("F.2.1 and F.2.2, CBC-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d" "5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516" "3ff1caa1681fac09120eca307586e1a7"),
    ("F.2.3 and F.2.4, CBC-AES192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8" "b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0" "08b0e27988598881d920a9e64f5615cd"),
    ("F.2.5 and F.2.6, CBC-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b"),
]


@pytest.mark.parametrize("case, key, ciphertext", KNOWN, ids=[row[0] for row in KNOWN])
@pytest.mark.parametrize("blocks", [4, 3, 2, 1])
def test_known_answers(driver, path, case, key, ciphertext, blocks):
    plain, cipher = PLAINTEXT[:32 * blocks], ciphertext[:32 * blocks]
    assert run(driver, "run", path, "encrypt", key, IV, plain).stdout == cipher + "\n"
    assert run(driver, "run", path, "decrypt", key, IV, cipher).stdout == plain + "\n"


@pytest.mark.parametrize("case, key, ciphertext", KNOWN, ids=[row[0] for row in KNOWN])
def test_known_answers_through_the_module(case, key, ciphertext):
    assert quillon.decrypt_auth_token(bytes.fromhex(ciphertext), bytes.fromhex(key), bytes.fromhex(IV)) == \
        bytes.fromhex(PLAINTEXT)


@pytest.mark.parametrize("direction, key, data", [
    ("encrypt", "00" * 15, "00" * 16),
    ("decrypt", "00" * 33, "00" * 16),
    ("decrypt", "00" * 20, "00" * 16),
    ("encrypt", "00" * 16, "00" * 17),
    ("decrypt", "00" * 32, "00" * 31),
], ids=["15-byte key", "33-byte key", "20-byte key", "17 bytes", "31 bytes"])
def test_what_the_kernel_cannot_do_it_declines(driver, path, direction, key, data):
    assert run(driver, "run", path, direction, key, IV, data).stdout == "declined\n"


# ---------------------------------------------------------------- against libcrypto


def test_the_same_as_libcrypto(driver, path):
    """Every key size, both ways: 0 to 64 blocks in seven layouts (apart,
    aligned or at odd offsets; in place, aligned or not; against a page that
    cannot be touched after the buffers, and before them), then 1 MB and
    three random lengths up to it, at odd offsets, in place and against the
    page after; each output checked for bytes written outside it."""
    seed = str(random.randrange(2**63))
    done = run(driver, "compare", path, seed)
    assert (done.returncode, done.stdout, done.stderr) == (0, "%s: 2802 cases match libcrypto\n" % path, ""), \
        "seed " + seed


def test_the_same_as_libcrypto_in_steps(driver, path):
    """The encryption in steps, every key size: 0 to 64 blocks and eight
    random lengths up to 64 KB, cut into random steps of 0 to 9 blocks, each
    written to a buffer of its own between canaries, against libcrypto's
    output for all at once; a partial block refused; and once ended, the
    stream holds zeros alone and takes no step."""
    seed = str(random.randrange(2**63))
    done = run(driver, "steps", path, seed)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "%s: 219 encryptions in steps match libcrypto\n" % path, ""), "seed " + seed


def test_nothing_of_the_key_stays_behind(driver, path):
    """Two calls that differ in the key alone leave the same bytes on the
    stack below them and in the vector registers: the schedule, the
    blocks in mid-round and the registers are wiped before each call
    returns, and before each step of an encryption in steps."""
    done = run(driver, "residue", path)
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "%s: nothing of the key on the stack or in the registers after 234 calls\n" % path, "")
