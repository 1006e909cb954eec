#!/usr/bin/env bash
# skfdemo on a tokensim token through a real pcscd (testing/harness/pcscd-session).
# Usage: integration_real_pcscd.sh PCSCD-SESSION BIN-DIR SKFDEMO LIBPEMBERX
# Exit 77 (skipped) only where no private mount namespace can be made.
set -euo pipefail

session=$1 bin=$2 demo=$3 library=$4
if ! unshare --mount true 2>/dev/null && ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "SKIP: this machine cannot create a private mount namespace"
  exit 77
fi

dir=$(mktemp -d /tmp/integration-real-pcscd.XXXXXX)
# A system root of the test's own, its lock files with it.
export VELK_ROOT=$dir/root
mkdir "$VELK_ROOT"
trap 'rm -rf "$dir"' EXIT

serial=TSIM-INTEGRATION-7
"$bin/tokensim" create "$dir/card.token" --serial "$serial"
status=0
"$session" --token "$dir/card.token" --bin "$bin" -- "$demo" --skf "$library" >"$dir/out" 2>&1 || status=$?
cat "$dir/out"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
((status == 0)) || fail "the session ended with status $status"
grep -q "^    token reader: QMX CCID KEY 0" "$dir/out" || fail "no token reader \"QMX CCID KEY 0...\" listed"
grep -q "status word 9000" "$dir/out" || fail "no 9000 answer to GET DEVICE INFO"
# The device information carries the serial number of the token we made.
serial_hex=$(printf '%s' "$serial" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
sed -n '/^    answer:/,/^step/p' "$dir/out" | tr -d ' \n' | grep -q "$serial_hex" ||
  fail "the answer does not hold the token's serial number"
# A fresh token: the application is created after device authentication,
# and the file written through it reads back the same.
grep -q "^    created and opened the application VELK_APP" "$dir/out" || fail "the application VELK_APP was not created"
grep -q '^    read [0-9]* bytes (SKF_ReadFile): "Written by skfdemo through libpemberx.so."' "$dir/out" ||
  fail "the file did not read back what was written"
# The key road: a token signature that the token verifies, a certificate
# that comes back as it went in, and a session key that deciphers what it
# enciphered.
grep -q "^    signature verified (SKF_ECCVerify)" "$dir/out" || fail "the token's signature was not verified"
grep -q "^    the exported certificate equals the imported one" "$dir/out" || fail "the certificate did not come back"
grep -q '^    deciphered (SKF_DecryptInit, SKF_Decrypt): "A message signed on the token by skfdemo."' "$dir/out" ||
  fail "the session key did not decipher what it enciphered"
grep -q "all steps done" "$dir/out" || fail "skfdemo did not finish"

((failures == 0))
