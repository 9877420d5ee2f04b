#!/usr/bin/env bash
# The picture of the ICAP service's block page in docs/images: a throw-away
# machine whose updater has published an engine, an origin server with the
# anti-virus test file, c-icap with the service and Squid in front of it, and
# headless Chromium asking for the file through Squid.
# Usage: scripts/gateway-screenshot.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/demo-machine.sh" "${1:-build/release}"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

machine_published

work=$root/gateway
chmod 755 "$root"  # Squid runs as proxy
mkdir -p "$work/files" "$work/icap/tmp" "$work/squid"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/files/setup.exe"
python3 "$source_dir/tests/support/update_server.py" --root "$work/files" --port-file "$work/origin.port" \
  --log "$work/origin.log" &
origin=$!
for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.1; done

icap_port=$(free_port)
cat > "$work/icap/c-icap.conf" <<EOF
PidFile $work/icap/c-icap.pid
CommandsSocket $work/icap/c-icap.ctl
Port 127.0.0.1:$icap_port
StartServers 1
MaxServers 1
ThreadsPerChild 10
TmpDir $work/icap/tmp
ServerLog $work/icap/server.log
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
Service vexgard $build/gateway/srv_vexgard.so
vexgard.PluginPath $build/scanner/Vexscan.so
vexgard.TemplateDir $source_dir/gateway/icap/templates
EOF
# A sanitizer build's plug-in needs its runtime loaded before c-icap's code.
preload=
if ldd "$build/scanner/Vexscan.so" | grep -q libasan; then
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
fi
LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 c-icap -N -f "$work/icap/c-icap.conf" &
icap=$!
wait_port "$icap_port"

proxy_port=$(free_port)
chown proxy "$work/squid"
cat > "$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$proxy_port
pid_filename $work/squid/squid.pid
cache_effective_user proxy
cache deny all
access_log none
cache_log $work/squid/cache.log
pinger_enable off
shutdown_lifetime 1 seconds
http_access allow localhost
http_access deny all
icap_enable on
icap_service_failure_limit -1
icap_service vexgard_resp respmod_precache bypass=off icap://127.0.0.1:$icap_port/vexgard
adaptation_access vexgard_resp allow all
EOF
squid -N -n "vgshot$$" -f "$work/squid/squid.conf" &
squid=$!
wait_port "$proxy_port"

mkdir -p "$source_dir/docs/images"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --hide-scrollbars --window-size=1000,620 \
  --user-data-dir="$work/chromium" --proxy-server="http://127.0.0.1:$proxy_port" \
  --proxy-bypass-list='<-loopback>' \
  --screenshot="$source_dir/docs/images/gateway-block-page.png" \
  "http://127.0.0.1:$(cat "$work/origin.port")/setup.exe" 2> "$work/chromium.log" ||
  { cat "$work/chromium.log" >&2; exit 1; }

kill -TERM "$squid" "$icap" "$origin" 2>/dev/null || true
wait "$squid" "$icap" "$origin" 2>/dev/null || true
rm -f /dev/shm/*"vgshot$$"* 2>/dev/null || true
machine_stop
echo "docs/images/gateway-block-page.png"
