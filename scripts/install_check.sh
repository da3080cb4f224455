#!/usr/bin/env bash
# A host's view of the library: install the build tree into a scratch prefix, build the
# example against it with pkg-config alone, run it, and check the CMake package resolves.
# Usage: install_check.sh <build dir> <scratch dir> [extra C flags]
set -euo pipefail
build=$1
scratch=$2
extra=${3:-}
src=$(cd "$(dirname "$0")/.." && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pc_dir=$(dirname "$(find "$scratch/prefix" -name quorlix.pc | head -n1)")
export PKG_CONFIG_PATH=$pc_dir

# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $extra "$src/examples/quickstart.c" $(pkg-config --cflags --libs quorlix) \
   -o "$scratch/quickstart"
libdir=$(pkg-config --variable=libdir quorlix)
LD_LIBRARY_PATH=$libdir "$scratch/quickstart" "$scratch/quickstart.db" >"$scratch/out.txt"
grep -q "^Quorlix 0.1.0-lotvenka$" "$scratch/out.txt"

# Only the C interface is exported, under a versioned name.
soname=$(readelf -d "$libdir/libquorlix.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
test "$soname" = "libquorlix.so.0"
if nm -D --defined-only "$libdir/libquorlix.so" | awk '{print $3}' | grep -v '^quorlix_' | grep -v '^$' | grep -q .; then
  echo "symbols other than quorlix_* exported:" >&2
  nm -D --defined-only "$libdir/libquorlix.so" | awk '{print $3}' | grep -v '^quorlix_' >&2
  exit 1
fi

# find_package(quorlix) gives quorlix::quorlix.
mkdir -p "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(quorlix 0.1 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE quorlix::quorlix)
CM
cat >"$scratch/consumer/main.c" <<'C'
#include <quorlix.h>
#include <string.h>
int main(void) { return strcmp(quorlix_version(), "0.1.0-lotvenka") != 0; }
C
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/consumer/build/consumer"
echo "installed library OK"
