#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test, builds the
# library and the tests that start threads with ThreadSanitizer and runs those, then a short
# run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --fuzz

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLIX_SANITIZE=ON -DQUORLIX_TESTS=ON >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLIX_TSAN=ON -DQUORLIX_TESTS=ON >/dev/null
cmake --build "$tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" -L threads --output-on-failure -j "$(nproc)"

fuzz_seconds=${QUORLIX_FUZZ_SECONDS:-20}
for target in fuzz/*_fuzz.cpp; do
  [[ -e "$target" ]] || continue
  name=$(basename "$target" .cpp)
  scripts/fuzz.sh "$name" "$fuzz_seconds"
done
