#!/usr/bin/env bash
# The demo: a throw-away machine root, the product key written with vexreg
# and read back, then the updater service started, asked through vexctl and
# stopped. Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
vexreg="$build/tools/vexreg"

root=$(mktemp -d /tmp/vexgard-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT
export VEXGARD_ROOT=$root
key='HKLM\SOFTWARE\Quarrix\Vexgard'

echo "Demo machine root: $root"
echo
echo "Writing the product key with vexreg..."
"$vexreg" add "$key" InstallPath REG_SZ /opt/vexgard
"$vexreg" add "$key" UpdateURL REG_SZ https://updates.example.com/vexfetch/
"$vexreg" add "$key" UpdateInterval REG_DWORD 3600
"$vexreg" add "$key" LogMask REG_DWORD 0xFFFFFFFE
echo
echo "Reading it back:"
"$vexreg" query "$key"
echo "One value, looked up without regard to letter case:"
"$vexreg" query 'HKLM\software\quarrix\vexgard' updateinterval
echo "A key that does not exist gives the registry's own error:"
"$vexreg" query 'HKLM\SOFTWARE\Quarrix\Missing' || echo "(exit status $?)"
echo
echo "The registry lives in $(find "$root" -name registry.db)."

echo
echo "Starting the updater service Vexfetch in the console..."
mkdir -p "$root/opt/vexgard"
ln -sf "$(command -v 7za || echo /usr/bin/7za)" "$root/opt/vexgard/7za"
"$vexreg" add "$key" InstallPath REG_SZ "$root/opt/vexgard" > /dev/null
"$vexreg" add "$key" UpdateURL REG_SZ http://127.0.0.1:9/vexfetch/ > /dev/null
"$build/updater/Vexfetch" -debug > "$root/vexfetch.out" 2>&1 &
service=$!
trap 'kill -INT $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 100); do [ -S "$root/run/vexgard/VexgardUpdater_RPC64" ] && break; sleep 0.1; done
vexctl="$build/tools/vexctl"
echo
echo "vexctl status:"
"$vexctl" status
echo
echo "vexctl settings --interval 1800, then vexctl settings:"
"$vexctl" settings --interval 1800
"$vexctl" settings
echo
echo "vexctl log (the service's last messages):"
"$vexctl" log
echo
echo "Stopping the service with Ctrl+C (SIGINT)..."
kill -INT $service
wait $service
echo "Vexfetch said:"
sed 's/^/    /' "$root/vexfetch.out"
echo
echo "Demo finished; the machine root is removed."
