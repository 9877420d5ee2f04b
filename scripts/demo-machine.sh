# A throw-away machine for the demo and the screenshots, sourced by both:
# a machine root with the product installed, a private HTTPS update server,
# the product key and the updater service. Everything started is stopped,
# and the root removed, when the sourcing script exits.
#   source scripts/demo-machine.sh BUILD_DIR
# sets build, source_dir, vexreg, vexctl, root (exported as VEXGARD_ROOT),
# install and key.
build=$(cd "${1:-build/release}" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vexreg="$build/tools/vexreg"
vexctl="$build/tools/vexctl"

root=$(mktemp -d /tmp/vexgard-demo-XXXXXX)
export VEXGARD_ROOT=$root
service= server= host=
cleanup() {
  [ -n "$host" ] && kill -TERM "$host" 2>/dev/null && wait "$host" 2>/dev/null
  [ -n "$service" ] && kill -INT "$service" 2>/dev/null && wait "$service" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
key='HKLM\SOFTWARE\Quarrix\Vexgard'
install=$root/opt/vexgard

# The extractor and the initial engine package in the install folder.
machine_install() {
  mkdir -p "$install"
  ln -s "$(command -v 7za)" "$install/7za"
  cp "$build/sav32cli.zip" "$install/"
}

# A CA the machine trusts alone, an update signing key made for this run only
# (the repository signs with its private half, the machine trusts its public
# half), and the update server serving $root/www at $url.
machine_update_server() {
  bash "$source_dir/tests/support/make_test_ca.sh" "$root/ca"
  mkdir -p "$root/etc/ssl/certs"
  cp "$root/ca/ca.pem" "$root/etc/ssl/certs/demo-ca.pem"
  mkdir -p "$root/keys" "$root/etc/vexgard/update-keys"
  openssl genpkey -algorithm ed25519 -out "$root/keys/demo-signing.key"
  openssl pkey -in "$root/keys/demo-signing.key" -pubout -out "$root/etc/vexgard/update-keys/demo.pem"
  mkdir -p "$root/build" "$root/www"
  python3 "$source_dir/tests/support/update_server.py" --root "$root/www" --port-file "$root/server.port" \
    --cert "$root/ca/server.pem" --key "$root/ca/server.key" --log "$root/server.log" &
  server=$!
  for _ in $(seq 100); do [ -s "$root/server.port" ] && break; sleep 0.1; done
  url="https://127.0.0.1:$(cat "$root/server.port")"
}

# Publishes engine version $1 with virus data version $2; further arguments
# go to the data file (more signatures: --pattern NAME HEX).
machine_publish() {
  local engine_version=$1 ide_version=$2
  shift 2
  "$source_dir/tools/savi-package" data --output "$root/build/demo.ide" --type IDE --eicar EICAR-Test-File \
    --data-version "$ide_version" "$@"
  set -- "$engine_version" "$ide_version"
  "$source_dir/tools/savi-package" engine --library "$build/engine/savi.so" --version "$1" \
    --output "$root/build/engine.zip"
  "$source_dir/tools/savi-package" ide --output "$root/build/ides.zip" --data "$root/build/demo.ide"
  "$source_dir/tools/vexgard-repository" --output "$root/www" --base-url "$url" \
    --sign-key "$root/keys/demo-signing.key" --engine "$root/build/engine.zip" --engine-version "$1" \
    --ide "$root/build/ides.zip" --ide-version "$2"
}

# The install folder and the update address; updated just now.
machine_product_key() {
  "$vexreg" add "$key" InstallPath REG_SZ "$install" > /dev/null
  "$vexreg" add "$key" UpdateURL REG_SZ "$url/vexfetch/" > /dev/null
  "$vexreg" add "$key" LastUpdate REG_DWORD "$(date +%s)" > /dev/null
}

# Vexfetch in console mode, once it answers.
machine_start_service() {
  "$build/updater/Vexfetch" -debug > "$root/vexfetch.out" 2>&1 &
  service=$!
  for _ in $(seq 200); do "$vexctl" status > /dev/null 2>&1 && break; sleep 0.1; done
}

# Asks for an update and waits for its outcome.
machine_update_now() {
  "$vexctl" update
  local status
  for _ in $(seq 600); do
    status=$("$vexctl" status | sed -n 's/^Status: *//p')
    case "$status" in "Vexgard updated."|"Vexgard up-to-date."|Error*) break ;; esac
    sleep 0.1
  done
}

# The whole machine as the pictures need it: installed, engine 5.1 with virus
# data 1.01 published and deployed by a running service.
machine_published() {
  machine_install
  machine_update_server
  machine_publish 5.1 1.01
  machine_product_key
  machine_start_service
  machine_update_now
}

machine_stop() {
  kill -INT "$service"; wait "$service" || true; service=
  kill "$server"; wait "$server" 2>/dev/null || true; server=
}
