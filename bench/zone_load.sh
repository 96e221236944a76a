#!/bin/sh
# Zone load benchmark: generates a zone of 100,000 labels with mixed record types,
# builds the zones library in release mode and loads the zone, beside a plain JSON
# parse of the same file as the reference.
#   bench/zone_load.sh [labels]
set -eu
cd "$(dirname "$0")/.."
labels=${1:-100000}
build=build-bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DWAYPOST_TESTS=OFF -DWAYPOST_WERROR=OFF >/dev/null
cmake --build $build -j2 --target zones >/dev/null
libs=""
for l in zones health targeting geo dns typeutil applog base; do
  libs="$libs $(find $build/src -name "lib$l.a" | head -1)"
done
c++ -std=c++20 -O2 -Isrc bench/zone_load.cc $libs -lfmt -lpthread -o $build/zone_load
zone=$(mktemp /tmp/zone_load.XXXXXX.json)
trap 'rm -f "$zone"' EXIT
/usr/bin/python3 bench/zone_load_gen.py "$zone" "$labels"
ls -l "$zone" | awk '{printf "file: %.1f MiB\n", $5 / 1048576}'
$build/zone_load "$zone" zone 3
$build/zone_load "$zone" json 3
