# The set-up that the CI scripts share, sourced by each of them after it
# has set `root` (the repository) and defined its own `say`:
#
#     root=$(cd "$(dirname "$0")/.." && pwd)
#     . "$root/.ci/lib.sh"
#
# System packages, interpreters and virtual environments, the one build of
# the checks that test a build of their own (aes_fallback.sh, fma.sh), steps
# run with a log of their own, and the Debian roots of sid.sh, wheels.sh and installed.sh
# (which also set `work`, the run's folder, and `target`, the root inside
# it).  Nothing here prints a line of its own but through the script's
# `say`, and every function returns a status for the script to act on (none
# exits, but `step`, whose failure ends the run, and `finish_check`, an EXIT
# trap).

# ------------------------------------------------------- system packages

# The Debian packages that the script still needs, filled by the need_*
# functions and installed by install_needed.
need=()

# Adds package $2 to `need` when there is no command $1.
need_command() {
  command -v "$1" >/dev/null 2>&1 || need+=("$2")
}

# Adds package $2 to `need` when there is no file $1.
need_file() {
  [ -f "$1" ] || need+=("$2")
}

# Adds each package named to `need` that dpkg has not installed (none on a
# system without dpkg).
need_packages() {
  command -v dpkg >/dev/null 2>&1 || return 0
  local package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
  done
}

# Installs the packages named, quietly and without questions.
apt_install() {
  # (Waiting for the package database where another install holds it.)
  apt-get -o Acquire::Retries=5 -o DPkg::Lock::Timeout=600 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 -o DPkg::Lock::Timeout=600 install -y -qq "$@"
}

# Installs what `need` names, if anything, saying so; apt-get's output goes
# to the file $1 and is shown when it fails.  Returns 1 when apt-get fails,
# 2 when there is no apt-get to install with (nothing said then).
install_needed() {
  local log=$1
  [ ${#need[@]} -gt 0 ] || return 0
  command -v apt-get >/dev/null 2>&1 || return 2
  say "installing ${need[*]}"
  (apt_install "${need[@]}") >"$log" 2>&1 || { cat "$log"; return 1; }
}

# ------------------------------------------ interpreters and environments

# The interpreter of pyenv's newest build of CPython $1 ("3.11"), printed;
# returns 1 when pyenv has none.
newest_pyenv_python() {
  command -v pyenv >/dev/null 2>&1 || return 1
  local version python
  version=$(pyenv versions --bare 2>/dev/null | grep -E "^${1//./\\.}\\.[0-9]+$" | sort -t. -k3 -n | tail -1)
  [ -n "$version" ] || return 1
  python="$(pyenv root)/versions/$version/bin/python"
  [ -x "$python" ] || return 1
  printf '%s\n' "$python"
}

# The interpreter of a check that runs one: $1 when given, else pyenv's
# newest CPython 3.11, else python3.
chosen_python() {
  if [ -n "${1:-}" ]; then
    printf '%s\n' "$1"
  else
    newest_pyenv_python 3.11 || command -v python3
  fi
}

# A fresh virtual environment of interpreter $1 in the folder $2, with pip
# upgraded.  Returns 1 when the environment cannot be made, 2 when pip
# cannot be upgraded.
fresh_venv() {
  "$1" -m venv "$2" || return 1
  "$2/bin/python" -m pip install -q --upgrade pip || return 2
}

# ------------------------------------------------ a check of one build

# A check that builds the module once, in a fresh virtual environment of its
# own, and runs tests against it (aes_fallback.sh, fma.sh) sets `work`, its
# folder, and `outcome`, "FAILED" until its last step sets "passed", and
# installs `finish_check` as its EXIT trap.

# The EXIT trap of such a check: when it passed, its folder is removed and
# it says "passed"; otherwise it says where the build and its logs are kept,
# then "FAILED", and the script exits with a failing status.
finish_check() {
  local status=$?
  trap - EXIT
  if [ "$outcome" = passed ] && [ $status -eq 0 ]; then
    rm -rf "$work"
    say passed
  else
    say "the build and its logs are kept in $work"
    say FAILED
    [ $status -ne 0 ] || status=1
  fi
  exit $status
}

# The module and its test extras built into a fresh virtual environment of
# interpreter $1 in $work/venv, with the pip install options that follow $1
# and the build folder $work/build; pip's output goes to $work/pip.txt.
# Sets `py` to the environment's interpreter and says which it is.  Returns
# 1, having said why (and shown pip's output), when the environment cannot
# be made or the build fails.
build_under_test() {
  local python=$1 venv="$work/venv"
  shift
  # (pip's upgrade may fail: the install below then says what is wrong.)
  fresh_venv "$python" "$venv" >"$work/pip.txt" 2>&1
  if [ $? -eq 1 ]; then
    cat "$work/pip.txt"
    say "cannot make a venv with $python"
    return 1
  fi
  py="$venv/bin/python"
  say "interpreter: $("$py" -c 'import platform, sys; print(platform.python_version(), sys.executable)')"
  if ! "$py" -m pip install ".[test]" "$@" --config-settings=build-dir="$work/build" >>"$work/pip.txt" 2>&1; then
    tail -60 "$work/pip.txt"
    say "the build failed"
    return 1
  fi
}

# ------------------------------------------------------------------ steps

# Runs the command (in this shell) with both its streams in the file $1,
# and sets `took` to the seconds it ran.  Returns the command's status.
in_log() {
  # Names of its own: the command sees this function's locals.
  local in_log_file=$1 in_log_begun in_log_status
  shift
  in_log_begun=$(date +%s)
  "$@" >"$in_log_file" 2>&1
  in_log_status=$?
  took=$(( $(date +%s) - in_log_begun ))
  return $in_log_status
}

# A step of a run that stops at the first failure: the command runs with
# its output in $work/logs/NAME.txt; the step then says its name and time,
# or that it failed, shows the last `step_tail` lines of its log (60 unless
# set) and ends the script with status 1.
step() {
  local name=$1
  shift
  if in_log "$work/logs/$name.txt" "$@"; then
    say "$name (${took}s)"
  else
    say "$name failed after ${took}s:"
    tail -n "${step_tail:-60}" "$work/logs/$name.txt"
    exit 1
  fi
}

# ----------------------------------------------------------- Debian roots

# Debian entries of the host's apt sources, one line each:
#   URI SUITE KEYRING COMPONENTS...
# (KEYRING is "-" when the entry names none).  Both the one-line format of
# sources.list and the deb822 format of *.sources are read; only binary
# ("deb") entries that are enabled count.
host_sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '
      /^[[:space:]]*deb[[:space:]]/ {
        sub(/#.*/, "")
        keyring = "-"
        if (match($0, /\[[^]]*\]/)) {
          opts = substr($0, RSTART + 1, RLENGTH - 2)
          $0 = substr($0, 1, RSTART - 1) substr($0, RSTART + RLENGTH)
          if (match(opts, /signed-by=[^[:space:]]+/)) keyring = substr(opts, RSTART + 10, RLENGTH - 10)
        }
        $0 = $0
        if (NF < 3) next
        line = $2 " " $3 " " keyring
        for (i = 4; i <= NF; i++) line = line " " $i
        print line
      }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush(   n, u, s, i, j, uri, suite, line) {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled !~ /^[[:space:]]*no/) {
          n = split(uris, u, /[[:space:]]+/)
          m = split(suites, s, /[[:space:]]+/)
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
            if (u[i] == "" || s[j] == "") continue
            line = u[i] " " s[j] " " (keyring == "" ? "-" : keyring)
            if (components != "") line = line " " components
            print line
          }
        }
        types = uris = suites = components = keyring = enabled = ""
        field = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ {
        # a continuation line: only the keyring field may have one (an
        # inline key), which leaves no file to name
        if (field == "signed-by") keyring = "-"
        next
      }
      {
        field = tolower($0); sub(/:.*/, "", field)
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value); sub(/[[:space:]]+$/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "components") components = value
        else if (field == "signed-by") keyring = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$file"
  done
}

# The host's Debian suite (VERSION_CODENAME of /etc/os-release), printed;
# returns 1 when the host is no Debian.
host_debian_suite() {
  [ -r /etc/os-release ] || return 1
  local suite
  suite=$(. /etc/os-release && [ "${ID:-}" = debian ] && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || return 1
  printf '%s\n' "$suite"
}

# The host's Debian mirror, printed: the URI of the first entry of its apt
# sources for its own Debian suite (not that suite's -updates or -security,
# whose archives hold no other suite).  Returns 1 when there is none.
host_debian_mirror() {
  local suite mirror
  suite=$(host_debian_suite) || return 1
  mirror=$(host_sources | awk -v suite="$suite" '$1 !~ /^(cdrom|file):/ && $2 == suite { print $1; exit }')
  [ -n "$mirror" ] || return 1
  printf '%s\n' "$mirror"
}

# Sets `mirror` to the Debian mirror of the scripts that fetch from
# Debian's archive (sid.sh, windows.sh): QUILLON_SID_MIRROR, else the
# host's.  Returns 1, and says what to do, when neither gives one.
debian_mirror() {
  mirror=${QUILLON_SID_MIRROR:-$(host_debian_mirror)}
  [ -n "$mirror" ] && return 0
  say "no Debian mirror: this machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/*.list" \
      "and *.sources) name none for a Debian suite of its own; set QUILLON_SID_MIRROR to one"
  return 1
}


# INT, TERM and HUP end the script with the shell's status for each, so
# that its EXIT trap releases the root.
exit_on_signals() {
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Says so and returns 1 unless the script runs as root.
require_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  say "must run as root (debootstrap, mount and chroot)"
  return 1
}

install_debootstrap() {
  command -v debootstrap >/dev/null 2>&1 || apt_install debootstrap
}

# debootstrap with its arguments, tried up to three times: a package source
# may refuse a download now and then while many roots are made at once,
# and debootstrap itself never tries again.  $1 is the root's folder
# (among the arguments too), unmounted and emptied before each new try.
debootstrap_tries() {
  local folder=$1 try point
  shift
  for try in 1 2 3; do
    debootstrap "$@" && return 0
    [ $try -lt 3 ] || break
    echo "debootstrap failed (try $try of 3); again in $((10 * try))s"
    for point in $(awk -v top="$folder" '$5 == top || index($5, top "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
      umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null
    done
    rm -rf --one-file-system "$folder" && mkdir -p "$folder" || return 1
    sleep $((10 * try))
  done
  return 1
}

# The environment of every command inside the root, in the array
# `inside_env`: nothing of the host's but its proxy settings.
root_environment() {
  inside_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
              DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180)
  local name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!name:-}" ] && inside_env+=("$name=${!name}")
  done
  return 0
}

# What every root needs before apt-get runs in it: /proc, a /dev/shm, the
# host's resolver, and no service that starts.  dpkg there syncs nothing to
# disk (the root lives for one run), which makes the installs quicker.
mount_root_basics() {
  mount -t proc proc "$target/proc" || return 1
  mkdir -p "$target/dev/shm" && mount -t tmpfs tmpfs "$target/dev/shm" || return 1
  cp -L /etc/resolv.conf "$target/etc/resolv.conf" || return 1
  printf 'force-unsafe-io\n' >"$target/etc/dpkg/dpkg.cfg.d/quillon-unsafe-io" || return 1
  # A download that fails is tried again (many roots may fetch at once).
  printf 'Acquire::Retries "5";\n' >"$target/etc/apt/apt.conf.d/80quillon-retries" || return 1
  printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d" && chmod 755 "$target/usr/sbin/policy-rc.d"
}

# The repository's files, without git's or any build's, in /src/quillon of
# the root.
copy_tree() {
  mkdir -p "$target/src/quillon" &&
    tar -C "$root" --exclude=./.git --exclude=./build --exclude=./dist --exclude=./wheelhouse --exclude='./.venv*' \
        --exclude='__pycache__' --exclude=.pytest_cache -cf - . | tar -C "$target/src/quillon" -xf -
}

# Mount points under the root, deepest first.
mounts_under() {
  [ -n "$target" ] || return 0
  awk -v top="$target" '$5 == top || index($5, top "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

# Ends what still runs inside the root (processes this run started there),
# then unmounts everything under it.  0 when nothing is left mounted.
release_root() {
  [ -n "$target" ] && [ -d "$target" ] || return 0
  local pid link pids=()
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [ "$pid" = "$$" ] && continue
    case "$(readlink "$link" 2>/dev/null)" in
      "$target" | "$target"/*) pids+=("$pid") ;;
    esac
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null
    sleep 1
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  local point
  for point in $(mounts_under); do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  [ -z "$(mounts_under)" ]
}

# The EXIT trap of a script that makes one root and ends with `status`
# (sid.sh, installed.sh): the root released and its folder removed (said
# when something under it stays mounted, which fails the script too).
finish_root() {
  local code=$?
  trap - EXIT INT TERM HUP
  [ $code -eq 0 ] || status=1
  if [ -n "$target" ] && [ -d "$target" ] && ! remove_root; then
    say "could not unmount everything under $target"
    status=1
  fi
  exit $status
}

# Releases the root and removes the run's folder; returns 1, and keeps the
# folder, when something under the root is still mounted.
remove_root() {
  release_root || return 1
  # --one-file-system: never walk into anything still mounted.
  rm -rf --one-file-system "$work"
}

# ------------------------------------------------ Debian packages by hand

# The keyring that the host's apt sources name for the mirror $1, printed
# ("-" when none names one).
host_keyring_of() {
  host_sources | awk -v uri="$1" '$1 == uri && $3 != "-" { print $3; found = 1; exit } END { if (!found) print "-" }'
}

# Downloads the Debian packages named after the first three arguments, of
# suite $1 and architecture $2, into the folder $3, through an apt of its
# own (its lists and cache under $3/.apt), from the Debian mirror `mirror`
# (see debian_mirror): the host's own apt and dpkg are left alone.  Only the
# packages named are fetched, not what they depend on.
debian_debs() {
  local suite=$1 arch=$2 dest=$3 keyring
  shift 3
  local state="$dest/.apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$state/prefs"
  keyring=$(host_keyring_of "$mirror")
  if [ "$keyring" != "-" ]; then
    printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" >"$state/sources.list"
  else
    printf 'deb %s %s main\n' "$mirror" "$suite" >"$state/sources.list"
  fi
  : >"$state/status"
  local options=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/parts"
                 -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
                 -o Dir::Cache="$state/cache" -o Dir::Etc::Preferences="$state/prefs/none"
                 -o Dir::Etc::PreferencesParts="$state/prefs" -o APT::Architecture="$arch"
                 -o APT::Architectures::="$arch" -o Acquire::Languages=none
                 -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root -o Acquire::Retries=5)
  apt-get "${options[@]}" update -qq &&
    (cd "$dest" && apt-get "${options[@]}" download "$@")
}

# Unpacks every Debian package file in the folder $1 into the folder $2.
unpack_debs() {
  local deb
  for deb in "$1"/*.deb; do
    dpkg-deb -x "$deb" "$2" || return 1
  done
}

# Points every absolute symbolic link under the root $1 (a sysroot that is
# never entered) at the same path inside the root, so that the compiler
# and linker, which follow them from outside, never reach the host's files.
relink_inside() {
  local link to
  while IFS= read -r -d '' link; do
    to=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$1$to")" "$link" || return 1
  done < <(find "$1" -xdev -type l -lname '/*' ! -path "$1/dev/*" ! -path "$1/proc" -print0)
}

# pip inside the root `target` reaches the package index through whatever
# authority the host trusts: the host's certificate bundle, copied into the
# root and named in `inside_env` for pip alone.  Returns 1 when the host
# has none.
root_pip_cert() {
  local bundle
  for bundle in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
    if [ -n "$bundle" ] && [ -f "$bundle" ]; then
      mkdir -p "$target/root" && cp -L "$bundle" "$target/root/host-ca.pem" && inside_env+=(PIP_CERT=/root/host-ca.pem)
      return
    fi
  done
  return 1
}
