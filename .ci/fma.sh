#!/usr/bin/env bash
# The module built for this machine's own processor (-march=native), where
# the processor has fused multiply-add, against the differential tests: a
# compiler free to fuse `a - b * c` into one instruction would round
# differently from the interpreter, and those tests would see it.
#
#     bash .ci/fma.sh
#
# One interpreter: $PYTHON if set, else the default python3.  A fresh
# virtual environment in a temporary folder gets the module built with
# CMAKE_CXX_FLAGS=-march=native and the test extras; then the tests that
# compare the native paths with the interpreter (tests/test_native_paths.py,
# tests/test_duration.py, tests/test_kernels.py) run.  Before that, the run
# proves that it can fail: the compiler must target FMA here and fuse a
# plain `s - v * c` when nothing stops it.  The last line printed is
# "fma: passed" or "fma: FAILED", and the exit status is 0 only for the
# first.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/.ci/lib.sh"
python=${PYTHON:-python3}
cxx=${CXX:-g++}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-fma.XXXXXX")
outcome=FAILED

say() { printf 'fma: %s\n' "$*"; }
trap finish_check EXIT
die() { say "$*"; exit 1; }

# ------------------------------------------------------------ the canary

# The compiler targets FMA on this machine, and fuses when allowed to.
"$cxx" -march=native -dM -E -x c++ /dev/null 2>/dev/null | grep -q '__FMA__' \
  || die "$cxx -march=native does not target FMA on this machine: the check would prove nothing"
printf 'double f(double s, double v, double c) { return s - v * c; }\n' >"$work/canary.cpp"
"$cxx" -O2 -march=native -c "$work/canary.cpp" -o "$work/canary.o" || die "cannot compile the canary"
fused() { objdump -d "$1" | grep -cE '\svf(n)?m(add|sub)[0-9]*[sp]d' ; }
[ "$(fused "$work/canary.o")" -gt 0 ] \
  || die "$cxx -O2 -march=native fuses nothing in the canary: the check would prove nothing"
say "the canary fuses: $cxx -march=native contracts a - b * c here unless told not to"

# ------------------------------------------------------------ the build

build_under_test "$python" -v --config-settings=cmake.define.CMAKE_CXX_FLAGS=-march=native || exit 1
# The module was compiled for this processor, and none of its own code
# fuses a multiply with an add.
grep -rqs -- '-march=native' "$work/build" || die "the build did not compile with -march=native"
module=$(cd "$work" && "$py" -c 'import quillon; print(quillon.__file__)') || die "the module does not import"
count=$(fused "$module")
[ "$count" -eq 0 ] || die "$module has $count fused multiply-add instructions"
say "built for this processor, no fused multiply-add in $(basename "$module")"

# ------------------------------------------------------------ the run

"$py" -m pytest -q -p no:cacheprovider tests/test_native_paths.py tests/test_duration.py tests/test_kernels.py \
  || die "the differential tests failed"
outcome=passed
