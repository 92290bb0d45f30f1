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
. "$root/.ci/lib.sh"
python=${PYTHON:-python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-sanitize.XXXXXX")
reports="$work/reports"
mkdir -p "$reports"
supp="$root/.ci/lsan.supp"

say() { printf '%s\n' "$*"; }
die() { say "sanitize: $*"; exit 1; }

# ------------------------------------------------------------ what it needs

# A C++ compiler with its sanitizer runtimes, and libcrypto's and
# dragonbox's headers so that the native paths are built and checked too.
need_command g++ g++
need_file /usr/include/openssl/evp.h libssl-dev
need_packages libdragonbox-dev
install_needed "$work/apt.txt"
case $? in
  1) die "apt-get failed" ;;
  2) die "missing ${need[*]} and no apt-get to install them" ;;
esac
asan=$(g++ -print-file-name=libasan.so)
[ -f "$asan" ] || die "g++ has no AddressSanitizer runtime (libasan.so)"

# The suppressions may only name outside components.
if grep -v '^[[:space:]]*#' "$supp" | grep -Eqi 'quillon|src/'; then
  die "$supp names the module itself; its leaks must never be suppressed"
fi

# ------------------------------------------------------------ the build

# (pip's upgrade may fail: the install below then says what is wrong.)
venv="$work/venv"
fresh_venv "$python" "$venv" >"$work/venv.txt" 2>&1
if [ $? -eq 1 ]; then
  command -v apt-get >/dev/null 2>&1 || { cat "$work/venv.txt"; die "cannot make a venv"; }
  (apt_install python3-venv) >>"$work/apt.txt" 2>&1
  fresh_venv "$python" "$venv" >>"$work/venv.txt" 2>&1
  [ $? -ne 1 ] || die "cannot make a venv with $python"
fi
py="$venv/bin/python"
say "interpreter: $("$py" -c 'import platform, sys; print(platform.python_version(), sys.executable)')"
# The build directory is the run's own, so that a sanitized CMake cache
# never reaches an ordinary build of the tree.
if ! "$py" -m pip install ".[test]" \
    --config-settings=cmake.define.QUILLON_SANITIZE=ON \
    --config-settings=cmake.build-type=Debug \
    --config-settings=build-dir="$work/build" >"$work/pip.txt" 2>&1; then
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
# own arenas, which the leak checker cannot see into.  Allocation failures
# come back as null, as they do without the runtime, so that the
# interpreter raises MemoryError where it would.  Only the commands given to
# `sanitized` run this way (not the tools of this script).
#
# Stacks: the interpreter has no frame pointers, so the quick unwinder
# records an allocation's own frame and its caller, and stops there.  The
# test process runs that way: its reports (from a leak at exit) are rare,
# and what it suppresses is named by those frames.  Unwinding from debug
# information costs several times as much on every allocation and every
# free, so only the short-lived processes that the tests start (loads of
# the module in a fresh interpreter, the companion's command line, the
# compiler) unwind that way, eight frames deep: enough for the suppressions
# of what the interpreter leaves behind at their exit.  The test process
# hands them their options through a small plugin.
# QUILLON_SANITIZE_FULL_STACKS=1 unwinds everything fully, to read a report
# whole.
# intercept_tls_get_addr=0: the leak checker does not read the dynamic TLS
# of libraries loaded at run time (the module has none; `cryptography`'s
# Rust extension has).  With it, GCC 12's runtime on glibc 2.36 walks a
# vector of those blocks that it misreads in some memory layouts ("DTLS 6
# at 0x3a0d-0x400004b0f", then "Tracer caught signal 11"): a process that
# loaded the extension then ends with status 1 and no report, depending on
# nothing but the length of its environment.
asan_options="detect_leaks=1:allocator_may_return_null=1:intercept_tls_get_addr=0"
child_asan_options="$asan_options:fast_unwind_on_malloc=0:malloc_context_size=8"
if [ "${QUILLON_SANITIZE_FULL_STACKS:-0}" = 1 ]; then
  asan_options="$asan_options:fast_unwind_on_malloc=0"
  child_asan_options="$asan_options"
fi
plugins="$work/plugins"
mkdir -p "$plugins"
cat >"$plugins/quillon_sanitize_children.py" <<'PLUGIN'
"""Processes that the tests start get the sanitizer options meant for them."""
import os


def pytest_configure(config):
    os.environ["ASAN_OPTIONS"] = os.environ["QUILLON_CHILD_ASAN_OPTIONS"]
PLUGIN
# The leak suppressions are LeakSanitizer's own option.
lsan_options="suppressions=$supp:print_suppressions=0"
sanitized() {
  local log=$1
  shift
  PYTHONMALLOC=malloc LD_PRELOAD="$asan" ASAN_OPTIONS="$asan_options:log_path=$log/asan" \
    QUILLON_CHILD_ASAN_OPTIONS="$child_asan_options:log_path=$log/asan" \
    LSAN_OPTIONS="$lsan_options" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" "$@"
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
# ASan writes its reports into $reports; UBSan writes to the standard error
# of the process, which pytest leaves alone (--capture=sys) so that a report
# of the test process itself still shows when it ends the process.
PYTHONPATH="$plugins" sanitized "$reports" "$py" -m pytest -q -p no:cacheprovider -p quillon_sanitize_children \
  --capture=sys 2>&1 | tee "$work/pytest.txt"
status=${PIPESTATUS[0]}

found=0
if grep -q "runtime error:" "$work/pytest.txt"; then
  found=1
  say ""
  say "== UndefinedBehaviorSanitizer"
  grep -A12 "runtime error:" "$work/pytest.txt"
fi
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
  say "FAILED (the build and the reports are kept in $work)"
  exit 1
fi
say "AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer: no report"
rm -rf "$work"
exit 0
