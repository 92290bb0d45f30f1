#!/usr/bin/env bash
# Every source of the module compiled against the headers of each CPython
# that pyenv has (3.7 to 3.13), with all warnings fatal: a call that a
# version deprecates (Py_DEPRECATED) or a fork that does not compile there
# fails the run.  3.14 and 3.15 get the same check inside their Debian root
# (.ci/sid.sh).  Syntax and types only; the builds themselves are .ci/run's.
#
#     bash .ci/warnings.sh
#
# Prints one line per interpreter and a last line "warnings: passed" or
# "warnings: FAILED".
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'warnings: %s\n' "$*"; }
. "$root/.ci/lib.sh"

status=0
checked=0
for minor in 7 8 9 10 11 12 13; do
  python=$(newest_pyenv_python "3.$minor") || { say "CPython 3.$minor: missing"; status=1; continue; }
  include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  failed=0
  for source in "$root"/src/*.cpp "$root"/src/*/*.cpp; do
    if ! g++ -std=c++17 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers -Werror -fno-exceptions \
        -fno-rtti -ffp-contract=off -DQUILLON_RECORD_MASK=90 -DQUILLON_NATIVE -DQUILLON_HAVE_OPENSSL -DQUILLON_AES_KERNEL \
        -I"$root/src" -I"$include" "$source" 2>&1; then
      failed=1
    fi
  done
  version=$("$python" -c 'import platform; print(platform.python_version())')
  if [ $failed -eq 0 ]; then
    say "CPython $version: no warning"
    checked=$((checked + 1))
  else
    say "CPython $version: FAILED"
    status=1
  fi
done
# The AES-NI kernel, which needs no interpreter header, compiled to an
# object at the release build's optimisation: its warnings (on the vector
# code of each path) come only where code is made.
if g++ -std=c++17 -O3 -c -Wall -Wextra -Werror -fno-exceptions -fno-rtti -DQUILLON_AES_KERNEL -I"$root/src" \
    "$root/src/kernels/aes_ni.cpp" -o /dev/null 2>&1; then
  say "the AES-NI kernel at -O3: no warning"
else
  say "the AES-NI kernel at -O3: FAILED"
  status=1
fi
if [ $status -eq 0 ] && [ $checked -gt 0 ]; then
  say passed
else
  say FAILED
  exit 1
fi
