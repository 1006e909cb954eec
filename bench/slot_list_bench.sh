#!/usr/bin/env bash
# Runs slot_list_bench through a real pcscd with the vpcd driver: tokensim
# serves a token in "QMX CCID KEY 0 00 00" and "QMX CCID KEY 0 00 01" stays
# empty. Run as root from the source tree after building:
#   bash bench/slot_list_bench.sh build [ROUNDS]
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$build/bin
pemberx=$(find "$build" -name 'libpemberx.so' -print -quit)
halvex=$(find "$build" -name 'libhalvex.so' -print -quit)
source "$here/../testing/harness/halvex_outside.sh"
halvex_outside_checks
halvex_outside_root slot-list-bench ERROR
"$bin/tokensim" create "$dir/card.token" --serial TSIM-SLOT-BENCH
"$here/../testing/harness/pcscd-session" --token "$dir/card.token" --bin "$bin" -- \
  "$build/bench/slot_list_bench" "$halvex" "$rounds"
