#!/usr/bin/env bash
# scripts/fuzz.sh TARGET SECONDS: builds the libFuzzer target fuzz/TARGET.cpp with clang-19
# and runs it on its seed corpus for SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh TARGET SECONDS}
seconds=${2:-20}
scripts/deps.sh --fuzz

build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" --target "$target"

corpus="$build/corpus/$target"
mkdir -p "$corpus"
seeds="fuzz/corpus/$target"
[[ -d "$seeds" ]] || seeds=""
echo "fuzzing $target for ${seconds}s"
"$build/$target" -max_total_time="$seconds" -print_final_stats=0 -timeout=10 -rss_limit_mb=2048 \
  "$corpus" $seeds 2>&1 | tail -n 3
