# Sourced by the scripts that run libhalvex.so on an emulated token through
# a real pcscd (the outside clients, the real-pcscd test). They set `bin`
# (the folder of velkreg and tokensim) and `pemberx` first.

# Skips (exit 77) where no private mount namespace can be made for pcscd or
# HKLM cannot be written.
halvex_outside_checks() {
  if ! unshare --mount true 2>/dev/null && ! unshare --user --map-root-user --mount true 2>/dev/null; then
    echo "SKIP: this machine cannot create a private mount namespace"
    exit 77
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: HKLM is writable by root only; SKFPath cannot be set"
    exit 77
  fi
}

# halvex_outside_clients PROGRAM...: skips (exit 77) unless each is installed.
halvex_outside_clients() {
  local client
  for client in "$@"; do
    command -v "$client" >/dev/null || { echo "SKIP: $client is not installed (scripts/install-deps)"; exit 77; }
  done
}

# halvex_outside_root NAME LOG_LEVEL: a scratch folder `dir` (removed at
# exit, the root's lock files with it) holding a private system root
# and the library's logs, and Pemberx named as the SKF library.
halvex_outside_root() {
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  export VELK_ROOT=$dir/root
  mkdir -p "$VELK_ROOT"
  export KIV_LOG_DEBUG_FILE=$dir/debug.log KIV_LOG_ERROR_FILE=$dir/error.log KIV_LOG_LEVEL=$2
  "$bin/velkreg" set 'HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\VELK CSP v1.0 for TavikTV730' \
    SKFPath sz "$pemberx"
}

# halvex_soft_pins USER-PIN SO-PIN: the software token's PINs written as
# its settings (salted PBKDF2-HMAC-SHA256, as the module stores them).
halvex_soft_pins() {
  local user so
  user=$(halvex_pin_setting "$1")
  so=$(halvex_pin_setting "$2")
  "$bin/velkreg" set 'HKLM\SOFTWARE\VELK\Halvex' SoftTokenUserPin sz "$user"
  "$bin/velkreg" set 'HKLM\SOFTWARE\VELK\Halvex' SoftTokenSOPin sz "$so"
}
halvex_pin_setting() {
  /usr/bin/python3 -c '
import hashlib, os, sys
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), salt, 1000, 32)
print(f"pbkdf2-sha256${1000}${salt.hex()}${digest.hex()}")' "$1"
}

# halvex_outside_session SCRIPT SERIAL: a fresh token of that serial number,
# then `SCRIPT --inside LIBHALVEX DIR` in a pcscd session on it (the
# scripts set `session` and `halvex`); exits with its result.
halvex_outside_session() {
  "$bin/tokensim" create "$dir/card.token" --serial "$2"
  local status=0
  "$session" --token "$dir/card.token" --bin "$bin" -- bash "$1" --inside "$halvex" "$dir" || status=$?
  halvex_outside_end "$status"
}

# halvex_outside_end STATUS: the result of the clients' session, with the
# library's error log when it failed.
halvex_outside_end() {
  if (($1 != 0)); then
    cat "$dir/error.log" 2>/dev/null || true
    echo "FAIL: the clients' session ended with status $1" >&2
  fi
  exit "$1"
}

# Inside the clients' session (after `dir` is set): failures counted, each
# client run with the sanitizer runtime preloaded when the module has one.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# A sanitizer build of the module needs its runtime loaded first in the
# outside client; the client's own allocations are not ours to check.
client() (
  if [[ -n ${VELK_CLIENT_PRELOAD:-} ]]; then
    export LD_PRELOAD="$VELK_CLIENT_PRELOAD" ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
  fi
  "$@"
)
# run NAME COMMAND...: the command's output in $dir/NAME, echoed; a nonzero
# status is a failure.
run() {
  local name=$1
  shift
  echo "== $name: $*"
  if ! client "$@" >"$dir/$name" 2>&1; then
    cat "$dir/$name"
    fail "$name ended with an error"
    return 0
  fi
  cat "$dir/$name"
}
# halvex_inside_end: the session's result, the failures counted.
halvex_inside_end() {
  echo "$failures failures"
  exit $((failures == 0 ? 0 : 1))
}
# has NAME PATTERN: the output of run NAME holds a matching line.
has() { grep -q -- "$2" "$dir/$1" || fail "$1: no line matching '$2'"; }
