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
# QUILLON_SID_MIRROR chooses another mirror than the host's Debian one.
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

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-sid.XXXXXX")
target="$work/root"
mkdir -p "$work/logs" "$target"

# The host's Debian mirror (the first one its apt sources name), else
# Debian's own.
mirror=${QUILLON_SID_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'tolower($1) == "uris:" { print $2; exit }')
fi
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $2 !~ /^\[/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
fi
case "$mirror" in
  */debian-security*|"") mirror=http://deb.debian.org/debian ;;
esac

step "debootstrap installed" install_debootstrap
step "root made" debootstrap --variant=minbase sid "$target" "$mirror"

root_environment
inside() { env -i "${inside_env[@]}" chroot "$target" "$@"; }

step "root prepared" mount_root_basics

packages=(g++ cmake make libssl-dev libdragonbox-dev ca-certificates)
for version in "${versions[@]}"; do packages+=("python$version-dev" "python$version-venv"); done
install_packages() {
  # The archive's Release file may be past its validity date.
  inside apt-get -o Acquire::Check-Valid-Until=false update -qq &&
    inside apt-get install -y -qq --no-install-recommends "${packages[@]}"
}
step "packages installed" install_packages

# pip inside reaches the package index through whatever authority the host
# trusts: the host's certificate bundle replaces the root's own.
copy_bundle() {
  local bundle
  for bundle in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt; do
    if [ -n "$bundle" ] && [ -f "$bundle" ]; then
      cp -L "$bundle" "$target/etc/ssl/certs/ca-certificates.crt"
      return 0
    fi
  done
  return 1
}
step "certificates copied" copy_bundle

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
  if inside sh -c "python$version -m venv /opt/venv$version && . /opt/venv$version/bin/activate &&
                   cd /src/quillon && pip install -q --upgrade pip &&
                   pip install \".[test]\" --config-settings=build-dir=build/sid-$version &&
                   python -m pytest -q -p no:cacheprovider" >"$log" 2>&1; then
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
