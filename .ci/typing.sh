#!/usr/bin/env bash
# The wheel and the types, end to end:
#
#   1. `pip wheel .` builds the wheel (in a folder of its own, so the
#      repository's build/ is left alone);
#   2. a fresh virtual environment installs it with its test extras (the
#      suite runs against the release wheels, .ci/installed.sh);
#   3. with mypy installed there (the newest that the interpreter takes),
#      - mypy checks tests/typing/client.py, a host of the module that
#        sees it only through the installed stubs, under --strict and
#        --warn-unused-ignores: its right uses are stated with assert_type,
#        its wrong uses carry the "# type: ignore[CODE]" of the error they
#        must raise, and any other error or unneeded ignore fails;
#      - mypy's stubtest compares the stubs with the built module;
#      - mypy checks examples/tour.py and the installed companion.
#
# Usage: bash .ci/typing.sh [PYTHON]
# PYTHON defaults to the newest pyenv CPython 3.11, else python3.
# Prints one line per step and fails if any step fails.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/.ci/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-typing.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/logs"
mkdir -p "$log" "$work/outside"

say() { printf '%s\n' "$*"; }

# System packages that the build needs: a C++ compiler (without apt-get,
# status 2, the build says that it is missing).
need_command g++ g++
install_needed "$log/apt.txt" || [ $? -eq 2 ] || { say "apt-get failed"; exit 1; }

python=$(chosen_python "${1:-}")
version=$("$python" -c 'import platform; print(platform.python_version())') || exit 1
say "CPython $version: $python"

status=0
results=()
# Runs a step with its output in a log; on failure shows the log's end.
step() {
  local name=$1
  shift
  if in_log "$log/$name.txt" "$@"; then
    results+=("$name: passed")
  else
    results+=("$name: FAILED")
    status=1
    tail -80 "$log/$name.txt"
  fi
}

venv="$work/venv"
bin="$venv/bin"

build_wheel() {
  fresh_venv "$python" "$work/build-venv" &&
    (cd "$root" && "$work/build-venv/bin/python" -m pip wheel --no-deps -w "$work/dist" \
      -C build-dir="$work/build" .) &&
    ls "$work"/dist/quillon-*.whl &&
    # The licence ships in the wheel.
    "$work/build-venv/bin/python" - "$work"/dist/quillon-*.whl <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
licences = [name for name in names if name.endswith("/LICENSE") and ".dist-info/" in name]
assert licences, "no LICENSE in the wheel"
print("licence:", licences[0])
PY
}

install_wheel() {
  fresh_venv "$python" "$venv" &&
    wheel=$(ls "$work"/dist/quillon-*.whl) &&
    "$bin/python" -m pip install "$wheel[test]" &&
    # The packages are the wheel's, not the repository's.
    (cd "$work/outside" && "$bin/python" -c '
import os, sys, quillon, quillon_peer
site = os.path.dirname(quillon.__file__)
assert site.startswith(sys.prefix), site
assert os.path.dirname(os.path.dirname(quillon_peer.__file__)) == site
assert os.path.isfile(os.path.join(site, "quillon-stubs", "__init__.pyi"))
print("installed in", site)')
}

# The client, with mypy's own means: assert_type on every right use, and on
# every wrong use a "# type: ignore[CODE]" that --warn-unused-ignores
# requires to be needed (an error of another code is reported as itself).
# The check must pass with no error at all, and the wrong uses must be
# there.
check_client() {
  cd "$work/outside" || return 1
  local ignores
  ignores=$(grep -c '# type: ignore\[[a-z-]*\]$' "$root/tests/typing/client.py")
  [ "$ignores" -gt 0 ] || { say "the client has no wrong uses"; return 1; }
  "$bin/python" -m mypy --strict --warn-unused-ignores --enable-error-code ignore-without-code \
    --no-pretty --show-error-codes --cache-dir "$work/mypy-cache" "$root/tests/typing/client.py" &&
    say "client: $ignores wrong uses reported as marked, no other error"
}

stubtest() {
  cd "$work/outside" && "$bin/python" -m mypy.stubtest quillon
}

check_tour() {
  cd "$work/outside" &&
    "$bin/python" -m mypy --cache-dir "$work/mypy-cache" --check-untyped-defs --warn-unused-ignores \
      "$root/examples/tour.py"
}

# The installed copy, with the _build.py that the build wrote.
check_companion() {
  cd "$work/outside" && "$bin/python" -m mypy --cache-dir "$work/mypy-cache" --strict -p quillon_peer
}

step "wheel" build_wheel
if [ $status -eq 0 ]; then
  step "install" install_wheel
fi
if [ $status -eq 0 ]; then
  # The newest mypy that pip finds for this interpreter (1.4 on 3.7).
  step "mypy install" "$bin/python" -m pip install mypy
  if [ $status -eq 0 ]; then
    step "client" check_client
    tail -1 "$log/client.txt"
    step "stubtest" stubtest
    step "tour" check_tour
    step "companion" check_companion
  fi
fi

say ""
say "== quillon wheel and types (CPython $version) =="
for line in "${results[@]}"; do say "$line"; done
exit $status
