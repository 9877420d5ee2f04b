#!/usr/bin/env bash
# The demo: a throw-away machine root with a private HTTPS update server, the
# updater service installing its initial engine, taking an update, and
# answering through vexctl; then one running plug-in host scanning through an
# update of the virus data that detects a file the first data did not.
# Everything it starts is stopped at the end.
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

say "Scanning through the plug-in Vexscan.so, as a gateway does (vexgard-scan)"
scan=$root/scan
mkdir -p "$scan"
echo "A harmless file" > "$scan/clean.txt"
cp "$root/eicar.com" "$scan/eicar.com"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").write(sys.argv[2], "eicar.com")' \
  "$scan/eicar.zip" "$scan/eicar.com"
echo "An order form, demo-marker inside" > "$scan/order.txt"
# One host process keeps scanning the same files every two seconds, as a
# gateway lives through updates. Time runs ten times faster in it (libfaketime,
# when installed), so its 15-second check for a new engine comes sooner.
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ -e "$faketime_lib" ]; then
  LD_PRELOAD=$faketime_lib FAKETIME="+0 x10" "$build/tools/vexgard-scan" --repeat 20 --threads 2 --objects 2 "$scan" \
    > "$root/host.out" 2> "$root/host.err" &
else
  "$build/tools/vexgard-scan" --repeat 2 --threads 2 --objects 2 "$scan" > "$root/host.out" 2> "$root/host.err" &
fi
host=$!
for _ in $(seq 300); do [ "$(grep -c ': [-0-9]* (' "$root/host.out")" -ge 4 ] && break; sleep 0.1; done
sed 's/^/    /' "$root/host.out"

say "New virus data on the update server: it detects what the first data did not"
machine_publish 5.1 1.02 --pattern Demo-Marker "$(printf 'demo-marker' | od -An -tx1 | tr -d ' \n')"
machine_update_now
"$vexctl" status
echo
echo "The same host process, after its next check for a new engine:"
for _ in $(seq 600); do grep -q 'order.txt: 1' "$root/host.out" && break; sleep 0.1; done
grep 'order.txt' "$root/host.out" | tail -1 | sed 's/^/    /'
grep 'eicar' "$root/host.out" | tail -2 | sed 's/^/    /'
grep -h 'restarting engine' "$root/host.err" | head -1 | sed 's/^/    /' || true
kill -TERM "$host"
status=0; wait "$host" || status=$?; host=
echo "vexgard-scan ended with exit status $status (1: something was found)"

say "The service's recent messages (vexctl log)"
"$vexctl" log

say "Stopping the service and the update server"
machine_stop
echo "Requests the update server saw:"
sed 's/^/    /' "$root/server.log"
echo
echo "Demo finished; the machine root is removed."
