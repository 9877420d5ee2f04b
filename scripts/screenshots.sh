#!/usr/bin/env bash
# The pictures of Vexconf in docs/images: a throw-away machine whose updater
# has taken an update (a published engine with its virus data, a few log
# lines) and has a proxy and LiveProtection configured; Vexconf runs on Qt's
# offscreen platform against it and photographs its pages, the About dialog
# and a message box.
# Usage: scripts/screenshots.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/demo-machine.sh" "${1:-build/release}"

machine_published
"$vexctl" settings --interval 1800 --proxy proxy.example.com:3128 --user alice --password s3cret \
  --live-protection on --dns 10.0.0.53 > /dev/null

# English dates, as the README shows them.
LC_ALL=C.UTF-8 TZ=UTC QT_QPA_PLATFORM=offscreen VEXCONF_SCREENSHOTS="$source_dir/docs/images" \
  "$build/config/Vexconf"
machine_stop
