# Sourced inside the clients' session of pkcs11_clients.sh, after its runs
# left keys on both tokens: the clients' own test runs, which try every
# mechanism a token lists. pkcs11-tool's --test, and GnuTLS's p11tool
# listing every object and signing with a token key.

# pkcs11-tool --test: digests, signatures, verifications and deciphering
# with every key and every mechanism listed for it. Every digest it finds
# listed must work (a listed digest the module refuses ends the run there),
# and the whole run must end without an error.
tool_test() {
  local name=$1
  shift
  echo "== $name: pkcs11-tool $*"
  client pkcs11-tool --module "$module" "$@" --test >"$dir/$name" 2>&1 || true
  cat "$dir/$name"
  has "$name" "^  all [0-9]* digest functions seem to work"
  has "$name" "^No errors"
  if grep -q "C_DigestInit\|C_Digest.* failed\|mechanism.*not supported" "$dir/$name"; then
    fail "$name: a listed digest does not work"
  fi
}
tool_test usb_tool_test "${usb[@]}" --login --pin 33334444
tool_test soft_tool_test "${soft[@]}"

# p11tool finds the module through p11-kit's configuration, which the runs
# above pointed at a private folder holding only this module.
p11() { client p11tool "$@"; }
run p11tool_tokens p11 --list-tokens
# Both tokens: the USB token and the software token.
has p11tool_tokens "Label: Client token"
has p11tool_tokens "Label: KivSoftToken"
# Every object of the USB token: data, key pairs, secret keys. p11tool reads
# each attribute it knows of every object, the ones an object lacks
# included, and copies what the module answers.
run p11tool_usb p11 --login --set-pin=33334444 --list-all "pkcs11:serial=TSIM-HALVEX-P11C"
has p11tool_usb "Label: usb data"
has p11tool_usb "Type: Public key (RSA-2048)"
has p11tool_usb "Type: Private key"
has p11tool_usb "Label: usb-rsa"
has p11tool_usb "Label: usb-sm2"
has p11tool_usb "Type: Secret key"
run p11tool_usb_sign p11 --login --set-pin=33334444 --test-sign \
  "pkcs11:serial=TSIM-HALVEX-P11C;object=usb-rsa;type=private"
has p11tool_usb_sign "Verifying against public key in the token... ok"
