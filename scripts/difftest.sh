#!/usr/bin/env bash
# scripts/difftest.sh SECONDS: runs the differential test against SQLite on fresh random seeds
# for SECONDS (default 600), built with AddressSanitizer and UndefinedBehaviorSanitizer. A
# mismatch prints its seed and a shrunk script; QUORLIX_DIFFTEST_SEED=N build/asan/difftest_test
# replays one seed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLIX_SANITIZE=ON -DQUORLIX_TESTS=ON >/dev/null
cmake --build "$build" --target difftest_test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
QUORLIX_DIFFTEST_SECONDS="$seconds" "$build/difftest_test"
