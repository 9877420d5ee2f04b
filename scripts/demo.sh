#!/usr/bin/env bash
# The demo: a throw-away machine root, the product key written with vexreg
# and read back. Usage: scripts/demo.sh BUILD_DIR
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
echo "Demo finished; the machine root is removed."
