#!/usr/bin/env bash
# Every program answers --help and --version on the terminal, without a
# display and without starting anything else, and says why when it ends
# with an error code.
# Usage: help_version_test.sh VERSION TESSMOOR BREVLIFT QUILLSET VELKREG VELK-SETUP
set -euo pipefail

version=$1
shift
dir=$(mktemp -d /tmp/help-version.XXXXXX)
trap 'rm -rf "$dir"' EXIT
# No display of any kind, and a system root that holds nothing.
run() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM VELK_ROOT="$dir/root" "$@"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for program in "$@"; do
  name=$(basename "$program")
  status=0
  run "$program" --help >"$dir/out" 2>"$dir/err" || status=$?
  ((status == 0)) || fail "$name --help ended with $status: $(cat "$dir/err")"
  [[ $(head -c $((${#name} + 7)) "$dir/out") == "usage: $name" ]] || fail "$name --help: no usage on stdout"
  [[ ! -s $dir/err ]] || fail "$name --help wrote to stderr: $(cat "$dir/err")"
  status=0
  run "$program" --version >"$dir/out" 2>"$dir/err" || status=$?
  ((status == 0)) || fail "$name --version ended with $status"
  [[ $(cat "$dir/out") == "$name $version" ]] || fail "$name --version said '$(cat "$dir/out")', not '$name $version'"
done
[[ ! -e $dir/root ]] || fail "an answer touched the system root"

# Ending with an error code, each says why on stderr.
expect_reason() {  # STATUS PATTERN PROGRAM ARGS...
  local want=$1 pattern=$2 status=0
  shift 2
  run "$@" >"$dir/out" 2>"$dir/err" || status=$?
  ((status == want)) || fail "$(basename "$1") ${*:2}: status $status, not $want"
  grep -q -- "$pattern" "$dir/err" || fail "$(basename "$1") ${*:2}: no '$pattern' in: $(cat "$dir/err")"
}
for program in "$@"; do
  case $(basename "$program") in
    tessmoor) expect_reason 2 "not registered.*tessmoor /RegServer" "$program" ;;
    velkreg) expect_reason 2 "^usage: velkreg" "$program" frobnicate ;;
    velk-setup) expect_reason 2 "velk-setup: unknown option --frobnicate" "$program" --frobnicate ;;
  esac
done

((failures == 0)) || exit 1
echo "every program answered --help and --version"
