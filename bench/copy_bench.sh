#!/usr/bin/env bash
# fs.copy's tree copy next to `cp -a` and `rsync -a`, on one generated tree
# of 10,000 files (mixed sizes, about 500 MiB), page cache warm:
#   - a copy into an empty destination;
#   - a mirror pass over an unchanged copy (fs.copy with delete_extraneous,
#     rsync -a --delete; cp -a over its own copy for reference).
# Each command runs after a `sync`, so no write-back of an earlier copy is
# charged to it. Three rounds; the best time of each is shown.
#
# ZORV_BENCH_BUILD picks the build directory (default build-bench),
# ZORV_BENCH_DIR where the trees go (default /tmp; it needs about 2 GiB).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORV_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF > /dev/null
cmake --build "$build" --target copy_bench -j "$(nproc)"
bin="$build/bench/copy_bench"

for tool in cp rsync; do
  command -v "$tool" > /dev/null || { echo "copy_bench: $tool not found (scripts/install-deps)" >&2; exit 1; }
done

work="$(mktemp -d "${ZORV_BENCH_DIR:-/tmp}/zorv-copy-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$bin" make-tree "$work/src"

# shellcheck source=timing.sh
source "$root/bench/timing.sh"
# Seconds the command took, its output discarded, after a sync.
timed() {
  sync
  seconds "$@"
}

declare -A times
keys=(copy_zorv copy_cp copy_rsync same_zorv same_rsync same_cp)
for k in "${keys[@]}"; do times[$k]=""; done

for round in 1 2 3; do
  rm -rf "$work/zorv" "$work/cp" "$work/rsync"
  times[copy_cp]+=" $(timed cp -a "$work/src" "$work/cp")"
  times[copy_rsync]+=" $(timed rsync -a "$work/src/" "$work/rsync/")"
  times[copy_zorv]+=" $(timed "$bin" copy "$work/src" "$work/zorv")"
  if [[ $round == 1 ]]; then
    diff -r "$work/src" "$work/zorv" > /dev/null || { echo "copy_bench: the copy differs from its source" >&2; exit 1; }
  fi
  times[same_rsync]+=" $(timed rsync -a --delete "$work/src/" "$work/rsync/")"
  times[same_zorv]+=" $(timed "$bin" mirror "$work/src" "$work/zorv")"
  times[same_cp]+=" $(timed cp -a "$work/src/." "$work/cp")"
done

# shellcheck disable=SC2086
{
  copy_zorv=$(best ${times[copy_zorv]})
  copy_cp=$(best ${times[copy_cp]})
  copy_rsync=$(best ${times[copy_rsync]})
  same_zorv=$(best ${times[same_zorv]})
  same_rsync=$(best ${times[same_rsync]})
  same_cp=$(best ${times[same_cp]})
}
echo "tree copy, 10,000 files (best of 3, seconds; all rounds:${times[copy_zorv]} /${times[copy_cp]} /${times[copy_rsync]})"
echo "  fs.copy      $copy_zorv  ($(ratio "$copy_zorv" "$copy_cp")x cp -a)"
echo "  cp -a        $copy_cp"
echo "  rsync -a     $copy_rsync"
echo "mirror pass over an unchanged copy (all rounds:${times[same_zorv]} /${times[same_rsync]} /${times[same_cp]})"
echo "  fs.copy      $same_zorv  ($(ratio "$same_zorv" "$same_rsync")x rsync -a --delete)"
echo "  rsync -a     $same_rsync"
echo "  cp -a        $same_cp"
