#!/usr/bin/env bash
# Release build of the library and of the quick-start example, then the example run against a
# fresh database file: create, insert, query, an error handled, reopen.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIX_TESTS=OFF >/dev/null
cmake --build "$build" --target quorlix quorlix_example
echo "built $(readlink -f "$build/libquorlix.so")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "--- examples/quickstart.c on $work/demo.db"
"$build/quorlix_example" "$work/demo.db"
echo "--- files beside the database after close"
ls "$work"
