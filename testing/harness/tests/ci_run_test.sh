#!/usr/bin/env bash
# .ci/run leaves nothing in the temporary folder, whether the suite passes or
# fails: it runs in a copy of the repository's scripts whose stages (install,
# build, tests, fuzz seeds, screenshots) are stand-ins that only report, with
# a temporary folder of its own.
# Usage: ci_run_test.sh SOURCE-DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d /tmp/velk-ci-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree/.ci" "$tree/scripts" "$tree/build" "$work/bin"
cp "$source_dir/.ci/run" "$tree/.ci/run"
cp "$source_dir/scripts/stages.sh" "$tree/scripts/stages.sh"
# The stages the suite's own scripts would run, and the programs .ci/run
# calls by name (sysctl would change the machine's settings).
for name in test fuzz screenshots; do
  printf '#!/usr/bin/env bash\necho "%s ran"\nexit "${STAND_IN_STATUS:-0}"\n' "$name" >"$tree/scripts/$name"
  chmod +x "$tree/scripts/$name"
done
for name in ctest sysctl; do
  printf '#!/usr/bin/env bash\nexit 0\n' >"$work/bin/$name"
  chmod +x "$work/bin/$name"
done

for status in 0 1; do
  tmp=$work/tmp-$status
  mkdir "$tmp"
  rc=0
  out=$(STAND_IN_STATUS=$status TMPDIR=$tmp PATH="$work/bin:$PATH" CI=true bash "$tree/.ci/run" 2>&1 </dev/null) || rc=$?
  [[ $out == *"test ran"* ]] || fail "the suite's stage did not run (status $status): $out"
  ((rc == status)) || fail "the run's status $rc, not the suite's $status"
  left=$(ls -A "$tmp")
  [[ -z $left ]] || fail "a run whose suite answered $status left in the temporary folder: $left"
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
