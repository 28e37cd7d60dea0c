#!/usr/bin/env bash
# Sets the envelope throughput beside `openssl speed -evp aes-256-gcm` on this machine.
# Usage: bench/seal_vs_openssl.sh [build folder]   (the folder holds bench/bench_seal)
set -euo pipefail
build=${1:-build}
size=1048576 # one 1 MiB payload: a short draft

# openssl's machine-readable result line: +F:<n>:AES-256-GCM:<bytes per second>
openssl_rate=$(openssl speed -mr -seconds 3 -bytes "$size" -evp aes-256-gcm 2>/dev/null | awk -F: '/^\+F:/ { print $4 }')
"$build/bench/bench_seal" --benchmark_filter="/$size\$" --benchmark_min_time=1 --benchmark_format=json |
  OPENSSL_RATE="$openssl_rate" python3 -c '
import json, os, sys
openssl = float(os.environ["OPENSSL_RATE"])
print(f"openssl speed -evp aes-256-gcm, 1 MiB blocks: {openssl / 1e6:9.1f} MB/s")
for b in json.load(sys.stdin)["benchmarks"]:
    name, rate = b["name"].split("/")[0], b["bytes_per_second"]
    print(f"{name:<28} {rate / 1e6:9.1f} MB/s  ratio {rate / openssl:.2f}")
'
