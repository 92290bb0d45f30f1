#!/usr/bin/env bash
# The token cipher with its AES-NI kernel left out (QUILLON_AES_KERNEL=OFF),
# so that AES-CBC runs through libcrypto as it does on a processor without
# AES-NI: the tests that exercise the cipher, against that build.  The
# other runs build the kernel, so between them both ways are tested.
#
#     bash .ci/aes_fallback.sh
#
# One interpreter: $PYTHON if set, else the default python3.  A fresh
# virtual environment in a temporary folder gets the module built with the
# kernel off and the test extras; the build must say that the kernel is not
# in (quillon_peer.AES_KERNEL), and the token cipher's, the signed
# payload's and the native paths' tests run.  The last line printed is
# "aes fallback: passed" or "aes fallback: FAILED", and the exit status is
# 0 only for the first.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/.ci/lib.sh"
python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-aes-fallback.XXXXXX")
outcome=FAILED

say() { printf 'aes fallback: %s\n' "$*"; }
trap finish_check EXIT
die() { say "$*"; exit 1; }

build_under_test "$python" --config-settings=cmake.define.QUILLON_AES_KERNEL=OFF || exit 1
built=$(cd "$work" && "$py" -c 'import quillon_peer; print(quillon_peer.LIBCRYPTO, quillon_peer.AES_KERNEL)') \
  || die "the companion does not import"
[ "$built" = "True False" ] || die "expected libcrypto in and the kernel out, the build says (libcrypto, kernel): $built"
say "built with AES-CBC on libcrypto alone"

QUILLON_EXPECT_AES_KERNEL=0 "$py" -m pytest -q -p no:cacheprovider tests/test_token_cipher.py \
  tests/test_signed_payload.py tests/test_native_paths.py tests/test_peer.py::test_the_build_says_what_it_has \
  tests/test_peer.py::test_version_on_the_command_line || die "the tests failed"
outcome=passed
