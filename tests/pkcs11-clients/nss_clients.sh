#!/usr/bin/env bash
# NSS (what Firefox and Chromium use) on libhalvex.so through the whole real
# stack (pcscd with the vpcd driver, tokensim as the USB token, libpemberx.so),
# on the USB token and on the software token alike: the module added with
# modutil, both tokens listed with their user PINs set, a key pair made on
# each token by certutil -R with the request it signs, the certificate an
# OpenSSL authority issues for it stored on the token, certutil -K listing
# the key, and cmsutil -S signing with it, checked by openssl cms.
# Usage: nss_clients.sh PCSCD-SESSION BIN-DIR LIBHALVEX LIBPEMBERX
# Exit 77 (skipped) where no private mount namespace can be made, HKLM
# cannot be written, or a client is not installed.
set -euo pipefail

# ---------------------------------------------------------------------------
# Inside the session: run the clients and check what they say.
if [[ ${1:-} == --inside ]]; then
  module=$2 dir=$3
  source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"

  run init_token client pkcs11-tool --module "$module" --slot 2 --init-token --label "NSS token" \
    --so-pin "SoPin#9"
  run init_pin client pkcs11-tool --module "$module" --slot 2 --login --login-type so --so-pin "SoPin#9" \
    --init-pin --new-pin 11112222

  db=sql:$dir/nssdb
  mkdir -p "$dir/nssdb"
  run db certutil -N -d "$db" --empty-password
  run add modutil -dbdir "$db" -add halvex -libfile "$module" -force
  has add "added to database"
  # Both tokens, each with its user PIN set (NSS would otherwise ask the SO
  # to set it first). modutil ends with an error for the empty slots 3 to 5.
  echo "== modules: modutil -dbdir $db -list halvex"
  client modutil -dbdir "$db" -list halvex >"$dir/modules" 2>&1 || true
  cat "$dir/modules"
  has modules "Token Name: KivSoftToken"
  has modules "Token Name: NSS token"
  [[ $(grep -c "User Pin: Initialized" "$dir/modules") -eq 2 ]] || fail "modules: a token without its user PIN"

  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -subj /CN=nss-ca -days 2 \
    -out "$dir/ca.pem" 2>/dev/null
  : >"$dir/empty.pw"  # the database's own password is empty
  run ca certutil -A -d "$db" -n nss-ca -t C,C,C -a -i "$dir/ca.pem" -f "$dir/empty.pw"
  printf 'keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\n' \
    >"$dir/signer.ext"
  head -c 64 /dev/urandom >"$dir/noise"
  head -c 3000 /dev/urandom >"$dir/data.bin"

  nss_token() {
    local name=$1 token=$2 pin=$3
    echo "$pin" >"$dir/$name.pw"
    local pw=(-f "$dir/$name.pw")
    # A key pair made on the token, and its request.
    run "${name}_request" certutil -R -d "$db" -h "$token" -k rsa -g 2048 -z "$dir/noise" \
      -s "CN=nss-$name" -Z SHA256 -a -o "$dir/$name.csr" "${pw[@]}"
    run "${name}_request_verify" openssl req -in "$dir/$name.csr" -noout -verify -subject
    has "${name}_request_verify" "verify OK"
    has "${name}_request_verify" "CN = nss-$name"
    run "${name}_keys" certutil -K -d "$db" -h "$token" "${pw[@]}"
    has "${name}_keys" "rsa"
    # The certificate on the token, then a signed message.
    run "${name}_issue" openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$dir/signer.ext" -out "$dir/$name.pem"
    run "${name}_store" certutil -A -d "$db" -h "$token" -n "nss-$name" -t ,, -a -i "$dir/$name.pem" \
      "${pw[@]}"
    run "${name}_certs" certutil -L -d "$db" -h "$token" "${pw[@]}"
    has "${name}_certs" "$token:nss-$name"
    run "${name}_sign" cmsutil -S -d "$db" -N "$token:nss-$name" -H SHA256 -i "$dir/data.bin" \
      -o "$dir/$name.p7s" "${pw[@]}"
    run "${name}_cms" openssl cms -verify -inform DER -in "$dir/$name.p7s" -CAfile "$dir/ca.pem" \
      -binary -out "$dir/$name.content"
    cmp -s "$dir/data.bin" "$dir/$name.content" || fail "$name: the signed content differs"
  }
  nss_token usb "NSS token" 11112222
  nss_token soft KivSoftToken 1234

  halvex_inside_end
fi

# ---------------------------------------------------------------------------
# Outside: a private root, the settings, the token, then the session.
session=$1 bin=$2 halvex=$3 pemberx=$4
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/harness/halvex_outside.sh"
halvex_outside_checks
halvex_outside_clients pkcs11-tool certutil modutil cmsutil openssl

halvex_outside_root halvex-nss ERROR
halvex_soft_pins 1234 87654321
halvex_outside_session "${BASH_SOURCE[0]}" TSIM-HALVEX-NSS
