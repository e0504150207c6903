#!/usr/bin/env bash
# git.state, git.working_tree and a whole-history git.log_page walk next to
# the git commands each of them runs, typed into a shell, in the same run,
# on one generated repository: 20,000 files, 5,000 commits, 500 tracked
# files changed in the work tree. Three rounds; the best time of each is
# shown, with the peak resident size of the operation's process.
#
# Then git.working_tree on a second repository of 10,000 changed files
# with 150-byte paths, with the default budget and with patches off.
#
# ZORV_BENCH_BUILD picks the build directory (default build-bench),
# ZORV_BENCH_DIR where the repository goes (default /tmp); a git_bench
# binary of another build named by ZORV_BENCH_BEFORE is timed on that
# second repository too, in the same rounds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORV_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF > /dev/null
cmake --build "$build" --target git_bench -j "$(nproc)"
bin="$build/bench/git_bench"

work="$(mktemp -d "${ZORV_BENCH_DIR:-/tmp}/zorv-git-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
repo="$work/repo"

# Neither side reads a user's or the system's configuration; both get the
# switches the operations' runner sets.
export HOME="$work" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_OPTIONAL_LOCKS=0
g() { git -C "$repo" "$@"; }

mkdir "$repo"
g init -q -b main
"$bin" make-history 20000 5000 | g fast-import --quiet
g checkout -q main
for i in $(seq 0 499); do
  echo "changed in the work tree" >> "$repo/d$((i * 40 / 100))/f$((i * 40 % 100)).txt"
done
g status > /dev/null  # the index's stat data, refreshed once for every run below

# shellcheck source=timing.sh
source "$root/bench/timing.sh"

shell_state() {
  g rev-parse --show-toplevel --absolute-git-dir
  g status --porcelain=v2 --branch -z --untracked-files=all
}
shell_working_tree() {
  shell_state
  g diff-index --numstat --patch --no-ext-diff --no-textconv -z -M HEAD
}
shell_walk() {
  local skip=0 head
  g rev-parse --show-toplevel --absolute-git-dir
  head=$(g rev-parse --verify --quiet HEAD)
  g symbolic-ref --quiet --short HEAD
  g rev-parse --symbolic-full-name '@{upstream}' 2> /dev/null || true
  g symbolic-ref --quiet refs/remotes/origin/HEAD || true
  while :; do
    [[ $skip -eq 0 ]] || { g rev-parse --show-toplevel --absolute-git-dir; g rev-parse --verify --quiet HEAD; }
    local n
    n=$(g log -z --topo-order --decorate=full --decorate-refs=refs/heads/ --decorate-refs=refs/remotes/ \
      --decorate-refs=refs/tags/ --decorate-refs=HEAD --skip=$skip --max-count=201 \
      --format='%H%x00%P%x00%an%x00%ae%x00%aI%x00%cI%x00%s%x00%D' "$head" -- | tr -cd '\0' | wc -c)
    skip=$((skip + 200))
    # Eight NUL-ended fields per commit: 201 commits mean another page.
    [[ $n -gt 1600 ]] || break
  done
}

declare -A t
rss_state="" rss_tree="" rss_walk="" pages=""
for round in 1 2 3; do
  read -r secs _ rss < <("$bin" run "$repo" git.state 1 '{"path":"."}')
  t[state_op]+=" $secs"; rss_state=$rss
  t[state_sh]+=" $(seconds shell_state)"
  read -r secs _ rss < <("$bin" run "$repo" git.working_tree 1 '{"path":"."}')
  t[tree_op]+=" $secs"; rss_tree=$rss
  t[tree_sh]+=" $(seconds shell_working_tree)"
  read -r secs pages commits rss < <("$bin" walk "$repo" 200)
  t[walk_op]+=" $secs"; rss_walk=$rss
  t[walk_sh]+=" $(seconds shell_walk)"
done
[[ $commits == 5000 ]] || { echo "git_bench: the walk saw $commits commits, not 5000" >&2; exit 1; }

# shellcheck disable=SC2086
for k in state tree walk; do
  op=$(best ${t[${k}_op]}); sh=$(best ${t[${k}_sh]})
  case $k in
    state) what="git.state"; rss=$rss_state ;;
    tree) what="git.working_tree, 500 changed files"; rss=$rss_tree ;;
    walk) what="git.log_page walk, $pages pages of 200"; rss=$rss_walk ;;
  esac
  echo "$what (best of 3, seconds; all rounds:${t[${k}_op]} /${t[${k}_sh]})"
  echo "  operation    $op  ($(ratio "$op" "$sh")x the git commands; peak RSS $rss KiB)"
  echo "  git commands $sh"
done

# A large change set: every tracked file rewritten, built with one add and
# one commit.
wide="$work/wide"
mkdir "$wide"
git -C "$wide" init -q -b main
pad=$(printf 'p%.0s' $(seq 1 140))
(cd "$wide" && for i in $(seq -w 0 9999); do echo old > "$pad-$i.txt"; done)
git -C "$wide" add -A
git -C "$wide" -c user.name=bench -c user.email=bench@example.test commit -q -m base
(cd "$wide" && for f in *.txt; do echo new > "$f"; done)
git -C "$wide" status > /dev/null

declare -A w
bins=("$bin")
[[ -n "${ZORV_BENCH_BEFORE:-}" ]] && bins+=("$ZORV_BENCH_BEFORE")
# Seconds and result bytes, or "refused" when the operation failed.
wide_tree() { "$1" run "$wide" git.working_tree 1 "$2" 2> /dev/null || echo "refused -"; }
for round in 1 2 3; do
  for b in "${bins[@]}"; do
    read -r secs bytes _ < <(wide_tree "$b" '{"path":"."}')
    w[$b default]+=" $secs"; w[$b default bytes]=$bytes
    read -r secs bytes _ < <(wide_tree "$b" '{"path":".","patch_budget_bytes":0}')
    w[$b zero]+=" $secs"; w[$b zero bytes]=$bytes
  done
done
# shellcheck disable=SC2086
for b in "${bins[@]}"; do
  d=$(best ${w[$b default]}); z=$(best ${w[$b zero]})
  echo "git.working_tree, 10,000 changed files of 150-byte paths ($b; best of 3, seconds)"
  if [[ $d == refused ]]; then
    echo "  default budget  refused"
  else
    echo "  default budget  $d  (${w[$b default bytes]} result bytes; $(ratio "$d" "$z")x patches off; all rounds:${w[$b default]})"
  fi
  echo "  patches off     $z  (${w[$b zero bytes]} result bytes; all rounds:${w[$b zero]})"
done
