#!/usr/bin/env bash
# The release wheels as users install them: a fresh Debian root of suite $1
# and architecture $2 (made with debootstrap; arm64 runs under
# qemu-user-static), with Debian's interpreters named after them and no
# compiler and no development package, installs each interpreter's wheel
# from wheelhouse/ into a fresh virtual environment,
#
#     pip install --only-binary :all: --no-index --find-links wheelhouse quillon
#
# (cryptography, pytest and hypothesis from the package index first, as
# wheels; on i386, which the index has no cryptography wheel for, Debian's
# python3-cryptography), and runs the test suite there against the
# installed module, checking that the tests import the installed files and
# not the source tree's:
#
#     bash .ci/installed.sh bookworm amd64 3.11
#     bash .ci/installed.sh sid amd64 3.13 3.14 3.15
#
# The root is made while the wheels may still be building: with
# QUILLON_WHEELS_DONE set to a file, the script waits for that file to say
# "passed" (or stops when it says anything else) before it installs.
# QUILLON_INSTALLED_TESTS names the tests to run instead of the whole suite
# (under emulation, where the whole suite would take too long).
#
# Runs as root.  Prints one line per interpreter, "installed: bookworm
# amd64 CPython 3.11.2: passed - 2150 passed ..." or "... FAILED", and exits
# 0 only when every interpreter passed.
set -u
set -o pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
suite=$1
arch=$2
shift 2
versions=("$@")
work=""
target=""
status=1
step_tail=80

say() { printf 'installed: %s %s: %s\n' "$suite" "$arch" "$*"; }

finish() {
  local code=$?
  trap - EXIT INT TERM HUP
  [ $code -eq 0 ] || status=1
  if [ -n "$target" ] && [ -d "$target" ] && ! remove_root; then
    say "could not unmount everything under $target"
    status=1
  fi
  exit $status
}
trap finish EXIT
exit_on_signals

require_root || exit 1
debian_mirror || exit 1
[ ${#versions[@]} -gt 0 ] || { say "no interpreter named"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-installed.XXXXXX")
target="$work/root"
mkdir -p "$work/logs" "$target"

if [ "$arch" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
  need_packages qemu-user-static binfmt-support
  step "qemu installed" install_needed "$work/logs/apt.txt"
  emulated() {
    [ -d /proc/sys/fs/binfmt_misc ] && [ -e /proc/sys/fs/binfmt_misc/register ] ||
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1
    grep -q enabled /proc/sys/fs/binfmt_misc/qemu-aarch64
  }
  step "arm64 programs run under emulation" emulated
fi
step "debootstrap installed" install_debootstrap
step "root made" debootstrap --variant=minbase --arch="$arch" "$suite" "$target" "$mirror"

root_environment
personality=()
[ "$arch" = i386 ] && setarch i686 true 2>/dev/null && personality=(setarch i686)
inside() { env -i "${inside_env[@]}" "${personality[@]}" chroot "$target" "$@"; }
step "root prepared" mount_root_basics

# The interpreters and their venv module; Debian's cryptography where the
# package index has no wheel for the machine.
packages=(ca-certificates)
for version in "${versions[@]}"; do packages+=("python$version" "python$version-venv"); done
[ "$arch" = i386 ] && packages+=(python3-cryptography)
install_packages() {
  inside apt-get -o Acquire::Check-Valid-Until=false update -qq &&
    inside apt-get install -y -qq --no-install-recommends "${packages[@]}"
}
step "interpreters installed" install_packages
# A user's machine: nothing that compiles, no development files.
no_compiler() {
  local found
  found=$(inside sh -c 'for c in cc gcc g++ c++ clang; do command -v $c; done; dpkg-query -W -f "\${Package}\n" | grep -- "-dev\$"')
  [ -z "$found" ] || { printf 'found in the root: %s\n' "$found"; return 1; }
}
step "no compiler and no -dev package in the root" no_compiler
root_pip_cert || { say "no certificate bundle on this machine for pip inside the root"; exit 1; }
step "sources copied" copy_tree

if [ -n "${QUILLON_WHEELS_DONE:-}" ]; then
  waited=0
  until [ -s "$QUILLON_WHEELS_DONE" ]; do
    sleep 5
    waited=$((waited + 5))
    [ $waited -lt 3600 ] || { say "no wheels after an hour"; exit 1; }
  done
  [ "$(cat "$QUILLON_WHEELS_DONE")" = passed ] || { say "the wheels were not built"; exit 1; }
fi
mkdir -p "$target/wheelhouse"
cp "$root"/wheelhouse/quillon-*.whl "$target/wheelhouse/" || { say "no wheels in $root/wheelhouse"; exit 1; }

tests=${QUILLON_INSTALLED_TESTS:-}
status=0
for version in "${versions[@]}"; do
  log="$work/logs/python$version.txt"
  full=$(inside "python$version" -c 'import platform; print(platform.python_version())' 2>/dev/null || echo "$version")
  site=""
  [ "$arch" = i386 ] && site=--system-site-packages
  if inside sh -c "python$version -m venv $site /opt/venv$version && . /opt/venv$version/bin/activate &&
                   pip install -q --only-binary :all: cryptography pytest hypothesis &&
                   pip install --only-binary :all: --no-index --find-links /wheelhouse quillon &&
                   python -m quillon_peer --version &&
                   cd /src/quillon && QUILLON_EXPECT_INSTALLED=1 python -m pytest -q -p no:cacheprovider $tests" \
       >"$log" 2>&1; then
    say "CPython $full: passed - $(grep '^python -m quillon_peer' "$log" | sed 's/^python -m quillon_peer //') - $(tail -n 1 "$log")"
  else
    tail -n 60 "$log"
    say "CPython $full: FAILED - $(tail -n 1 "$log")"
    status=1
  fi
done
exit $status
