#!/usr/bin/env bash
# Runs the 64 MiB download benchmark (http_request and the curl command line in
# one run) and prints the two figures that matter: throughput of http_request
# over curl's, and the first download's peak memory over the body size.
# Usage: bench/net/compare.sh [build dir]   (default: build)
set -euo pipefail
build=${1:-build}
bin="$build/bench/net/net_bench"
[ -x "$bin" ] || { echo "build $bin first (configure with -DQYX_BUILD_BENCH=ON)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours, cli = runs["BM_HttpRequest64MiB"], runs["BM_CurlCommandLine64MiB"]
mib = 1 << 20
print(f"http_request : {ours['bytes_per_second'] / mib:8.0f} MiB/s  ({ours['real_time']:.1f} ms per 64 MiB)")
print(f"curl (CLI)   : {cli['bytes_per_second'] / mib:8.0f} MiB/s  ({cli['real_time']:.1f} ms per 64 MiB)")
print(f"throughput ratio (target >= 0.7): {ours['bytes_per_second'] / cli['bytes_per_second']:.2f}")
print(f"peak memory / body (target <= 1.3): {ours['first_peak_over_body']:.2f}")
PY
