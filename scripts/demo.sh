#!/usr/bin/env bash
# Release build of the library.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_TESTS=OFF >/dev/null
cmake --build "$build" --target quorlix
echo "built $build/libquorlix.so"
