#!/bin/sh
# Builds the program with its benchmarks in Release into build-bench (or the folder given) and
# runs both: the save benchmark, then the whole-program measurements. The exit status is
# measure.py's: 1 when a figure misses its target.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -DAPP_BUILD_BENCHMARKS=ON -DAPP_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --parallel
"$build"/benchmarks/save_bench
python3 benchmarks/measure.py "$build"
