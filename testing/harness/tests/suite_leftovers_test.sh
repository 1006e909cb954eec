#!/usr/bin/env bash
# suite-leftovers: a run that leaves a process running (orphaned, in a
# session of its own) and a shared-memory object behind is reported and
# cleared away; a clean run reports nothing; objects that were there before
# the run are not the run's; the command's status is passed on. In a
# private /dev/shm, so that the other tests' objects are not touched.
# Usage: suite_leftovers_test.sh SUITE-LEFTOVERS ROOT-SHARED-OBJECTS
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
  if ! unshare --mount true 2>/dev/null; then
    echo "SKIP: no private mount namespace for a private /dev/shm (run as root)"
    exit 77
  fi
  exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$@"
fi
checker=$2 objects=$3
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
work=$(mktemp -d /tmp/velk-leftovers-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() {
  local report=$1
  shift
  "$checker" --objects-tool "$objects" --report "$report" -- "$@"
}

# A clean run, its status passed on.
status=0
run "$work/clean" bash -c 'sleep 0.1 & wait; exit 3' || status=$?
((status == 3)) || fail "the command's status 3 came back as $status"
[[ -f $work/clean && ! -s $work/clean ]] || fail "a clean run reported: $(cat "$work/clean")"

# A run that leaves both behind; an object from before the run stays.
touch /dev/shm/velk-0000000000000000-before
status=0
run "$work/left" bash -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$0"; : >/dev/shm/velk-1111111111111111-left' \
  "$work/pid" || status=$?
((status == 0)) || fail "the leaking command's status came back as $status"
pid=$(cat "$work/pid")
grep -qx "process still running: $pid sleep 300" "$work/left" || fail "the process $pid is not reported: $(cat "$work/left")"
kill -0 "$pid" 2>/dev/null && fail "the process $pid still runs"
grep -qx "shared-memory object left: /dev/shm/velk-1111111111111111-left" "$work/left" ||
  fail "the object is not reported: $(cat "$work/left")"
[[ ! -e /dev/shm/velk-1111111111111111-left ]] || fail "the object left behind was not removed"
[[ -e /dev/shm/velk-0000000000000000-before ]] || fail "an object from before the run was removed"
grep -q before "$work/left" && fail "an object from before the run is reported"
(($(wc -l <"$work/left") == 2)) || fail "not the two things left reported: $(cat "$work/left")"

((failures == 0)) || exit 1
echo "suite-leftovers reports and clears what a run leaves behind"
