#!/usr/bin/env bash
# libhalvex.so on a tokensim token through a real pcscd: the module binds
# Pemberx by the registry's path when it is loaded, and C_Initialize puts
# the token into slot 2.
# Usage: real_pcscd.sh PCSCD-SESSION BIN-DIR PROBE LIBHALVEX LIBPEMBERX
# Exit 77 (skipped) where no private mount namespace can be made or HKLM
# cannot be written.
set -euo pipefail

session=$1 bin=$2 probe=$3 halvex=$4 pemberx=$5
source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/harness/halvex_outside.sh"
halvex_outside_checks


halvex_outside_root halvex-real-pcscd DEBUG
"$bin/tokensim" create "$dir/card.token" --serial TSIM-HALVEX-REAL
status=0
"$session" --token "$dir/card.token" --bin "$bin" -- "$probe" "$halvex" >"$dir/out" 2>&1 || status=$?
cat "$dir/out"
[[ $status -eq 0 ]] || cat "$dir/error.log" 2>/dev/null || true

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
((status == 0)) || fail "the session ended with status $status"
grep -q "^C_Initialize: 0x0$" "$dir/out" || fail "C_Initialize failed"
grep -q "^library: Kiv for ukey" "$dir/out" || fail "no library information"
# The software token in slot 1 (neither removable nor a hardware slot), the
# USB token in slot 2.
grep -q "^slots with a token: 1 2$" "$dir/out" || fail "the tokens are not in slots 1 and 2"
grep -q "^slot 1 flags 0x1$" "$dir/out" || fail "slot 1 does not show the software token"
grep -q "^slot 2 flags 0x7$" "$dir/out" || fail "slot 2 does not show a present token"
grep -q "^C_Finalize: 0x0$" "$dir/out" || fail "C_Finalize failed"
# The token was connected through the SKF library: its record was made for
# token id 1, and its store was looked for on the card.
grep -q "CIII_CreateTokenStruct tokenId \[0x1\]" "$dir/debug.log" || fail "no USB token record was made"
grep -q "CII_Kiv_ReadData filename" "$dir/debug.log" || fail "the token's store was not read"

# ---------------------------------------------------------------------------
# A container written by SKF calls (skfdemo leaves an SM2 signing pair and
# its certificate in "VELK_DEMO" on a fresh token) is listed by pkcs11-tool
# as the module's rebuilt objects.
container_objects() {
  if ! command -v pkcs11-tool >/dev/null; then
    echo "SKIP (container objects): pkcs11-tool is not installed"
    return 0
  fi
  local token=$dir/containers.token out=$dir/containers.out status=0
  "$bin/tokensim" create "$token" --serial TSIM-HALVEX-CONT
  "$session" --token "$token" --bin "$bin" -- bash -c '
    "$1" --skf "$2" >/dev/null || { echo "skfdemo failed"; exit 1; }
    if [[ -n ${VELK_CLIENT_PRELOAD:-} ]]; then
      export LD_PRELOAD="$VELK_CLIENT_PRELOAD" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
    fi
    pkcs11-tool --module "$3" --slot 2 -O' _ "$bin/skfdemo" "$pemberx" "$halvex" >"$out" 2>&1 || status=$?
  cat "$out"
  ((status == 0)) || fail "the container session ended with status $status"
  grep -q "^Certificate Object" "$out" || fail "pkcs11-tool lists no certificate of the container"
  grep -q "^Public Key Object" "$out" || fail "pkcs11-tool lists no public key of the container"
  [[ $(grep -c "label: *VELK_DEMO" "$out") -eq 2 ]] || fail "the container's objects do not carry its name"
  grep -q "^Private Key Object" "$out" && fail "a private key is listed without a login"
  return 0
}
container_objects

((failures == 0))
