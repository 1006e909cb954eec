#!/usr/bin/env bash
# OpenSSL's pkcs11 engine (libp11) and EC key generation by outside clients
# on libhalvex.so through the whole real stack (pcscd with the vpcd driver,
# tokensim as the USB token, libpemberx.so): a certificate request signed by
# an RSA key of each token (the USB token and the software token) through
# the engine, each openssl run ending cleanly; an SM2 key read by PyKCS11
# in the standard forms, its token signature checked by OpenSSL; and a
# P-256 key asked of the SM2-only token by pkcs11-tool and by GnuTLS's
# p11tool, refused without leaving anything on the token.
# Then `openssl req` through the engine once more on a token that
# libpcsc-sim serves in process: the program ends without C_Finalize while
# the emulated card in it uses the OpenSSL the program cleans up at exit,
# and must end normally.
# Usage: openssl_engine.sh PCSCD-SESSION BIN-DIR LIBHALVEX LIBPEMBERX PCSC-SIM-DIR
# Exit 77 (skipped) where no private mount namespace can be made, HKLM
# cannot be written, or a client is not installed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
engine=/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so

# engine_config FILE MODULE: an OpenSSL configuration that loads the engine
# with the module.
engine_config() {
  cat >"$1" <<EOC
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $2
init = 0
[req]
distinguished_name = dn
[dn]
EOC
}

# ---------------------------------------------------------------------------
# Inside the session: run the clients and check what they say.
if [[ ${1:-} == --inside ]]; then
  module=$2 dir=$3
  source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"

  tool() { client pkcs11-tool --module "$module" --slot 2 "$@"; }
  user=(--login --pin 11112222)

  run init_token tool --init-token --label "Engine token" --so-pin "SoPin#9"
  run init_pin tool --login --login-type so --so-pin "SoPin#9" --init-pin --new-pin 11112222
  run rsa_gen tool "${user[@]}" --keypairgen --key-type rsa:2048 --id 10 --label engine-rsa
  # pkcs11-tool cannot name the SM2 curve: PyKCS11 makes the SM2 pair.
  run sm2_gen /usr/bin/python3 "$here/pykcs11_sm2_gen.py" "$module" 2 11112222 11 engine-sm2
  run soft_rsa_gen client pkcs11-tool --module "$module" --slot 1 --login --pin 1234 \
    --keypairgen --key-type rsa:2048 --id 20 --label engine-soft

  # A certificate request signed by each token's RSA key through the engine;
  # OpenSSL checks its signature and the key it carries is the token's. The
  # openssl run that used the engine exits cleanly.
  engine_config "$dir/engine.cnf" "$module"
  engine_csr() {
    local name=$1 key=$2 slot=$3 pin=$4 id=$5
    run "${name}_csr" env OPENSSL_CONF="$dir/engine.cnf" openssl req -new -engine pkcs11 -keyform engine \
      -key "$key" -subj "/CN=halvex-$name" -sha256 -out "$dir/$name.csr"
    run "${name}_csr_verify" openssl req -in "$dir/$name.csr" -noout -verify -subject
    has "${name}_csr_verify" "verify OK"
    has "${name}_csr_verify" "CN = halvex-$name"
    run "${name}_pub" client pkcs11-tool --module "$module" --slot "$slot" --login --pin "$pin" \
      --read-object --type pubkey --id "$id" -o "$dir/$name.pub"
    run "${name}_csr_modulus" openssl req -in "$dir/$name.csr" -noout -modulus
    run "${name}_pub_modulus" openssl rsa -pubin -inform DER -in "$dir/$name.pub" -noout -modulus
    cmp -s "$dir/${name}_csr_modulus" "$dir/${name}_pub_modulus" ||
      fail "$name: the request carries another key than the token's"
  }
  engine_csr usb "pkcs11:token=Engine%20token;object=engine-rsa;type=private;pin-value=11112222" \
    2 11112222 10
  engine_csr soft "pkcs11:token=KivSoftToken;object=engine-soft;type=private;pin-value=1234" 1 1234 20

  # The SM2 key in the standard forms: PyKCS11 reads them, OpenSSL takes
  # the key as an SM2 key and checks the token's signature of an SM3 digest.
  head -c 1500 /dev/urandom >"$dir/data.bin"
  run sm2_sign tool "${user[@]}" --sign -m 0x80100002 --id 11 -i "$dir/data.bin" -o "$dir/sm2.sig"
  run sm2_key /usr/bin/python3 "$here/pykcs11_sm2_key.py" "$module" 2 11112222 11 "$dir/sm2.spki" \
    "$dir/sm2.sig" "$dir/sm2.sig.der"
  has sm2_key "^params sm2$"
  has sm2_key "^point der$"
  run sm2_openssl_key openssl pkey -pubin -inform DER -in "$dir/sm2.spki" -noout -text
  has sm2_openssl_key "ASN1 OID: SM2"
  openssl dgst -sm3 -binary "$dir/data.bin" >"$dir/data.sm3"
  run sm2_openssl_verify openssl pkeyutl -verify -pubin -keyform DER -inkey "$dir/sm2.spki" \
    -in "$dir/data.sm3" -sigfile "$dir/sm2.sig.der"
  has sm2_openssl_verify "Signature Verified Successfully"
  openssl dgst -sm3 -binary "$dir/engine.cnf" >"$dir/other.sm3"
  if openssl pkeyutl -verify -pubin -keyform DER -inkey "$dir/sm2.spki" -in "$dir/other.sm3" \
      -sigfile "$dir/sm2.sig.der" >/dev/null 2>&1; then
    fail "the SM2 signature verifies another digest"
  fi

  # A P-256 key: the token makes SM2 keys only and says so
  # (CKR_CURVE_NOT_SUPPORTED), leaving no container and no object behind.
  run before_p256 tool "${user[@]}" -O
  if client pkcs11-tool --module "$module" --slot 2 "${user[@]}" --keypairgen --key-type EC:prime256v1 \
      --id 30 --label p256-tool >"$dir/p256_tool" 2>&1; then
    fail "pkcs11-tool made a P-256 key"
  fi
  cat "$dir/p256_tool"
  has p256_tool "0x140"
  # Under the sanitizer runtime p11tool's key generation never ends: it
  # hangs in its own exit handlers (with any module, p11-kit's trust module
  # too), so a sanitizer build leaves it to pkcs11-tool.
  if [[ -n ${VELK_CLIENT_PRELOAD:-} ]]; then
    echo "== p256_p11tool: skipped under the sanitizer runtime"
  else
    if client p11tool --provider "$module" --login --set-pin=11112222 --generate-privkey=ecdsa \
        --curve=secp256r1 --label=p256-gnutls "pkcs11:token=Engine%20token" >"$dir/p256_p11tool" 2>&1; then
      fail "p11tool made a P-256 key"
    fi
    cat "$dir/p256_p11tool"
  fi
  run after_p256 tool "${user[@]}" -O
  cmp -s "$dir/before_p256" "$dir/after_p256" || fail "a refused P-256 key left objects on the token"

  halvex_inside_end
fi

# ---------------------------------------------------------------------------
# Outside: a private root, the settings, the token, then the session.
session=$1 bin=$2 halvex=$3 pemberx=$4 pcscsim=$5
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"
halvex_outside_checks
halvex_outside_clients pkcs11-tool p11tool openssl
[[ -e $engine ]] || { echo "SKIP: OpenSSL's pkcs11 engine is not installed (libengine-pkcs11-openssl)"; exit 77; }
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "SKIP: python3-pykcs11 is not installed"; exit 77; }

halvex_outside_root halvex-engine ERROR
halvex_soft_pins 1234 87654321
"$bin/tokensim" create "$dir/card.token" --serial TSIM-HALVEX-ENG

status=0
"$session" --token "$dir/card.token" --bin "$bin" -- \
  bash "${BASH_SOURCE[0]}" --inside "$halvex" "$dir" || status=$?

# A program that ends without C_Finalize (the engine never finalises the
# module), on a token in process: no card command may run at its exit.
sim=$dir/sim
mkdir -p "$sim"
"$bin/tokensim" create "$sim/QMX CCID KEY 0 00 00.token" --serial TSIM-HALVEX-EXIT
on_sim=(env TOKENSIM_DIR="$sim" LD_LIBRARY_PATH="$pcscsim")
sim_tool() { run "$1" "${on_sim[@]}" pkcs11-tool --module "$halvex" --slot 2 "${@:2}"; }
sim_tool sim_init_token --init-token --label "Exit token" --so-pin "SoPin#9"
sim_tool sim_init_pin --login --login-type so --so-pin "SoPin#9" --init-pin --new-pin 11112222
sim_tool sim_rsa_gen --login --pin 11112222 --keypairgen --key-type rsa:2048 --id 20 --label exit-rsa
engine_config "$dir/sim.cnf" "$halvex"
run sim_csr "${on_sim[@]}" OPENSSL_CONF="$dir/sim.cnf" openssl req -new -engine pkcs11 -keyform engine \
  -key "pkcs11:token=Exit%20token;object=exit-rsa;type=private;pin-value=11112222" \
  -subj /CN=halvex-exit -sha256 -out "$dir/exit.csr"
run sim_csr_verify openssl req -in "$dir/exit.csr" -noout -verify
has sim_csr_verify "verify OK"
((failures == 0)) || status=1
halvex_outside_end "$status"
