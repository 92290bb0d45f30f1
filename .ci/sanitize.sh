#!/usr/bin/env bash
# The whole test suite against a build of the module with AddressSanitizer
# (leak detection included) and UndefinedBehaviorSanitizer:
#
#     bash .ci/sanitize.sh
#
# One interpreter: $PYTHON if set, else the default python3.  A fresh
# virtual environment gets the module built with QUILLON_SANITIZE=ON and the
# test extras; pytest then runs with the ASan runtime preloaded into the
# (uninstrumented) interpreter, the interpreter's allocator switched to
# malloc so that every object is visible to the leak checker, and the
# suppressions of .ci/lsan.supp.  The run fails on a failing test and on
# any sanitizer report, from the test process or from any process it
# starts.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-sanitize.XXXXXX")
reports="$work/reports"
mkdir -p "$reports"
supp="$root/.ci/lsan.supp"

say() { printf '%s\n' "$*"; }
die() { say "sanitize: $*"; exit 1; }

# ------------------------------------------------------------ what it needs

# A C++ compiler with its sanitizer runtimes, and libcrypto's headers so
# that the native paths are built and checked too.
need=()
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
if [ ${#need[@]} -gt 0 ]; then
  command -v apt-get >/dev/null 2>&1 || die "missing ${need[*]} and no apt-get to install them"
  say "installing ${need[*]}"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}") >"$work/apt.txt" 2>&1 \
    || { cat "$work/apt.txt"; die "apt-get failed"; }
fi
asan=$(g++ -print-file-name=libasan.so)
[ -f "$asan" ] || die "g++ has no AddressSanitizer runtime (libasan.so)"

# The suppressions may only name outside components.
if grep -v '^[[:space:]]*#' "$supp" | grep -Eqi 'quillon|src/'; then
  die "$supp names the module itself; its leaks must never be suppressed"
fi

# ------------------------------------------------------------ the build

venv="$work/venv"
if ! "$python" -m venv "$venv" >"$work/venv.txt" 2>&1; then
  command -v apt-get >/dev/null 2>&1 || { cat "$work/venv.txt"; die "cannot make a venv"; }
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv) >>"$work/apt.txt" 2>&1
  "$python" -m venv "$venv" || die "cannot make a venv with $python"
fi
py="$venv/bin/python"
say "interpreter: $("$py" -c 'import platform, sys; print(platform.python_version(), sys.executable)')"
"$py" -m pip install -q --upgrade pip >"$work/pip.txt" 2>&1
# The build directory is the run's own, so that a sanitized CMake cache
# never reaches an ordinary build of the tree.
if ! "$py" -m pip install ".[test]" \
    --config-settings=cmake.define.QUILLON_SANITIZE=ON \
    --config-settings=cmake.build-type=Debug \
    --config-settings=build-dir="$work/build" >>"$work/pip.txt" 2>&1; then
  cat "$work/pip.txt"
  die "the sanitized build failed"
fi

module=$(cd "$work" && ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan" "$py" -c 'import quillon; print(quillon.__file__)') \
  || die "the sanitized module does not import"
ldd "$module" | grep -q libasan || die "$module is not built with AddressSanitizer"
ldd "$module" | grep -q libubsan || die "$module is not built with UndefinedBehaviorSanitizer"
ldd "$module" | grep -q libcrypto || die "$module has no native paths (libcrypto not linked)"

# ------------------------------------------------------------ the run

# PYTHONMALLOC=malloc: objects come from malloc, not from the interpreter's
# own arenas, which the leak checker cannot see into.  Full stacks
# (fast_unwind_on_malloc=0): the interpreter has no frame pointers, and the
# suppressions must see every frame of an allocation.  Allocation failures
# come back as null, as they do without the runtime, so that the
# interpreter raises MemoryError where it would.  Only the commands given to
# `sanitized` run this way (not the tools of this script).
# The leak suppressions are LeakSanitizer's own option.
asan_options="detect_leaks=1:fast_unwind_on_malloc=0:allocator_may_return_null=1"
lsan_options="suppressions=$supp:print_suppressions=0"
sanitized() {
  local log=$1
  shift
  PYTHONMALLOC=malloc LD_PRELOAD="$asan" ASAN_OPTIONS="$asan_options:log_path=$log/asan" \
    LSAN_OPTIONS="$lsan_options" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log/ubsan" "$@"
}

# The leak checker is live: a block that nothing points to is reported.
mkdir -p "$work/canary"
(cd "$work" && sanitized "$work/canary" "$py" -c '
import ctypes
ctypes.pythonapi.PyMem_RawMalloc.restype = ctypes.c_void_p
ctypes.pythonapi.PyMem_RawMalloc.argtypes = [ctypes.c_size_t]
ctypes.pythonapi.PyMem_RawMalloc(4242)
') >/dev/null 2>&1
grep -qs "4242 byte" "$work"/canary/asan.* || die "LeakSanitizer reports nothing for a lost block: the check is not live"

start=$(date +%s)
sanitized "$reports" "$py" -m pytest -q -p no:cacheprovider 2>&1 | tee "$work/pytest.txt"
status=${PIPESTATUS[0]}

found=0
for report in "$reports"/*; do
  [ -s "$report" ] || continue
  found=1
  say ""
  say "== $(basename "$report")"
  cat "$report"
done

say ""
say "== quillon sanitizers ($(( $(date +%s) - start ))s) =="
[ $status -eq 0 ] || say "pytest failed (exit $status)"
[ $found -eq 0 ] || say "sanitizer reports above"
if [ $status -ne 0 ] || [ $found -ne 0 ]; then
  say "FAILED"
  exit 1
fi
say "AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer: no report"
rm -rf "$work"
exit 0
