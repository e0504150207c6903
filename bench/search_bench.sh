#!/usr/bin/env bash
# fs.grep, fs.list, fs.search and fs.glob through the program next to rg,
# grep, fd and find, on one generated tree of about 41,000 files and 700 MB
# (search_tree.mjs), page cache warm, in the same run (search_bench.mjs).
#
# ZORV_BENCH_BUILD picks the build directory (default build-bench),
# ZORV_BENCH_DIR where the tree goes (default /tmp; it needs about 800 MB).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORV_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF > /dev/null
cmake --build "$build" --target zorv-toolbox -j "$(nproc)"
bin="$build/apps/toolbox/zorv-toolbox"

# The fake gateway of the end-to-end tests drives the program.
e2e="$root/apps/toolbox/tests/e2e"
[[ -d "$e2e/node_modules" ]] || npm ci --prefix "$e2e" --no-audit --no-fund > /dev/null

work="$(mktemp -d "${ZORV_BENCH_DIR:-/tmp}/zorv-search-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "tree: $(node "$root/bench/search_tree.mjs" "$work/tree")"
node "$root/bench/search_bench.mjs" "$work/tree" "$bin"
