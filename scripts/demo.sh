#!/usr/bin/env bash
# The demo: a throw-away machine root with a private HTTPS update server, the
# updater service installing its initial engine, taking an update, and
# answering through vexctl; everything it starts is stopped at the end.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/demo-machine.sh" "${1:-build/release}"
say() { printf '\n== %s\n' "$*"; }

say "A fresh machine under $root"
machine_install
echo "Installed: the extractor 7za and the initial engine package sav32cli.zip in $install"

say "A private update server (HTTPS, with its own certificate authority)"
machine_update_server
echo "The demo CA is the machine's only trusted authority: $root/etc/ssl/certs/demo-ca.pem"
echo "The machine trusts one update key: $root/etc/vexgard/update-keys/demo.pem"
machine_publish 5.1 1.01

say "The product key, written with vexreg"
machine_product_key
"$vexreg" query "$key"

say "Starting the updater service Vexfetch (console mode)"
machine_start_service
echo "It installed the initial engine and answers on its control socket:"
"$vexctl" status
"$vexctl" version

say "Asking for an update now (vexctl update)"
machine_update_now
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
machine_stop
echo "Requests the update server saw:"
sed 's/^/    /' "$root/server.log"
echo
echo "Demo finished; the machine root is removed."
