#!/usr/bin/env bash
# Windows, compiled only: every source of the module checked for win32 and
# win_amd64 with MinGW-w64 (syntax and types, all warnings fatal) against
# CPython's Windows headers, which Debian's CPython source package carries
# (Include/ and PC/pyconfig.h).  No Windows interpreter is at hand to link
# against or run, so nothing is linked and nothing runs.  The build is the
# one the Windows wheels get: native paths on, no libcrypto; with the AES-NI
# kernel's sources compiled as well, as a build with libcrypto has them.
#
#     bash .ci/windows.sh
#
# The Debian mirror is the one that the host's apt sources name for its own
# Debian suite, or QUILLON_SID_MIRROR; without either the script stops.
# Prints one line per target and exits 0 only when both compile.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT

say() { printf 'windows: %s\n' "$*"; }

need_command i686-w64-mingw32-g++ g++-mingw-w64-i686
need_command x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64
install_needed "$work/apt.txt" || { say "installing ${need[*]} failed"; exit 1; }

# The host's Debian suite (sid on a host that is no Debian), from the
# Debian mirror of sid.sh, for a source entry of apt's own, in a
# configuration of this run's (the host's apt sources are left alone).
suite=$(host_debian_suite) || suite=sid
debian_mirror || exit 1
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
printf 'deb-src %s %s main\n' "$mirror" "$suite" >"$work/apt/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/none"
             -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o Acquire::Retries=5)
# The suite's CPython source package is named after its version.
fetched=""
if apt-get "${apt_options[@]}" update -qq >"$work/source.txt" 2>&1; then
  for candidate in python3.15 python3.14 python3.13 python3.12 python3.11 python3.10 python3.9; do
    if (cd "$work/src" && apt-get "${apt_options[@]}" source --download-only -qq "$candidate") >>"$work/source.txt" 2>&1; then
      fetched=$candidate
      break
    fi
  done
fi
if [ -z "$fetched" ]; then
  cat "$work/source.txt"
  say "could not fetch CPython's source package"
  exit 1
fi
tarball=$(ls "$work"/src/python3*.orig.tar.* 2>/dev/null | head -n 1)
[ -n "$tarball" ] || { say "no upstream tarball in CPython's source package"; exit 1; }
tar -C "$work/src" -xf "$tarball" --wildcards '*/Include/*' '*/PC/pyconfig.h' || { say "no headers in $tarball"; exit 1; }
headers=$(dirname "$(ls -d "$work"/src/*/Include | head -n 1)")
version=$(sed -n 's/^#define PY_VERSION[[:space:]]*"\(.*\)"/\1/p' "$headers/Include/patchlevel.h")

status=0
for target in i686-w64-mingw32:win32 x86_64-w64-mingw32:win_amd64; do
  compiler="${target%%:*}-g++"
  name="${target##*:}"
  failed=0
  for source in "$root"/src/*.cpp "$root"/src/*/*.cpp; do
    [ -f "$source" ] || continue
    if ! "$compiler" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers \
        -fno-exceptions -fno-rtti -DQUILLON_RECORD_MASK=90 -DQUILLON_NATIVE -DQUILLON_AES_KERNEL \
        -I"$root/src" -I"$headers/Include" -I"$headers/PC" "$source" >"$work/$name.txt" 2>&1; then
      cat "$work/$name.txt"
      failed=1
    fi
  done
  # The AES-NI kernel, which needs no interpreter header, compiled to an
  # object as well: its per-function instruction sets are checked only
  # where code is made.
  if ! "$compiler" -std=c++17 -O2 -c -Wall -Wextra -Werror -fno-exceptions -fno-rtti -DQUILLON_AES_KERNEL \
      -I"$root/src" "$root/src/kernels/aes_ni.cpp" -o "$work/aes_ni.o" >"$work/$name.txt" 2>&1; then
    cat "$work/$name.txt"
    failed=1
  fi
  if [ $failed -eq 0 ]; then
    say "$name: compiled (MinGW-w64 $("$compiler" -dumpversion), CPython $version headers)"
  else
    say "$name: FAILED"
    status=1
  fi
done
exit $status
