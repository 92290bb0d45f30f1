#!/usr/bin/env bash
# The module on the newest interpreters: CPython 3.14 and 3.15 from Debian's
# unstable suite, in a root made with debootstrap, each in a fresh virtual
# environment running the README's test command:
#
#     pip install ".[test]" && python -m pytest
#
#     bash .ci/sid.sh [3.14 3.15]
#
# Runs as root (debootstrap, mount and chroot need it).  Everything lives in
# one temporary folder, unmounted and removed on every way out.  Prints one
# line per interpreter, "sid CPython 3.14.N: passed (native paths on)" or
# "... FAILED", and exits 0 only when every interpreter passed.
#
# The Debian mirror is the one that the host's apt sources name for its own
# Debian suite, or QUILLON_SID_MIRROR; without either the script stops.
set -u
set -o pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.14 3.15)
work=""
target=""
status=1

say() { printf 'sid: %s\n' "$*"; }

trap finish_root EXIT
exit_on_signals

require_root || exit 1
debian_mirror || exit 1
say "Debian sid from $mirror"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-sid.XXXXXX")
target="$work/root"
mkdir -p "$work/logs" "$target"

step "debootstrap installed" install_debootstrap
step "root made" debootstrap_tries "$target" --variant=minbase sid "$target" "$mirror"

root_environment
inside() { env -i "${inside_env[@]}" chroot "$target" "$@"; }

step "root prepared" mount_root_basics

# What the README names, no more (dragonbox among the optional ones):
# CMake (and a build tool for it) come from the package index, as the
# build fetches them where none is installed.
packages=(g++ libssl-dev libdragonbox-dev)
for version in "${versions[@]}"; do packages+=("python$version-dev" "python$version-venv"); done
install_packages() {
  # The archive's Release file may be past its validity date.
  inside apt-get -o Acquire::Check-Valid-Until=false update -qq &&
    inside apt-get install -y -qq --no-install-recommends "${packages[@]}"
}
step "packages installed" install_packages

# pip inside reaches the package index through whatever authority the host
# trusts: the host's certificate bundle, for pip alone.
copy_bundle() {
  local bundle
  for bundle in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt; do
    if [ -n "$bundle" ] && [ -f "$bundle" ]; then
      cp -L "$bundle" "$target/root/host-ca.pem" && inside_env+=(PIP_CERT=/root/host-ca.pem)
      return
    fi
  done
  return 1
}
copy_bundle || { say "no certificate bundle on this machine for pip inside the root"; exit 1; }

step "sources copied" copy_tree
cp "$root/.ci/native_probe.py" "$target/root/native_probe.py"

status=0
for version in "${versions[@]}"; do
  log="$work/logs/python$version.txt"
  full=$(inside "python$version" -c 'import platform; print(platform.python_version())' 2>/dev/null || echo "$version")
  # Every source against this interpreter's headers with all warnings fatal
  # (as .ci/warnings.sh does for pyenv's): nothing that it deprecates.
  if ! inside sh -c "cd /src/quillon && for f in src/*.cpp src/*/*.cpp; do
                       g++ -std=c++17 -fsyntax-only -Wall -Wextra -Wno-missing-field-initializers -Werror \
                         -fno-exceptions -fno-rtti -ffp-contract=off -DQUILLON_RECORD_MASK=90 -DQUILLON_NATIVE \
                         -DQUILLON_HAVE_OPENSSL -DQUILLON_AES_KERNEL -Isrc \$(python$version-config --includes) \"\$f\" || exit 1
                     done" >"$work/logs/warnings$version.txt" 2>&1; then
    tail -n 40 "$work/logs/warnings$version.txt"
    say "CPython $full: FAILED - a warning against its headers"
    status=1
    continue
  fi
  # The README's commands as they stand (each interpreter's build in a
  # folder of its own tag).
  if inside sh -c "python$version -m venv /opt/venv$version && . /opt/venv$version/bin/activate &&
                   cd /src/quillon && pip install \".[test]\" && python -m pytest -q -p no:cacheprovider" \
       >"$log" 2>&1; then
    native=$(inside sh -c "cd /root && /opt/venv$version/bin/python /root/native_probe.py" 2>&1)
    say "CPython $full: passed (native paths $native) - $(tail -n 1 "$log")"
    [ "$native" = on ] || status=1
  else
    tail -n 60 "$log"
    say "CPython $full: FAILED - $(tail -n 1 "$log")"
    status=1
  fi
done
exit $status
