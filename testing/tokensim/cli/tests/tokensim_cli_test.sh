#!/usr/bin/env bash
# tokensim create / show / usage errors. Usage: tokensim_cli_test.sh PATH-TO-TOKENSIM
set -euo pipefail

TOKENSIM=$1
dir=$(mktemp -d /tmp/tokensim-cli-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run EXPECTED-STATUS ARGS...: runs tokensim, keeps stdout/stderr in $dir/out, $dir/err.
run() {
  local expected=$1
  shift
  local status=0
  "$TOKENSIM" "$@" >"$dir/out" 2>"$dir/err" || status=$?
  # Under the sanitizers a report can hide behind an expected failure status.
  if grep -qE "ERROR: (Address|Leak)Sanitizer|runtime error:" "$dir/err"; then
    fail "tokensim $*: sanitizer report: $(cat "$dir/err")"
    return 1
  fi
  if [[ $status != "$expected" ]]; then
    fail "tokensim $* exited $status, expected $expected; stderr: $(cat "$dir/err")"
    return 1
  fi
}

# --- create and show --------------------------------------------------------
run 0 create "$dir/a.token" --serial SN-CLI-0001 --label "CLI LABEL"
[[ -s $dir/a.token ]] || fail "create wrote no file"
run 0 show "$dir/a.token"
grep -q "SN-CLI-0001" "$dir/out" || fail "show does not print the serial number"
grep -q "CLI LABEL" "$dir/out" || fail "show does not print the label"

# --- create refuses an existing file and leaves it alone ---------------------
before=$(sha256sum <"$dir/a.token")
run 1 create "$dir/a.token" --serial OTHER
grep -qi "exists" "$dir/err" || fail "refusal does not say the file exists: $(cat "$dir/err")"
[[ $(sha256sum <"$dir/a.token") == "$before" ]] || fail "refused create changed the file"

# --- --devkey validation: 32 hex digits, nothing else --------------------------
bad_keys=(
  ""                                   # empty
  "00112233"                           # too short
  "0011223344556677889900AABBCCDDE"    # 31 digits
  "0011223344556677889900AABBCCDDEEF"  # 33 digits
  "0011223344556677889900AABBCCDDEEFF" # 34 digits
  "0011223344556677889900AABBCCDDZZ"   # not hex
  "00 11223344556677889900AABBCCDDE"   # blank inside
)
for key in "${bad_keys[@]}"; do
  if run 2 create "$dir/bad.token" "--devkey=$key"; then
    grep -q "devkey" "$dir/err" || fail "--devkey '$key': message does not name the option"
  fi
  if [[ -e $dir/bad.token ]]; then
    fail "--devkey '$key' still wrote a file"
    rm -f "$dir/bad.token"
  fi
done

# --- show never prints the device key ----------------------------------------
# "ABCDEFGHIJKLMNOP" as hex, so a leak would show as text or as hex.
run 0 create "$dir/key.token" --devkey 4142434445464748494a4b4c4d4e4f50
run 0 show "$dir/key.token"
for secret in ABCDEFGHIJKLMNOP 4142434445464748494A4B4C4D4E4F50 "41 42 43 44"; do
  if grep -qiF "$secret" "$dir/out"; then fail "show prints the device key ($secret)"; fi
done
run 0 show "$dir/a.token"   # default key "9071350624081735"
for secret in 9071350624081735 39303731333530363234303831373335 "39 30 37 31"; do
  if grep -qiF "$secret" "$dir/out"; then fail "show prints the default device key ($secret)"; fi
done
# Different keys really are stored (the state files differ).
run 0 create "$dir/key2.token" --devkey 00112233445566778899AABBCCDDEEFF
cmp -s "$dir/key.token" "$dir/key2.token" && fail "--devkey does not reach the state file"

# --- files that are not tokens -----------------------------------------------
run 1 show "$dir/missing.token" || true
printf 'not a token' >"$dir/junk.token"
run 1 show "$dir/junk.token" || true
run 1 serve "$dir/missing.token" --port 40000 || true

# --- usage errors: exit 2 with the usage text ---------------------------------
usage_cases=(
  ""
  "frobnicate x"
  "create"
  "create $dir/u.token --colour blue"
  "create $dir/u.token --serial"
  "create $dir/u.token --serial="
  "create $dir/u.token --label 0123456789012345678901234567890123"
  "create $dir/u.token --serial 0123456789012345678901234567890123"
  "create $dir/u.token extra"
  "create $dir/u.token --serial A --serial B"
  "show"
  "show $dir/a.token $dir/a.token"
  "serve $dir/a.token"
  "serve $dir/a.token --port 0"
  "serve $dir/a.token --port 65536"
  "serve $dir/a.token --port 12ab"
  "serve $dir/a.token --port 1000 --host="
)
for words in "${usage_cases[@]}"; do
  # shellcheck disable=SC2086 # the words are meant to split
  if run 2 $words; then
    grep -q "^usage: tokensim" "$dir/err" || fail "'$words': no usage text"
  fi
done
[[ ! -e $dir/u.token ]] || fail "a usage error still wrote a file"
run 0 --help && { grep -q "^usage: tokensim" "$dir/out" || fail "--help prints no usage"; }

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "tokensim CLI: all checks passed"
