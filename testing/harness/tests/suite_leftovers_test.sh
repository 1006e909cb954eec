#!/usr/bin/env bash
# suite-leftovers: a run that leaves a process running (orphaned, in a
# session of its own) has it reported and stopped; a clean run reports
# nothing; the command's status is passed on. Another run at the same time
# (a second suite-leftovers whose command keeps a lock in its own system
# root's lock files, made during the first run) keeps its process, its lock
# and its files, and the first run reports nothing of it.
# Usage: suite_leftovers_test.sh SUITE-LEFTOVERS
set -euo pipefail

checker=$1
work=$(mktemp -d /tmp/velk-leftovers-test.XXXXXX)
other_pid=
cleanup() {
  [[ -n $other_pid ]] && kill "$other_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() {
  local report=$1
  shift
  "$checker" --report "$report" -- "$@"
}

# A clean run, its status passed on.
status=0
run "$work/clean" bash -c 'sleep 0.1 & wait; exit 3' || status=$?
((status == 3)) || fail "the command's status 3 came back as $status"
[[ -f $work/clean && ! -s $work/clean ]] || fail "a clean run reported: $(cat "$work/clean")"

# The other run: its command makes its root's lock files while the first
# run is under way and keeps a lock on one of them until told to stop.
other_root=$work/other-root
mkdir -p "$other_root"
run "$work/other" bash -c '
  until [[ -e $1/go ]]; do sleep 0.05; done
  mkdir -p "$0/locks" && : >"$0/locks/mutexes"
  exec flock "$0/locks/mutexes" bash -c "echo \$\$ >\"\$0/holder\"; until [[ -e \$0/stop ]]; do sleep 0.05; done" "$1"
' "$other_root" "$work" &
other_pid=$!

# The first run leaves a process behind; the other run's files and lock
# appear during it.
status=0
run "$work/left" bash -c '
  setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$0"
  : >"$1/go"
  until [[ -s $1/holder ]]; do sleep 0.05; done' "$work/pid" "$work" || status=$?
((status == 0)) || fail "the leaking command's status came back as $status"
pid=$(cat "$work/pid")
grep -qx "process still running: $pid sleep 300" "$work/left" || fail "the process $pid is not reported: $(cat "$work/left")"
kill -0 "$pid" 2>/dev/null && fail "the process $pid still runs"
(($(wc -l <"$work/left") == 1)) || fail "not the one thing left reported: $(cat "$work/left")"

holder=$(cat "$work/holder")
kill -0 "$holder" 2>/dev/null || fail "the other run's lock holder $holder was stopped"
[[ -f $other_root/locks/mutexes ]] || fail "the other run's lock file was removed"
flock -n "$other_root/locks/mutexes" true && fail "the other run's lock is no longer held"

# The other run ends cleanly on its own.
: >"$work/stop"
status=0
wait "$other_pid" || status=$?
other_pid=
((status == 0)) || fail "the other run's command ended with $status"
[[ -f $work/other && ! -s $work/other ]] || fail "the other run reported: $(cat "$work/other")"

((failures == 0)) || exit 1
echo "suite-leftovers reports and stops what a run leaves behind, and nothing of another run"
