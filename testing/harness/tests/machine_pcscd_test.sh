#!/usr/bin/env bash
# The harness's pcscd runs beside the machine's without touching it. Inside a
# mount namespace of its own, this test plays the machine: its pcscd (its
# socket in /run/pcscd, a reader "MACHINE READER" of its own configuration
# with a card served by tokensim) keeps running while pcscd-session runs a
# command. The session must see only its own token reader and no USB driver;
# afterwards the machine's pcscd still runs on the same socket and still
# serves its card.
# Usage: machine_pcscd_test.sh PCSCD-SESSION BIN-DIR
# Exit 77 (skipped) when not root: playing the machine needs its folders.
set -euo pipefail

session=$1 bin=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ ${3:-} != --inside ]]; then
  if (($(id -u) != 0)) || ! unshare --mount true 2>/dev/null; then
    echo "SKIP: playing the machine's pcscd needs root and a private mount namespace"
    exit 77
  fi
  mkdir -p /run/pcscd
  exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" "$session" "$bin" --inside
fi

dir=$(mktemp -d /tmp/machine-pcscd.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The machine: its run folder, its reader configuration, its pcscd and card.
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
mkdir "$dir/reader.conf.d"
port=$((30000 + RANDOM % 20000))
sed -e "s/@PORT@/$port/g" -e 's/^FRIENDLYNAME .*/FRIENDLYNAME "MACHINE READER"/' \
  "$here/../reader.conf.d/tokensim" >"$dir/reader.conf.d/machine"
mount --bind "$dir/reader.conf.d" /etc/reader.conf.d
"$bin/tokensim" create "$dir/machine.token" --serial TSIM-MACHINE-0001
"$bin/tokensim" create "$dir/session.token" --serial TSIM-SESSION-0001
pcscd --foreground >"$dir/pcscd.log" 2>&1 &
machine_pcscd=$!
pids+=("$machine_pcscd")
"$bin/tokensim" serve "$dir/machine.token" --port "$port" >"$dir/tokensim.log" 2>&1 &
pids+=("$!")
for ((i = 0; i < 100; i++)); do
  "$bin/pcsclist" --reader "MACHINE READER" --present >/dev/null 2>&1 && break
  kill -0 "$machine_pcscd" 2>/dev/null || break
  sleep 0.1
done
if ! "$bin/pcsclist" --reader "MACHINE READER" --present >/dev/null 2>&1; then
  cat "$dir/pcscd.log" "$dir/tokensim.log" >&2
  echo "FAIL: the machine's pcscd does not serve its card" >&2
  exit 1
fi
socket_before=$(stat -c %i /run/pcscd/pcscd.comm)

# The session lists its readers and its pcscd's driver folder.
status=0
"$session" --token "$dir/session.token" --bin "$bin" -- \
  bash -c '"$1" ; echo "drivers:" /usr/lib/pcsc/drivers/*' _ "$bin/pcsclist" >"$dir/out" 2>&1 || status=$?
cat "$dir/out"
((status == 0)) || fail "the session ended with status $status"
grep -q "^reader: QMX CCID KEY 0 00 00 \[card\]" "$dir/out" || fail "the session does not see its own token"
grep -q "MACHINE READER" "$dir/out" && fail "the session sees the machine's reader"
grep -q "\.bundle" "$dir/out" && fail "the session's pcscd finds USB drivers"
grep -q "^drivers: /usr/lib/pcsc/drivers/serial$" "$dir/out" || fail "the session's driver folder is not serial only"

# The machine afterwards: the same pcscd on the same socket, serving its card.
kill -0 "$machine_pcscd" 2>/dev/null || fail "the machine's pcscd ended"
[[ -S /run/pcscd/pcscd.comm && $(stat -c %i /run/pcscd/pcscd.comm) == "$socket_before" ]] ||
  fail "the machine's socket was replaced"
"$bin/pcsclist" --reader "MACHINE READER" --present >"$dir/after" 2>&1 || fail "the machine's card is gone"
grep -q "QMX CCID KEY 0" "$dir/after" && fail "the session's reader shows on the machine"
((failures == 0)) || { cat "$dir/pcscd.log" >&2; exit 1; }
echo "the machine's pcscd kept its socket, its reader and its card"
