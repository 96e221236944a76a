#!/bin/sh
# Coverage check benchmark: `waypost -checkconfig -coverage` over a generated zone of
# 100,000 labels (bench/zone_load_gen.py: variants of five kinds, most names without a
# base label, so nearly every name draws a W1), in text and in JSON, beside a plain
# `-checkconfig` of the same directory as the reference. Prints, best of ROUNDS, each
# run's wall-clock seconds (and its ratio to the plain check), peak memory and output size.
#   bench/coverage.sh [labels]
set -eu
cd "$(dirname "$0")/.."
labels=${1:-100000}
ROUNDS=${ROUNDS:-3}
build=build-bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DWAYPOST_TESTS=OFF -DWAYPOST_WERROR=OFF >/dev/null
cmake --build $build -j2 --target waypost >/dev/null
dir=$(mktemp -d /tmp/coverage_bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/dns"
: >"$dir/dns/waypost.conf"
/usr/bin/python3 bench/zone_load_gen.py "$dir/dns/example.com.json" "$labels"
/usr/bin/python3 bench/coverage_run.py "$build/waypost" "$dir" "$ROUNDS"
