#!/usr/bin/env bash
# scripts/bench.sh [FILTER]: release build, then every benchmark (optionally filtered).
# Benchmarks that compare with SQLite run each workload as alternating rounds of ours and SQLite
# (QUORLIX_BENCH_ROUNDS, default 3) and print "ratio <name> <median> <min> <max>" of ours/SQLite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_TESTS=OFF -DQUORLIX_BENCH=ON >/dev/null
cmake --build "$build"

filter=${1:-}
for b in "$build"/*_bench; do
  [[ -x "$b" ]] || continue
  if [[ -n "$filter" ]]; then
    "$b" --benchmark_filter="$filter"
  else
    "$b"
  fi
done
