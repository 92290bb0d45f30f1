#!/usr/bin/env bash
# The module on a 32-bit interpreter: an i386 Debian root made with
# debootstrap (the host's Debian suite, from the mirror that the host's apt
# sources name), Debian's python3, cryptography, pytest, hypothesis, g++ and
# cmake installed inside it, the module built and installed there in a virtual
# environment that sees Debian's packages, and the whole test suite run
# against it.
#
#     bash .ci/i386.sh
#
# Runs as root (debootstrap, mount and chroot need it).  Everything lives in
# one temporary folder, unmounted and removed on every way out; nothing is
# kept between runs.  The last line printed is "i386: passed" or
# "i386: FAILED", and the exit status is 0 only for the first.
#
# QUILLON_I386_SUITE and QUILLON_I386_MIRROR choose another suite or mirror
# than the host's (for a host whose apt sources name no Debian mirror).
set -u
set -o pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
started=$(date +%s)
outcome=FAILED
work=""
target=""
step_tail=80

say() { printf 'i386: %s\n' "$*"; }
elapsed() { echo "$(( $(date +%s) - started ))s"; }

# --------------------------------------------------------------- clean-up

# The run's own output, for the last lines: a signal may arrive while a
# step's output goes to its log.
exec 3>&1 4>&2

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  exec 1>&3 2>&4
  [ "$outcome" = passed ] || [ $status -ne 0 ] || status=1
  if [ -n "$work" ] && [ -d "$work" ]; then
    if ! remove_root; then
      say "could not unmount everything under $target; left in place:"
      mounts_under | sed 's/^/  /'
      status=1
      outcome=FAILED
    fi
  fi
  say "took $(elapsed)"
  if [ "$outcome" = passed ] && [ $status -eq 0 ]; then
    say passed
  else
    say FAILED
    [ $status -ne 0 ] || status=1
  fi
  exit $status
}
trap finish EXIT
exit_on_signals

# ---------------------------------------------------------- what to build

require_root || exit 1

suite=${QUILLON_I386_SUITE:-}
if [ -z "$suite" ] && [ -r /etc/os-release ]; then
  suite=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
fi
if [ -z "$suite" ]; then
  say "cannot tell the host's Debian suite (no VERSION_CODENAME in /etc/os-release): set QUILLON_I386_SUITE"
  exit 1
fi

# The suite itself gives the mirror for debootstrap; it and its companions
# (SUITE-updates, SUITE-security) become the root's own apt sources.
sources=$(host_sources | awk -v suite="$suite" '
  $1 !~ /^(cdrom|file):/ && ($2 == suite || index($2, suite "-") == 1) && !seen[$1 " " $2]++')
mirror=${QUILLON_I386_MIRROR:-}
keyring=""
if [ -z "$mirror" ]; then
  read -r mirror keyring _ < <(printf '%s\n' "$sources" | awk -v suite="$suite" '$2 == suite' | head -n 1)
fi
if [ -z "$mirror" ]; then
  say "the host's apt sources name no mirror for $suite: set QUILLON_I386_MIRROR"
  exit 1
fi
if [ -n "${QUILLON_I386_MIRROR:-}" ] || [ -z "$sources" ]; then
  sources="$mirror $suite -"
fi
[ "$keyring" != "-" ] && [ -f "$keyring" ] || keyring=""

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-i386.XXXXXX")
target="$work/root"
mkdir -p "$work/logs" "$target"
say "Debian $suite for i386 from $mirror"

# ------------------------------------------------------------- the root

step "debootstrap installed" install_debootstrap

# A kernel without 32-bit support would only fail deep inside debootstrap.
if command -v arch-test >/dev/null 2>&1 && ! arch-test i386 >"$work/logs/arch-test.txt" 2>&1; then
  say "this kernel cannot run i386 programs: $(cat "$work/logs/arch-test.txt")"
  exit 1
fi

make_root() {
  local options=(--arch=i386 --variant=minbase)
  [ -z "$keyring" ] || options+=("--keyring=$keyring")
  debootstrap "${options[@]}" "$suite" "$target" "$mirror"
}
step "root made" make_root

# The environment of every command inside the root: nothing of the host's
# but the proxy settings, and the host's certificate bundle for pip (the
# host may reach the package index through its own authority).
root_environment
for bundle in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
  if [ -n "$bundle" ] && [ -f "$bundle" ]; then
    cp -L "$bundle" "$target/root/host-ca.pem"
    inside_env+=(PIP_CERT=/root/host-ca.pem)
    break
  fi
done

# Under the i686 personality, so that uname (and what reads it: CMake, the
# interpreter's platform) reports the 32-bit machine.
personality=()
command -v setarch >/dev/null 2>&1 && setarch i686 true 2>/dev/null && personality=(setarch i686)
inside() { env -i "${inside_env[@]}" "${personality[@]}" chroot "$target" "$@"; }

prepare_root() {
  mount_root_basics || return 1
  printf '%s\n' "$sources" | awk '{ line = "deb " $1 " " $2; comps = ""
      for (i = 4; i <= NF; i++) comps = comps " " $i
      print line (comps == "" ? " main" : comps) }' >"$target/etc/apt/sources.list"
  cat "$target/etc/apt/sources.list"
}
step "root prepared" prepare_root

install_packages() {
  inside apt-get update -qq &&
    inside apt-get install -y -qq --no-install-recommends \
      python3-dev python3-venv python3-pip python3-cryptography python3-pytest python3-hypothesis \
      g++ make cmake libssl-dev libdragonbox-dev
}
step "packages installed" install_packages

# ------------------------------------------------------- build and tests

step "sources copied" copy_tree

# Debian's bookworm has no scikit-build-core of its own: the venv takes it
# from the package index, and everything else from Debian.
build_module() {
  inside python3 -m venv --system-site-packages /opt/venv &&
    inside /opt/venv/bin/python -m pip install -q "scikit-build-core>=0.10" &&
    inside sh -c 'cd /src/quillon && /opt/venv/bin/python -m pip install -v --no-build-isolation .'
}
step "module built and installed" build_module

# What runs the tests: the interpreter, its index width, the packages, and
# the module's file.  Fails unless the interpreter is a 32-bit one.
describe() {
  cat >"$target/root/describe.py" <<'EOF_PY'
import os, platform, struct, sys
import cryptography, hypothesis, pytest, quillon, quillon_peer
print("CPython", platform.python_version(), "on", platform.machine(), "-", struct.calcsize("P") * 8, "bits,",
      "sys.maxsize", sys.maxsize, "- cryptography", cryptography.__version__, "- pytest", pytest.__version__,
      "- hypothesis", hypothesis.__version__, "-", os.path.basename(quillon.__file__), "- AES-NI kernel",
      "in" if quillon_peer.AES_KERNEL else "not in")
sys.exit(0 if sys.maxsize == 2 ** 31 - 1 else "not a 32-bit interpreter")
EOF_PY
  inside sh -c 'cd / && exec /opt/venv/bin/python /root/describe.py'
}
if describe >"$work/logs/interpreter.txt" 2>&1; then
  say "$(cat "$work/logs/interpreter.txt")"
else
  cat "$work/logs/interpreter.txt"
  exit 1
fi

say "tests:"
if ! inside sh -c 'cd /src/quillon && exec /opt/venv/bin/python -m pytest -q -p no:cacheprovider'; then
  exit 1
fi

# Texts whose worst-case room passes 2**32 bytes (six for each of 715,827,883
# characters), about 0.7 GB each, inside the 32-bit address space: the
# digest of a Latin-1 text and the record of a text that opens with an
# escape.  The expected values are computed a piece at a time, so that the
# process never holds more than the argument and the result.
big_texts() {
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
sys.exit(0 if ok and same else 1)
EOF_PY
  inside sh -c 'cd / && exec /opt/venv/bin/python /root/big_texts.py'
}
say "texts past 2**32 bytes of room:"
if ! big_texts; then
  exit 1
fi
outcome=passed
