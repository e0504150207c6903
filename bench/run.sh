#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs json_bench. Extra
# arguments go to the benchmark, e.g. --benchmark_filter=execute_frame.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$root" -B "$root/build-bench" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF
cmake --build "$root/build-bench" --target json_bench -j "$(nproc)"
exec "$root/build-bench/bench/json_bench" "$@"
