#!/usr/bin/env bash
# Outside PKCS#11 clients on libhalvex.so through the whole real stack
# (pcscd with the vpcd driver, tokensim as the USB token, libpemberx.so):
# OpenSC's pkcs11-tool on the USB token (slot 2) and the software token
# (slot 1), p11-kit listing the module from a private configuration,
# PyKCS11 scripts on both tokens, and the test runs of pkcs11-tool and
# GnuTLS's p11tool (outside_tests.sh).
# Usage: pkcs11_clients.sh PCSCD-SESSION BIN-DIR LIBHALVEX LIBPEMBERX
# Exit 77 (skipped) where no private mount namespace can be made, HKLM
# cannot be written, or a client is not installed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# ---------------------------------------------------------------------------
# Inside the session: run the clients and check what they say.
if [[ ${1:-} == --inside ]]; then
  module=$2 dir=$3
  source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"
  tool() { client pkcs11-tool --module "$module" "$@"; }

  run info tool -I
  has info "Library *Kiv for ukey"
  run slots tool -L
  [[ $(grep -c "^Slot [0-9]" "$dir/slots") -eq 5 ]] || fail "slots: not five slots"
  run tokens tool -T
  # The software token (slot 1) and the USB token (slot 2).
  [[ $(grep -c "^Slot [0-9]" "$dir/tokens") -eq 2 ]] || fail "tokens: not the two slots with a token"
  has tokens "^Slot 0 (0x1)"
  has tokens "^Slot 1 (0x2)"
  # The USB token is blank: pkcs11-tool says so and shows it once it is
  # initialised.
  has tokens "token state: *uninitialized"
  run mechanisms tool --slot 2 -M
  [[ $(grep -c "^  " "$dir/mechanisms") -eq 49 ]] || fail "mechanisms: not 49 mechanisms"

  # The USB token: initialised, its user PIN set by the SO, objects written,
  # read back and deleted, the PIN changed.
  usb=(--slot 2)
  run init_token tool "${usb[@]}" --init-token --label "Client token" --so-pin "SoPin#9"
  run initialised tool -T
  has initialised "serial num *: TSIM-HALVEX-P11C"
  has initialised "token flags *: .*token initialized, PIN initialized"
  run init_pin tool "${usb[@]}" --login --login-type so --so-pin "SoPin#9" --init-pin --new-pin 11112222
  user=(--login --pin 11112222)
  run usb_write_cert tool "${usb[@]}" "${user[@]}" --write-object "$dir/cert.der" --type cert --label "usb cert" --id 01
  run usb_write_data tool "${usb[@]}" "${user[@]}" --write-object "$dir/data.bin" --type data --label "usb data"
  run usb_objects tool "${usb[@]}" "${user[@]}" -O
  has usb_objects "label: *usb cert"
  has usb_objects "subject: *DN: CN=halvex-client"
  has usb_objects "label: *'usb data'"
  run usb_read_cert tool "${usb[@]}" "${user[@]}" --read-object --type cert --label "usb cert" -o "$dir/usb-cert.back"
  run usb_read_data tool "${usb[@]}" "${user[@]}" --read-object --type data --label "usb data" -o "$dir/usb-data.back"
  cmp -s "$dir/cert.der" "$dir/usb-cert.back" || fail "the USB token's certificate reads back differently"
  cmp -s "$dir/data.bin" "$dir/usb-data.back" || fail "the USB token's data object reads back differently"
  run usb_delete tool "${usb[@]}" "${user[@]}" --delete-object --type cert --label "usb cert"
  run usb_change_pin tool "${usb[@]}" "${user[@]}" --change-pin --new-pin 33334444
  run usb_after tool "${usb[@]}" --login --pin 33334444 -O
  grep -q "usb cert" "$dir/usb_after" && fail "the deleted certificate is still listed"
  has usb_after "label: *'usb data'"
  if tool "${usb[@]}" --login --pin 11112222 -O >"$dir/old_pin" 2>&1; then
    fail "the old PIN still logs in"
  fi
  has old_pin "CKR_PIN_INCORRECT"
  run random tool "${usb[@]}" --generate-random 100 -o "$dir/random.bin"
  [[ $(stat -c %s "$dir/random.bin") -eq 100 ]] || fail "random: not 100 bytes"

  # Signing, verification and digests on the USB token: an RSA pair and an
  # SM2 pair generated in containers; the signatures checked by OpenSSL
  # with the public key read back, and by the module itself.
  user=(--login --pin 33334444)
  run usb_rsa_gen tool "${usb[@]}" "${user[@]}" --keypairgen --key-type rsa:2048 --id 10 --label usb-rsa
  run usb_rsa_sign tool "${usb[@]}" "${user[@]}" --sign -m SHA256-RSA-PKCS --id 10 -i "$dir/data.bin" -o "$dir/usb-rsa.sig"
  run usb_rsa_pub tool "${usb[@]}" "${user[@]}" --read-object --type pubkey --id 10 -o "$dir/usb-rsa.pub"
  run usb_rsa_openssl openssl dgst -sha256 -keyform DER -verify "$dir/usb-rsa.pub" -signature "$dir/usb-rsa.sig" "$dir/data.bin"
  has usb_rsa_openssl "Verified OK"
  run usb_rsa_verify tool "${usb[@]}" "${user[@]}" --verify -m SHA256-RSA-PKCS --id 10 -i "$dir/data.bin" --signature-file "$dir/usb-rsa.sig"
  has usb_rsa_verify "Signature is valid"
  # pkcs11-tool cannot name the SM2 curve: PyKCS11 makes the SM2 pairs.
  run usb_sm2_gen /usr/bin/python3 "$here/pykcs11_sm2_gen.py" "$module" 2 33334444 11 usb-sm2
  run usb_sm2_sign tool "${usb[@]}" "${user[@]}" --sign -m 0x80100002 --id 11 -i "$dir/data.bin" -o "$dir/usb-sm2.sig"
  [[ $(stat -c %s "$dir/usb-sm2.sig") -eq 128 ]] || fail "usb_sm2_sign: not a 128-byte signature"
  run usb_sm2_verify tool "${usb[@]}" "${user[@]}" --verify -m 0x80100002 --id 11 -i "$dir/data.bin" --signature-file "$dir/usb-sm2.sig"
  has usb_sm2_verify "Signature is valid"
  head -c 64 /dev/urandom >"$dir/other.bin"
  if client pkcs11-tool --module "$module" "${usb[@]}" "${user[@]}" --verify -m 0x80100002 --id 11 \
      -i "$dir/other.bin" --signature-file "$dir/usb-sm2.sig" >"$dir/usb_sm2_forged" 2>&1 &&
      grep -q "Signature is valid" "$dir/usb_sm2_forged"; then
    fail "an SM2 signature verifies other data"
  fi
  run usb_sha256 tool "${usb[@]}" "${user[@]}" --session-rw --hash -m SHA256 -i "$dir/data.bin" -o "$dir/usb.sha256"
  openssl dgst -sha256 -binary "$dir/data.bin" | cmp -s - "$dir/usb.sha256" || fail "the USB token's SHA-256 differs from OpenSSL's"
  run usb_sm3 tool "${usb[@]}" "${user[@]}" --session-rw --hash -m 0x80100005 -i "$dir/data.bin" -o "$dir/usb.sm3"
  openssl dgst -sm3 -binary "$dir/data.bin" | cmp -s - "$dir/usb.sm3" || fail "the USB token's SM3 differs from OpenSSL's"

  # PyKCS11 signs and digests on the USB token.
  run pykcs11_usb /usr/bin/python3 "$here/pykcs11_sign.py" "$module" 2 33334444 10 "$dir/data.bin" "$dir/usb-py.sig"
  has pykcs11_usb "^signature verified$"
  has pykcs11_usb "^digest matches$"
  run pykcs11_usb_openssl openssl dgst -sha256 -keyform DER -verify "$dir/usb-rsa.pub" -signature "$dir/usb-py.sig" "$dir/data.bin"
  has pykcs11_usb_openssl "Verified OK"

  # The software token, its PINs written as settings first.
  soft=(--slot 1 --login --pin 1234)
  run soft_write_cert tool "${soft[@]}" --write-object "$dir/cert.der" --type cert --label "soft cert" --id 02
  run soft_write_data tool "${soft[@]}" --write-object "$dir/data.bin" --type data --label "soft data"
  run soft_objects tool "${soft[@]}" -O
  has soft_objects "label: *soft cert"
  has soft_objects "label: *'soft data'"
  run soft_read_cert tool "${soft[@]}" --read-object --type cert --label "soft cert" -o "$dir/soft-cert.back"
  run soft_read_data tool "${soft[@]}" --read-object --type data --label "soft data" -o "$dir/soft-data.back"
  cmp -s "$dir/cert.der" "$dir/soft-cert.back" || fail "the software token's certificate reads back differently"
  cmp -s "$dir/data.bin" "$dir/soft-data.back" || fail "the software token's data object reads back differently"
  run soft_delete tool "${soft[@]}" --delete-object --type data --label "soft data"
  run soft_after tool "${soft[@]}" -O
  grep -q "soft data" "$dir/soft_after" && fail "the deleted data object is still listed"
  has soft_after "label: *soft cert"
  [[ -s $VELK_ROOT/c/halvex/tokenobj.db ]] || fail "no software store was written"

  # Signing and digests on the software token: a generated RSA pair, used
  # by pkcs11-tool and by PyKCS11.
  run soft_rsa_gen tool "${soft[@]}" --keypairgen --key-type rsa:2048 --id 20 --label soft-rsa
  run soft_rsa_pub tool "${soft[@]}" --read-object --type pubkey --id 20 -o "$dir/soft-rsa.pub"
  run soft_rsa_sign tool "${soft[@]}" --sign -m SHA256-RSA-PKCS --id 20 -i "$dir/data.bin" -o "$dir/soft-tool.sig"
  run soft_rsa_tool_openssl openssl dgst -sha256 -keyform DER -verify "$dir/soft-rsa.pub" -signature "$dir/soft-tool.sig" "$dir/data.bin"
  has soft_rsa_tool_openssl "Verified OK"
  run soft_rsa_verify tool "${soft[@]}" --verify -m SHA256-RSA-PKCS --id 20 -i "$dir/data.bin" --signature-file "$dir/soft-tool.sig"
  has soft_rsa_verify "Signature is valid"
  run pykcs11_soft_sign /usr/bin/python3 "$here/pykcs11_sign.py" "$module" 1 1234 20 "$dir/data.bin" "$dir/soft-rsa.sig"
  has pykcs11_soft_sign "^signature verified$"
  has pykcs11_soft_sign "^digest matches$"
  run soft_rsa_openssl openssl dgst -sha256 -keyform DER -verify "$dir/soft-rsa.pub" -signature "$dir/soft-rsa.sig" "$dir/data.bin"
  has soft_rsa_openssl "Verified OK"
  run soft_sha256 tool "${soft[@]}" --session-rw --hash -m SHA256 -i "$dir/data.bin" -o "$dir/soft.sha256"
  openssl dgst -sha256 -binary "$dir/data.bin" | cmp -s - "$dir/soft.sha256" || fail "the software token's SHA-256 differs from OpenSSL's"


  # Key generation and ciphers on both tokens: RSA exchange pairs whose
  # public key enciphers in OpenSSL and whose private key deciphers in the
  # module, an SM2 exchange pair, and generated triple-DES keys. This
  # pkcs11-tool enciphers with AES only: PyKCS11 runs DES3-CBC-PAD on both
  # tokens.
  key_and_cipher_clients() {
    local name=$1 id=$2 slot=$3 pin=$4
    local token=(--slot "$slot" --login --pin "$pin")
    run "${name}_rsa_x_gen" tool "${token[@]}" --keypairgen --key-type rsa:2048 --usage-decrypt \
      --id "${id}0" --label "$name-rsa-x"
    run "${name}_rsa_x_pub" tool "${token[@]}" --read-object --type pubkey --id "${id}0" -o "$dir/$name-rsa-x.pub"
    head -c 200 /dev/urandom >"$dir/$name-secret.bin"
    run "${name}_rsa_x_openssl" openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$dir/$name-rsa-x.pub" \
      -in "$dir/$name-secret.bin" -out "$dir/$name-secret.enc"
    run "${name}_des3_gen" tool "${token[@]}" --keygen --key-type DES3:24 --usage-decrypt --id "${id}1" --label "$name-des3"
    run "${name}_ciphers" /usr/bin/python3 "$here/pykcs11_cipher.py" "$module" "$slot" "$pin" "${id}0" \
      "$dir/$name-secret.enc" "$dir/$name-secret.py" "${id}1" "$dir/data.bin"
    has "${name}_ciphers" "^des3 enciphered 3008 bytes$"
    has "${name}_ciphers" "^des3 round trip matches$"
    has "${name}_ciphers" "^des3 matches openssl$"
    cmp -s "$dir/$name-secret.bin" "$dir/$name-secret.py" || fail "$name: PyKCS11 RSA-PKCS does not decipher OpenSSL's ciphertext"
  }
  key_and_cipher_clients usb 3 2 33334444
  run usb_rsa_decrypt tool "${usb[@]}" --login --pin 33334444 --decrypt -m RSA-PKCS --id 30 \
    -i "$dir/usb-secret.enc" -o "$dir/usb-secret.back"
  cmp -s "$dir/usb-secret.bin" "$dir/usb-secret.back" || fail "usb: RSA-PKCS does not decipher OpenSSL's ciphertext"
  run usb_sm2_x_gen /usr/bin/python3 "$here/pykcs11_sm2_gen.py" "$module" 2 33334444 35 usb-sm2-x \
    exchange
  run usb_sm2_x_objects tool "${usb[@]}" --login --pin 33334444 -O
  has usb_sm2_x_objects "label: *usb-sm2-x"
  key_and_cipher_clients soft 4 1 1234
  run soft_rsa_decrypt tool "${soft[@]}" --decrypt -m RSA-PKCS --id 40 \
    -i "$dir/soft-secret.enc" -o "$dir/soft-secret.back"
  cmp -s "$dir/soft-secret.bin" "$dir/soft-secret.back" || fail "soft: RSA-PKCS does not decipher OpenSSL's ciphertext"

  # p11-kit with our module as the only one: the system's module folder is
  # covered by a private one, in this session's own mount namespace.
  mount --bind "$dir/p11-kit-modules" /usr/share/p11-kit/modules
  run p11kit p11-kit list-modules
  has p11kit "^halvex: $module"
  has p11kit "library-description: Kiv for ukey"
  has p11kit "token: Client token"
  has p11kit "token: KivSoftToken"

  # PyKCS11 on the software token.
  run pykcs11 /usr/bin/python3 "$here/pykcs11_soft_token.py" "$module" 1234
  has pykcs11 "^destroyed$"
  has pykcs11 "^done$"

  # The clients' own test runs over everything the tokens list.
  source "$here/outside_tests.sh"

  halvex_inside_end
fi

# ---------------------------------------------------------------------------
# Outside: a private root, the settings, the token, then the session.
session=$1 bin=$2 halvex=$3 pemberx=$4
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"
halvex_outside_checks
halvex_outside_clients pkcs11-tool p11-kit p11tool openssl
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "SKIP: python3-pykcs11 is not installed"; exit 77; }

halvex_outside_root halvex-clients ERROR
mkdir -p "$dir/p11-kit-modules"
halvex_soft_pins 1234 87654321
echo "module: $halvex" >"$dir/p11-kit-modules/halvex.module"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -subj /CN=halvex-client -days 2 \
  -outform DER -out "$dir/cert.der" 2>/dev/null
head -c 3000 /dev/urandom >"$dir/data.bin"
halvex_outside_session "${BASH_SOURCE[0]}" TSIM-HALVEX-P11C
