#!/usr/bin/env bash
# Makes a test certificate authority and a server certificate for 127.0.0.1
# and localhost signed by it: make_test_ca.sh OUT_DIR
# Writes ca.pem, ca.key, server.pem, server.key, and other-ca.pem (a second
# authority that signed nothing here, for "untrusted" cases).
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
quiet() { "$@" > /dev/null 2>&1; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vexgard Test CA"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Vexgard Other CA"
quiet openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
# An untrusted server: the same name, signed by the other authority.
quiet openssl x509 -req -in server.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out untrusted.pem -days 2 -extfile server.ext
