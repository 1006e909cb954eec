#!/usr/bin/env bash
# OpenSSL's pkcs11 engine (libp11) and pkcs11-tool's EC self-test on
# libhalvex.so through the whole real stack (pcscd with the vpcd driver,
# tokensim as the USB token, libpemberx.so): a certificate request signed by
# an RSA key of the token through the engine; an SM2 key read by PyKCS11 in
# the standard forms, its token signature checked by OpenSSL; and
# `pkcs11-tool --test-ec` as far as an SM2-only token goes (key generation
# and attribute changes; the token makes no ECDSA signatures).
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
  run sm2_gen tool "${user[@]}" --keypairgen --key-type EC:prime256v1 -m 0x1040 --id 11 --label engine-sm2

  # A certificate request signed by the token's RSA key through the engine;
  # OpenSSL checks its signature and the key it carries is the token's.
  engine_config "$dir/engine.cnf" "$module"
  key="pkcs11:token=Engine%20token;object=engine-rsa;type=private;pin-value=11112222"
  run rsa_csr env OPENSSL_CONF="$dir/engine.cnf" openssl req -new -engine pkcs11 -keyform engine \
    -key "$key" -subj /CN=halvex-engine -sha256 -out "$dir/rsa.csr"
  run rsa_csr_verify openssl req -in "$dir/rsa.csr" -noout -verify -subject
  has rsa_csr_verify "verify OK"
  has rsa_csr_verify "CN = halvex-engine"
  run rsa_pub tool "${user[@]}" --read-object --type pubkey --id 10 -o "$dir/rsa.pub"
  run rsa_csr_modulus openssl req -in "$dir/rsa.csr" -noout -modulus
  run rsa_pub_modulus openssl rsa -pubin -inform DER -in "$dir/rsa.pub" -noout -modulus
  cmp -s "$dir/rsa_csr_modulus" "$dir/rsa_pub_modulus" || fail "the request carries another key than the token's"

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

  # pkcs11-tool's EC self-test: the pair is generated with the SM2 curve
  # and point in their standard forms and its CKA_ID changed; the ECDSA
  # signature that follows is not the token's to make.
  echo "== test_ec"
  client pkcs11-tool --module "$module" --slot 2 "${user[@]}" --session-rw --test-ec --id 30 \
    --key-type EC:prime256v1 -m 0x1040 >"$dir/test_ec" 2>&1 || true
  cat "$dir/test_ec"
  has test_ec "^Key pair generated"
  has test_ec "EC_PARAMS: *06082a811ccf5501822d"
  has test_ec "EC_POINT: *044104"
  has test_ec "Doing a signature"

  echo "$failures failures"
  ((failures == 0))
  exit
fi

# ---------------------------------------------------------------------------
# Outside: a private root, the settings, the token, then the session.
session=$1 bin=$2 halvex=$3 pemberx=$4 pcscsim=$5
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"
halvex_outside_checks
for client in pkcs11-tool openssl; do
  command -v "$client" >/dev/null || { echo "SKIP: $client is not installed (scripts/install-deps)"; exit 77; }
done
[[ -e $engine ]] || { echo "SKIP: OpenSSL's pkcs11 engine is not installed (libengine-pkcs11-openssl)"; exit 77; }
/usr/bin/python3 -c "import PyKCS11" 2>/dev/null || { echo "SKIP: python3-pykcs11 is not installed"; exit 77; }

halvex_outside_root halvex-engine ERROR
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
