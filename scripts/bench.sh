#!/usr/bin/env bash
# Runs every benchmark of a Release build: scripts/bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build/release}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
echo "== scale_load (whole processes: savi-sweep beside clamscan)"
python3 "$(dirname "$0")/../bench/scale_load.py" "$build" 3
echo "== icap_load (Squid alone, with c-icap's virus_scan, with srv_vexgard.so)"
python3 "$(dirname "$0")/../bench/icap_load.py" "$build" 20 8
echo "== milter_load (Postfix alone, with clamav-milter and clamd, with vexgard-milter)"
python3 "$(dirname "$0")/../bench/milter_load.py" "$build" 20 8
echo "== scale_scan (two threads against one, beside clamd and sha256sum)"
python3 "$(dirname "$0")/../bench/scale_scan.py" "$build" 3
