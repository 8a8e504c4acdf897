#!/usr/bin/env bash
# Makes a certificate authority and a server certificate for one run of the account service:
#   make_certs.sh OUT_DIR [DNS_NAME...]
# OUT_DIR gets ca.pem, server.pem, server.key (names: the DNS names given, localhost and
# 127.0.0.1) and the same from a second authority nobody trusts (untrusted-ca.pem,
# untrusted-server.pem, untrusted-server.key). Private keys stay in OUT_DIR (mode 0600).
set -euo pipefail
out=${1:?usage: make_certs.sh OUT_DIR [DNS_NAME...]}
shift
mkdir -p "$out"
umask 077
san="DNS:localhost,IP:127.0.0.1"
for n in "$@"; do san="DNS:$n,$san"; done

make_pair() {  # prefix
  local p=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 2 -subj "/CN=Velmora test CA ${p:-main} $$" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$out/${p}ca.key" -out "$out/${p}ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -subj "/CN=${1:-}account service" \
    -keyout "$out/${p}server.key" -out "$out/${p}server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$san" > "$out/${p}server.ext"
  openssl x509 -req -sha256 -days 2 -in "$out/${p}server.csr" -CA "$out/${p}ca.pem" -CAkey "$out/${p}ca.key" \
    -CAcreateserial -extfile "$out/${p}server.ext" -out "$out/${p}server.pem" 2>/dev/null
  rm -f "$out/${p}server.csr" "$out/${p}server.ext" "$out/${p}ca.srl"
}
make_pair ""
make_pair "untrusted-"
chmod 0644 "$out"/*.pem
