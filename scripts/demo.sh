#!/usr/bin/env bash
# The demo: a throw-away machine root with a private HTTPS update server, the
# updater service installing its initial engine, taking an update, and
# answering through vexctl; everything it starts is stopped at the end.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
vexreg="$build/tools/vexreg"
vexctl="$build/tools/vexctl"

root=$(mktemp -d /tmp/vexgard-demo-XXXXXX)
export VEXGARD_ROOT=$root
service= server=
cleanup() {
  [ -n "$service" ] && kill -INT "$service" 2>/dev/null && wait "$service" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
say() { printf '\n== %s\n' "$*"; }
key='HKLM\SOFTWARE\Quarrix\Vexgard'
install=$root/opt/vexgard

say "A fresh machine under $root"
mkdir -p "$install"
ln -s "$(command -v 7za)" "$install/7za"
cp "$build/sav32cli.zip" "$install/"
echo "Installed: the extractor 7za and the initial engine package sav32cli.zip in $install"

say "A private update server (HTTPS, with its own certificate authority)"
bash "$source_dir/tests/support/make_test_ca.sh" "$root/ca"
mkdir -p "$root/etc/ssl/certs"
cp "$root/ca/ca.pem" "$root/etc/ssl/certs/demo-ca.pem"
echo "The demo CA is the machine's only trusted authority: $root/etc/ssl/certs/demo-ca.pem"
# An update signing key made for this run only: the repository signs with its
# private half, the machine trusts its public half.
mkdir -p "$root/keys" "$root/etc/vexgard/update-keys"
openssl genpkey -algorithm ed25519 -out "$root/keys/demo-signing.key"
openssl pkey -in "$root/keys/demo-signing.key" -pubout -out "$root/etc/vexgard/update-keys/demo.pem"
echo "The machine trusts one update key: $root/etc/vexgard/update-keys/demo.pem"
mkdir -p "$root/build" "$root/www"
python3 "$source_dir/tests/support/update_server.py" --root "$root/www" --port-file "$root/server.port" \
  --cert "$root/ca/server.pem" --key "$root/ca/server.key" --log "$root/server.log" &
server=$!
for _ in $(seq 100); do [ -s "$root/server.port" ] && break; sleep 0.1; done
port=$(cat "$root/server.port")
url="https://127.0.0.1:$port"
"$source_dir/tools/savi-package" data --output "$root/build/demo.ide" --type IDE --eicar EICAR-Test-File
"$source_dir/tools/savi-package" engine --library "$build/engine/savi.so" --version 5.1 --output "$root/build/engine.zip"
"$source_dir/tools/savi-package" ide --output "$root/build/ides.zip" --data "$root/build/demo.ide"
"$source_dir/tools/vexgard-repository" --output "$root/www" --base-url "$url" --sign-key "$root/keys/demo-signing.key" \
  --engine "$root/build/engine.zip" --engine-version 5.1 --ide "$root/build/ides.zip" --ide-version 1.01

say "The product key, written with vexreg"
"$vexreg" add "$key" InstallPath REG_SZ "$install" > /dev/null
"$vexreg" add "$key" UpdateURL REG_SZ "$url/vexfetch/" > /dev/null
"$vexreg" add "$key" LastUpdate REG_DWORD "$(date +%s)" > /dev/null
"$vexreg" query "$key"

say "Starting the updater service Vexfetch (console mode)"
"$build/updater/Vexfetch" -debug > "$root/vexfetch.out" 2>&1 &
service=$!
answers() { "$vexctl" status > /dev/null 2>&1; }
for _ in $(seq 200); do answers && break; sleep 0.1; done
echo "It installed the initial engine and answers on its control socket:"
"$vexctl" status
"$vexctl" version

say "Asking for an update now (vexctl update)"
"$vexctl" update
for _ in $(seq 600); do
  status=$("$vexctl" status | sed -n 's/^Status: *//p')
  case "$status" in "Vexgard updated."|"Vexgard up-to-date."|Error*) break ;; esac
  sleep 0.1
done
"$vexctl" status
echo
"$vexctl" version
echo
echo "Virus data files of the new engine:"
"$vexctl" ides
engine=$("$vexreg" query "$key" EnginePath | sed -n 's/.*REG_SZ *//p')
echo
echo "Published engine folder: $engine"

say "Scanning with the published engine (savi-sweep)"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$root/eicar.com"
echo "A harmless file" > "$root/clean.txt"
"$build/tools/savi-sweep" "$engine" "$root/clean.txt" "$root/eicar.com" || true

say "The service's recent messages (vexctl log)"
"$vexctl" log

say "Stopping the service and the update server"
kill -INT "$service"; wait "$service" || true; service=
kill "$server"; wait "$server" 2>/dev/null || true; server=
echo "Requests the update server saw:"
sed 's/^/    /' "$root/server.log"
echo
echo "Demo finished; the machine root is removed."
