#!/usr/bin/env bash
# The oldest cryptography that quillon declares (the lower bound of its
# dependency in pyproject.toml), tested: a fresh virtual environment of one
# interpreter, that release installed first, then the module with its test
# extras (pip keeps the release, which satisfies the bound), and the suite.
#
# Usage: bash .ci/oldest.sh [PYTHON]
# PYTHON defaults to the newest pyenv CPython 3.11, else python3.  The last
# line is "oldest cryptography: passed" or "oldest cryptography: FAILED";
# the exit status is non-zero on failure.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-oldest.XXXXXX")
trap 'rm -rf "$work"' EXIT

say() { printf '%s\n' "$*"; }
fail() {
  say "$*"
  say "oldest cryptography: FAILED"
  exit 1
}

python=$(chosen_python "${1:-}")
[ -x "$python" ] || fail "no interpreter: $python"

# The bound, read from the [project] table: "cryptography>=X".
oldest=$("$python" - "$root/pyproject.toml" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
project = text.split("\n[project]\n", 1)[1].split("\n[", 1)[0]
found = re.findall(r'"cryptography>=([0-9][0-9.]*)"', project)
if len(found) != 1:
    sys.exit("pyproject.toml: expected one cryptography>=X in [project], found %r" % found)
print(found[0])
PY
) || fail "cannot read the lower bound of cryptography from pyproject.toml"
say "CPython $("$python" -c 'import platform; print(platform.python_version())'): $python"
say "oldest cryptography declared: $oldest"

fresh_venv "$python" "$work/venv"
case $? in
  1) fail "cannot make a virtual environment" ;;
  2) fail "cannot upgrade pip" ;;
esac
bin="$work/venv/bin"
# A wheel of that release, never a source build of it.
"$bin/python" -m pip install -q --only-binary=cryptography "cryptography==$oldest" \
  || fail "cannot install cryptography $oldest"
(cd "$root" && "$bin/python" -m pip install -q ".[test]" -C build-dir="$work/build") \
  || fail "cannot install the module"
installed=$("$bin/python" -c 'import cryptography; print(cryptography.__version__)')
[ "$installed" = "$oldest" ] || fail "cryptography $installed installed, not $oldest"
say "cryptography $installed installed"

mkdir -p "$work/outside"
if (cd "$work/outside" && "$bin/python" -m pytest -q -p no:cacheprovider "$root/tests"); then
  say "oldest cryptography: passed"
else
  say "oldest cryptography: FAILED"
  exit 1
fi
