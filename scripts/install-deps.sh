#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and demo
# (and, with the argument "bench", what the benchmarks run beside it).
# This is the only list of them. Does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  libpugixml-dev
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libsystemd-dev libssl-dev systemd
  libcurl4-openssl-dev libboost-regex-dev
  python3 openssl tinyproxy-bin curl
  p7zip-full zip
  libclamav-dev libzip-dev clamav clamav-testfiles
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libgl-dev faketime
  clang fonts-dejavu-core
  c-icap libicapapi-dev squid
  libmilter-dev postfix
)

# The benchmarks also run clamd beside the engine, c-icap's own virus_scan
# service beside the ICAP gateway and clamav-milter beside the mail gateway:
# `install-deps.sh bench`.
if [ "${1:-}" = "bench" ]; then
  packages+=(clamav-daemon clamdscan libc-icap-mod-virus-scan clamav-milter)
fi

# The pictures of the docs also need a browser: `install-deps.sh screenshots`.
if [ "${1:-}" = "screenshots" ]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Postfix comes for the mail gateway's tests, which run one of their own:
# the machine's mail system stays unconfigured.
echo "postfix postfix/main_mailer_type select No configuration" | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
