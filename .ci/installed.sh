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
# QUILLON_INSTALLED_TESTS holds pytest's arguments that narrow the suite
# (under emulation, where the whole suite would take too long), said in
# the interpreter's line.
#
# On i386, two calls of 0.7 GB whose worst-case sizes would wrap 32 bits
# follow the suite (the digest of a Latin-1 text, the record of a text
# that opens with an escape).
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

trap finish_root EXIT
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
step "root made" debootstrap_tries "$target" --variant=minbase --arch="$arch" "$suite" "$target" "$mirror"

root_environment
personality=()
[ "$arch" = i386 ] && setarch i686 true 2>/dev/null && personality=(setarch i686)
inside() { env -i "${inside_env[@]}" "${personality[@]}" chroot "$target" "$@"; }
step "root prepared" mount_root_basics

# The interpreters and their venv module; Debian's cryptography where the
# package index has no wheel for the machine.
packages=(ca-certificates)
for version in "${versions[@]}"; do packages+=("python$version" "python$version-venv"); done
# (On i386 Debian's pytest and hypothesis too, which its cryptography's
# release is tested with.)
[ "$arch" = i386 ] && packages+=(python3-cryptography python3-pytest python3-hypothesis)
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
[ -z "$tests" ] || say "the suite with pytest $tests"
status=0
for version in "${versions[@]}"; do
  log="$work/logs/python$version.txt"
  full=$(inside "python$version" -c 'import platform; print(platform.python_version())' 2>/dev/null || echo "$version")
  site=""
  first="pip install -q --only-binary :all: cryptography pytest hypothesis"
  [ "$arch" = i386 ] && site=--system-site-packages first=true
  if inside sh -c "python$version -m venv $site /opt/venv$version && . /opt/venv$version/bin/activate &&
                   $first &&
                   pip install --only-binary :all: --no-index --find-links /wheelhouse quillon &&
                   python -m quillon_peer --version && cd / && echo \"native paths \$(python /src/quillon/.ci/native_probe.py)\" &&
                   cd /src/quillon && QUILLON_EXPECT_INSTALLED=1 python -m pytest -q -p no:cacheprovider $tests" \
       >"$log" 2>&1 && grep -qx 'native paths on' "$log"; then
    # What did not run, and why (the drivers need a compiler).
    grep '^SKIPPED' "$log" | sed 's/^/  /'
    say "CPython $full: passed (native paths on) - $(grep '^python -m quillon_peer' "$log" | sed 's/^python -m quillon_peer //') -${tests:+ with $tests:} $(tail -n 1 "$log")"
  else
    # The first failure whole, then the list of the rest.
    awk '/^(=+ FAILURES =+|_+ .* _+)$/ { n++ } n >= 1 && n <= 2' "$log" | head -n 80
    grep '^FAILED' "$log" | sed 's/ - .*//' | head -n 40
    tail -n 5 "$log"
    say "CPython $full: FAILED - $(tail -n 1 "$log")"
    status=1
  fi
done
# Texts whose worst-case room passes 2**32 bytes (six for each of 715,827,883
# characters), about 0.7 GB each, inside the 32-bit address space: the
# digest of a Latin-1 text and the record of a text that opens with an
# escape; and a duration of an int of more than 2**32 bits.  The expected
# values are computed a piece at a time, so that the process never holds
# more than the argument and the result.
big_texts() {  # $1: the interpreter version whose venv runs it
  cat >"$target/root/big_texts.py" <<'EOF_PY'
import base64, hashlib, sys
import quillon, quillon_peer

n = 715827883
piece = 3 << 20

digest = hashlib.sha256()
for start in range(0, n, piece):
    digest.update(b"\xc3\xa9" * min(piece, n - start))
password = "\xe9" * n
got = quillon.get_password_hash(password)
del password
print("get_password_hash('\\xe9' * %d):" % n, "ok" if got == digest.hexdigest() else "WRONG " + got)
ok = got == digest.hexdigest()

# '"' + 'a' * (n - 1) is written as the escaped quote, the letters and
# the closing quote: n + 3 bytes of JSON text.
text = '"' + "a" * (n - 1)
encoded = quillon.encode_signature(text)
del text
total = n + 3
parts = [(0, 3, b'"\\"'), (3, total - 1, None), (total - 1, total, b'"')]
def json_bytes(start, stop):
    out = bytearray()
    for low, high, fixed in parts:
        a, b = max(start, low), min(stop, high)
        if a < b:
            out += fixed[a - low:b - low] if fixed is not None else b"a" * (b - a)
    return bytes(out)
mask = bytes(b ^ quillon_peer.RECORD_MASK for b in range(256))
view = memoryview(encoded)
same = len(encoded) == (total + 2) // 3 * 4
for start in range(0, total, piece):
    if not same:
        break
    chunk = base64.b64encode(json_bytes(start, start + piece).translate(mask))
    at = start // 3 * 4
    same = view[at:at + len(chunk)] == chunk
print("encode_signature('\"' + 'a' * %d):" % (n - 1), "ok" if same else "WRONG")
del encoded, view

# An int of more than 2**32 bits (half a gigabyte): its count of weeks
# is past the limit on an int's text, so the call raises where the
# Python's does, at its line (no count of its bits may wrap a size).
seconds = 1 << (30 * 143165577)
try:
    quillon.display_time(seconds, 1)
    raised = "no error"
except ValueError as error:
    line = error.__traceback__.tb_next.tb_lineno
    raised = "ok" if "Exceeds the limit" in str(error) and line == 61 else "WRONG %r at %d" % (error, line)
del seconds
print("display_time(1 << %d, 1):" % (30 * 143165577), raised)
sys.exit(0 if ok and same and raised == "ok" else 1)
EOF_PY
  inside sh -c "cd / && exec /opt/venv$1/bin/python /root/big_texts.py"
}
if [ "$arch" = i386 ] && [ $status -eq 0 ]; then
  if big_texts "${versions[0]}" >"$work/logs/big.txt" 2>&1; then
    say "texts past 2**32 bytes of room: $(tr '\n' ';' <"$work/logs/big.txt")"
  else
    cat "$work/logs/big.txt"
    say "texts past 2**32 bytes of room: FAILED"
    status=1
  fi
fi
exit $status
