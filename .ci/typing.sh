#!/usr/bin/env bash
# The wheel and the types, end to end:
#
#   1. `pip wheel .` builds the wheel (in a folder of its own, so the
#      repository's build/ is left alone);
#   2. a fresh virtual environment installs it with its test extras, and the test
#      suite runs against it from a folder outside the repository;
#   3. with mypy installed there (where mypy runs: CPython 3.10 and later),
#      - mypy checks tests/typing/client.py, a host of the module that
#        sees it only through the installed stubs: every line marked
#        "# E: TEXT" must be reported with an error containing TEXT, and
#        nothing else may be;
#      - mypy's stubtest compares the stubs with the built module;
#      - mypy checks examples/tour.py and the installed companion.
#
# Usage: bash .ci/typing.sh [PYTHON]
# PYTHON defaults to the newest pyenv CPython 3.11, else python3.
# Prints one line per step and fails if any step fails.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-typing.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/logs"
mkdir -p "$log" "$work/outside"

say() { printf '%s\n' "$*"; }

# System packages that the build needs: a C++ compiler.
if ! command -v g++ >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  say "installing g++"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++) >"$log/apt.txt" 2>&1 \
    || { cat "$log/apt.txt"; say "apt-get failed"; exit 1; }
fi

python=${1:-}
if [ -z "$python" ] && command -v pyenv >/dev/null 2>&1; then
  version=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.11\.[0-9]+$' | sort -t. -k3 -n | tail -1)
  [ -n "$version" ] && python="$(pyenv root)/versions/$version/bin/python"
fi
[ -n "$python" ] || python=$(command -v python3)
version=$("$python" -c 'import platform; print(platform.python_version())') || exit 1
say "CPython $version: $python"

status=0
results=()
# Runs a step with its output in a log; on failure shows the log's end.
step() {
  local name=$1
  shift
  if "$@" >"$log/$name.txt" 2>&1; then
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
  "$python" -m venv "$work/build-venv" &&
    "$work/build-venv/bin/python" -m pip install -q --upgrade pip &&
    (cd "$root" && "$work/build-venv/bin/python" -m pip wheel --no-deps -w "$work/dist" \
      -C build-dir="$work/build" .) &&
    ls "$work"/dist/quillon-*.whl
}

install_wheel() {
  "$python" -m venv "$venv" &&
    "$bin/python" -m pip install -q --upgrade pip &&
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

run_tests() {
  cd "$work/outside" && "$bin/python" -m pytest -q -p no:cacheprovider "$root/tests"
}

# mypy's report on the client, held against the "# E:" marks of its lines.
check_client() {
  cd "$work/outside" || return 1
  "$bin/python" -m mypy --no-error-summary --hide-error-context --no-pretty --show-error-codes \
    --cache-dir "$work/mypy-cache" "$root/tests/typing/client.py" >"$work/client.txt" 2>&1
  local code=$?
  cat "$work/client.txt"
  if [ "$code" -ne 1 ]; then
    say "mypy exited with $code: expected 1, the client's errors"
    return 1
  fi
  "$bin/python" - "$root/tests/typing/client.py" "$work/client.txt" <<'PY'
import os
import re
import sys

client, report = sys.argv[1], sys.argv[2]
expected = {}
with open(client, encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        mark = re.search(r"#\s*E:\s*(.+?)\s*$", line)
        if mark:
            expected[number] = mark.group(1)
reported, problems = {}, []
with open(report, encoding="utf-8") as f:
    for line in f:
        line = line.rstrip("\n")
        error = re.match(r"(.+?):(\d+): error: (.*?)(?:  \[[a-z-]+\])?$", line)
        if error is None:
            continue
        if os.path.abspath(error.group(1)) != os.path.abspath(client):
            problems.append("an error outside the client: " + line)
            continue
        reported.setdefault(int(error.group(2)), []).append(error.group(3))
for number, text in sorted(expected.items()):
    if not any(text in message for message in reported.get(number, [])):
        problems.append("line %d: no error reading %r (reported: %r)" % (number, text, reported.get(number, [])))
for number, messages in sorted(reported.items()):
    if number not in expected:
        problems.append("line %d: unexpected error %r" % (number, messages))
for problem in problems:
    print(problem)
print("client: %d wrong uses reported, %d problems" % (len(expected), len(problems)))
sys.exit(1 if problems or not expected else 0)
PY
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
  step "tests" run_tests
  tail -1 "$log/tests.txt"
  if "$bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
    step "mypy install" "$bin/python" -m pip install mypy
    if [ $status -eq 0 ]; then
      step "client" check_client
      tail -1 "$log/client.txt"
      step "stubtest" stubtest
      step "tour" check_tour
      step "companion" check_companion
    fi
  else
    results+=("mypy: not run on CPython $version (it needs 3.10 or later)")
  fi
fi

say ""
say "== quillon wheel and types (CPython $version) =="
for line in "${results[@]}"; do say "$line"; done
exit $status
