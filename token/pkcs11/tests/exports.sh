#!/usr/bin/env bash
# Every symbol libhalvex.so defines for its callers, compared with the exact
# list of the 68 functions of the version 2 list and C_GetPkcs11Version:
# nothing missing, nothing more (no data, no C++ symbols).
# Usage: exports.sh LIBHALVEX EXPECTED-LIST
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | LC_ALL=C sort)
if ! diff <(LC_ALL=C sort "$expected") <(printf '%s\n' "$actual"); then
  echo "FAIL: the exports of $lib differ from $expected (< missing, > extra)" >&2
  exit 1
fi
# Each export is a function.
others=$(nm -D --defined-only "$lib" | awk '$2 != "T"' | wc -l)
[[ $others -eq 0 ]] || { echo "FAIL: $others defined symbols are not functions" >&2; exit 1; }
echo "$(wc -l <"$expected") exports as listed"
