#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs json_bench, then the
# HTTP client next to the curl command line. Extra arguments go to json_bench,
# e.g. --benchmark_filter=execute_frame.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$root" -B "$root/build-bench" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF
cmake --build "$root/build-bench" --target json_bench -j "$(nproc)"
"$root/build-bench/bench/json_bench" "$@"

# The HTTP client, then the curl command line, posting 100 times to the same
# loopback server (http_bench --serve), with 1 KiB and 1 MiB bodies.
cmake --build "$root/build-bench" --target http_bench -j "$(nproc)"
http_bench="$root/build-bench/bench/http_bench"
work="$(mktemp -d)"
"$http_bench" --serve > "$work/serve.log" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  grep -q '^PORT ' "$work/serve.log" && break
  sleep 0.1
done
url="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/serve.log")/post"

ZORV_HTTP_BENCH_URL="$url" "$http_bench"

if command -v curl > /dev/null; then
  rate() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.0f requests/s", 100 / (e - s) }'; }
  curl_args=(-sS -H 'Expect:' -H 'Content-Type: application/octet-stream')
  for size in 1024 1048576; do
    head -c "$size" /dev/zero | tr '\0' 'b' > "$work/body"
    start=$(date +%s.%N)
    for _ in $(seq 100); do
      curl "${curl_args[@]}" --data-binary "@$work/body" "$url" > /dev/null
    done
    end=$(date +%s.%N)
    echo "curl, 100 processes, ${size}-byte body: $(rate "$start" "$end")"
    urls=()
    for _ in $(seq 100); do urls+=("$url"); done
    start=$(date +%s.%N)
    curl "${curl_args[@]}" --data-binary "@$work/body" "${urls[@]}" > /dev/null
    end=$(date +%s.%N)
    echo "curl, one process (one connection), ${size}-byte body: $(rate "$start" "$end")"
  done
else
  echo "curl not found: no command-line comparison"
fi

# The request path through the real program and a loopback gateway (needs
# node and the end-to-end tests' npm packages: scripts/install-deps).
cmake --build "$root/build-bench" --target zorv-toolbox -j "$(nproc)"
node "$root/bench/request_bench.mjs" "$root/build-bench/apps/toolbox/zorv-toolbox"

# fs.copy's tree copy next to cp -a and rsync -a (about 2 GiB of scratch
# space in /tmp, or ZORV_BENCH_DIR).
ZORV_BENCH_BUILD="$root/build-bench" bash "$root/bench/copy_bench.sh"

# fs.write and fs.edit_replace next to cp + mv, fs.delete of a 100,000-file
# tree next to rm -rf (scratch space in /tmp, or ZORV_BENCH_DIR).
cmake --build "$root/build-bench" --target fs_mutate_bench -j "$(nproc)"
"$root/build-bench/bench/fs_mutate_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

# proc.bash: in process (`true` end to end next to a bare spawn; the pump
# on `yes | head -c 1G` with frames taken, with frames dropped, next to the
# pipeline into /dev/null), then through the program and a loopback
# gateway (200 x `true` next to a shell loop of `bash -c true`, and the
# same 1 GiB) — node runs the gateway.
cmake --build "$root/build-bench" --target proc_bench zorv-toolbox -j "$(nproc)"
"$root/build-bench/bench/proc_bench"
if command -v node > /dev/null; then
  node "$root/bench/proc_bench.mjs" "$root/build-bench/apps/toolbox/zorv-toolbox"
else
  echo "node not found: proc.bash not measured through the program"
fi

# transfer.sync between two programs (10,000 files, 500 MB) next to a tar
# pipe and rsync -a, and fs.store of 1 GiB next to curl -o (about 4 GiB of
# scratch space in /tmp, or ZORV_BENCH_DIR).
if command -v node > /dev/null; then
  node "$root/bench/transfer_bench.mjs" "$root/build-bench/apps/toolbox/zorv-toolbox"
else
  echo "node not found: transfers not measured"
fi
