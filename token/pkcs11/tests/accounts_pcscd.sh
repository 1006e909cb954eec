#!/usr/bin/env bash
# libhalvex.so on a USB token (tokensim through a real pcscd) while another
# account (uid 65534, through setpriv) works against the machine-wide state
# of the system root:
#   - it writes over and truncates every lock file it may open, again and
#     again, while root's pkcs11-tool signs and lists objects on the token:
#     every run succeeds within its bound, and root's next program works;
#   - it moves the hold stamp (so a login looks abandoned) and keeps the
#     token's login lock: a C_Initialize of root's still returns within a
#     second (the clear at connect does not wait for the lock);
#   - it keeps the token's store lock: a fresh program's open and listing
#     do not wait for it, and a write fails after its bound only.
# Usage: accounts_pcscd.sh PCSCD-SESSION BIN-DIR PROBE LIBHALVEX LIBPEMBERX
# Exit 77 (skipped) where no private mount namespace can be made, HKLM
# cannot be written, or pkcs11-tool or setpriv is missing.
set -euo pipefail

serial=TSIM-HALVEX-ACCT
other=(setpriv --reuid 65534 --regid 65534 --clear-groups)

# ---------------------------------------------------------------------------
# Inside the session.
if [[ ${1:-} == --inside ]]; then
  module=$2 dir=$3 bin=$4 probe=$5
  source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/harness/halvex_outside.sh"
  tool() { client pkcs11-tool --module "$module" "$@"; }
  p11=(pkcs11-tool --module "$module")
  usb=(--slot 2)
  user=(--login --pin 11112222)

  run init_token tool "${usb[@]}" --init-token --label "Accounts" --so-pin "SoPin#9"
  run init_pin tool "${usb[@]}" --login --login-type so --so-pin "SoPin#9" --init-pin --new-pin 11112222
  run keygen tool "${usb[@]}" "${user[@]}" --keypairgen --key-type rsa:1024 --id 10 --label acct-rsa
  locks=$VELK_ROOT/locks
  [[ -f $locks/mutexes && -f $locks/logins ]] || fail "root's programs made no lock files in $locks"
  # Nothing in shared memory under the names earlier versions gave this
  # root's objects ("velk-" and the FNV-1a hash of the root).
  prefix=$(/usr/bin/python3 -c '
import os, sys
h = 0xcbf29ce484222325
for c in os.path.realpath(sys.argv[1]).encode():
    h = ((h ^ c) * 0x100000001b3) & (2**64 - 1)
print("velk-%016x-" % h)' "$VELK_ROOT")
  [[ -z $(find /dev/shm -maxdepth 1 -name "$prefix*" 2>/dev/null) ]] || fail "objects of the root made in /dev/shm"

  # timed NAME BOUND COMMAND...: run, and a failure when it takes longer
  # than BOUND seconds.
  timed() {
    local name=$1 bound=$2 start end
    shift 2
    start=$(date +%s%N)
    run "$name" timeout 60 "$@"
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    echo "   ($ms ms)"
    ((ms <= bound * 1000)) || fail "$name took $ms ms, over its bound of $bound s"
  }

  # The other account writes over, cuts short and stretches every lock
  # file it can open (the folders' other files too), until told to stop.
  "${other[@]}" bash -c '
    junk=$(head -c 65536 /dev/zero | tr "\0" A)
    until [[ -e $0/stop-vandal ]]; do
      for f in "$1"/* "$2"/*; do
        [[ -w $f ]] || continue
        printf %s "$junk" 1<>"$f" 2>/dev/null
        truncate -s 0 "$f" 2>/dev/null
        truncate -s 7 "$f" 2>/dev/null
      done
      printf x >>"$0/vandal-rounds"
    done' "$dir/other" "$locks" "$VELK_ROOT/c/halvex/lock" &
  vandal=$!
  until [[ -s $dir/other/vandal-rounds ]] || ! kill -0 $vandal 2>/dev/null; do sleep 0.05; done
  [[ -s $dir/other/vandal-rounds ]] || fail "the other account's writer did not start"
  for round in 1 2 3; do
    timed "sign_$round" 20 "${p11[@]}" "${usb[@]}" "${user[@]}" --sign -m SHA256-RSA-PKCS --id 10 \
      -i "$dir/data.bin" -o "$dir/sig-$round"
    timed "list_$round" 20 "${p11[@]}" "${usb[@]}" "${user[@]}" -O
    has "list_$round" "label: *acct-rsa"
  done
  : >"$dir/other/stop-vandal"
  wait $vandal || true
  echo "the other account's writer went over the files $(wc -c <"$dir/other/vandal-rounds") times"
  run sign_after tool "${usb[@]}" "${user[@]}" --sign -m SHA256-RSA-PKCS --id 10 -i "$dir/data.bin" -o "$dir/sig-after"
  run pub tool "${usb[@]}" "${user[@]}" --read-object --type pubkey --id 10 -o "$dir/pub.der"
  run verify openssl dgst -sha256 -keyform DER -verify "$dir/pub.der" -signature "$dir/sig-after" "$dir/data.bin"
  has verify "Verified OK"
  run verify_during openssl dgst -sha256 -keyform DER -verify "$dir/pub.der" -signature "$dir/sig-2" "$dir/data.bin"
  has verify_during "Verified OK"

  # The other account marks a login as abandoned and keeps the token's
  # login lock: root's C_Initialize does not wait for it.
  "${other[@]}" touch "$locks/held" || fail "the other account could not move the hold stamp"
  coproc holder { "${other[@]}" "$bin/lock-holder" login-lock "$serial"; }
  said=
  read -r -u "${holder[0]}" said || true
  [[ $said == held ]] || fail "the other account could not take the login lock"
  holder_in=${holder[1]}
  # (The probe is a program of ours: a sanitizer build has its runtime
  # linked in, and takes none preloaded.)
  timed probe_held 1 env -u LD_PRELOAD "$probe" "$module"
  has probe_held "^C_Initialize: 0x0$"
  has probe_held "^slot 2 flags 0x7$"
  exec {holder_in}>&-
  wait "$holder_PID" || true

  # The other account keeps the token's store lock (a file it may open
  # for reading): an open and a listing do not wait for it; a write fails
  # after its bound and changes nothing.
  store_lock=$(ls "$VELK_ROOT/c/halvex/lock"/tokendb-* | head -n 1)
  coproc storer { "${other[@]}" flock -s "$store_lock" bash -c 'echo held; cat >/dev/null'; }
  said=
  read -r -u "${storer[0]}" said || true
  [[ $said == held ]] || fail "the other account could not take the store lock"
  storer_in=${storer[1]}
  timed open_while_store_held 2 env -u LD_PRELOAD "$probe" "$module"
  has open_while_store_held "^slot 2 flags 0x7$"
  if client timeout 60 pkcs11-tool --module "$module" "${usb[@]}" "${user[@]}" --write-object "$dir/data.bin" \
      --type data --label "while held" >"$dir/write_held" 2>&1; then
    fail "a write went through while another account kept the store lock"
  fi
  exec {storer_in}>&-
  wait "$storer_PID" || true
  run list_after tool "${usb[@]}" "${user[@]}" -O
  grep -q "while held" "$dir/list_after" && fail "the refused write left an object"
  has list_after "label: *acct-rsa"

  halvex_inside_end
fi

# ---------------------------------------------------------------------------
# Outside: a private root every account may reach (only root writes in it),
# the settings, the token, then the session.
session=$1 bin=$2 probe=$3 halvex=$4 pemberx=$5
source "$(dirname "${BASH_SOURCE[0]}")/../../../testing/harness/halvex_outside.sh"
halvex_outside_checks
halvex_outside_clients pkcs11-tool setpriv openssl flock
halvex_outside_root halvex-accounts ERROR
chmod 0755 "$dir" "$VELK_ROOT"
# The shared folders as velk-setup makes them: the store locks' folder
# reachable by every account.
mkdir -p "$VELK_ROOT/c/halvex/lock"
chmod 0755 "$VELK_ROOT/c"
chmod 01777 "$VELK_ROOT/c/halvex" "$VELK_ROOT/c/halvex/lock"
mkdir -m 0777 "$dir/other"  # the other account's own scratch
head -c 3000 /dev/urandom >"$dir/data.bin"
"$bin/tokensim" create "$dir/card.token" --serial "$serial"
status=0
"$session" --token "$dir/card.token" --bin "$bin" -- \
  bash "${BASH_SOURCE[0]}" --inside "$halvex" "$dir" "$bin" "$probe" || status=$?
halvex_outside_end "$status"
