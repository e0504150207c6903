#!/usr/bin/env bash
# git.fetch, git.pull and git.push against a local bare remote that is 1,000
# commits apart from the clone, next to the git commands each operation
# runs, typed into a shell, in the same run. Every round starts both sides
# from fresh copies of the same repositories (the copies are not timed).
# Three rounds; the best time of each is shown.
#
# ZORV_BENCH_BUILD picks the build directory (default build-bench),
# ZORV_BENCH_DIR where the repositories go (default /tmp).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORV_BENCH_BUILD:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON -DZORV_TESTS=OFF -DZORV_SANITIZE=OFF -DZORV_FUZZ=OFF > /dev/null
cmake --build "$build" --target git_bench -j "$(nproc)"
bin="$build/bench/git_bench"

work="$(mktemp -d "${ZORV_BENCH_DIR:-/tmp}/zorv-git-change-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 GIT_OPTIONAL_LOCKS=0
export GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=ada@example.test GIT_COMMITTER_NAME=Cy GIT_COMMITTER_EMAIL=cy@example.test

# src: 2,000 files and 1,010 commits. base.git holds all but the last
# 1,000; full.git all of them. base: a clone of base.git; ahead: the same
# clone with the 1,000 commits on its main, not yet pushed.
git init -q -b main "$work/src"
"$bin" make-history 2000 1010 | git -C "$work/src" fast-import --quiet
git init -q --bare -b main "$work/base.git"
git -C "$work/src" push -q "$work/base.git" main~1000:refs/heads/main
cp -a "$work/base.git" "$work/full.git"
git -C "$work/src" push -q "$work/full.git" main
git clone -q "$work/base.git" "$work/base"
cp -a "$work/base" "$work/ahead"
git -C "$work/ahead" fetch -q "$work/src" main
git -C "$work/ahead" merge -q --ff-only FETCH_HEAD

# shellcheck source=timing.sh
source "$root/bench/timing.sh"

# What each operation runs, in its order.
shell_fetch() {
  local r=$1
  git -C "$r" rev-parse --show-toplevel --absolute-git-dir
  git -C "$r" remote
  git -C "$r" symbolic-ref --quiet --short HEAD
  git -C "$r" config --get branch.main.remote
  git -C "$r" fetch --no-recurse-submodules origin
}
shell_pull() {
  local r=$1 tmp=refs/zorv/pull/bench-0 to
  git -C "$r" rev-parse --show-toplevel --absolute-git-dir
  git -C "$r" symbolic-ref --quiet --short HEAD
  git -C "$r" rev-parse --verify --quiet 'HEAD^{commit}'
  git -C "$r" config --get branch.main.merge
  git -C "$r" config --get branch.main.remote
  git -C "$r" fetch --no-recurse-submodules origin "+refs/heads/main:$tmp"
  to=$(git -C "$r" rev-parse --verify --quiet "$tmp^{commit}")
  git -C "$r" update-ref -d "$tmp"
  git -C "$r" merge-base --is-ancestor "$to" HEAD || true
  git -C "$r" merge-base --is-ancestor HEAD "$to"
  git -C "$r" symbolic-ref --quiet --short HEAD
  git -C "$r" rev-parse --verify --quiet 'HEAD^{commit}'
  git -C "$r" merge --ff-only "$to"
  git -C "$r" symbolic-ref --quiet --short HEAD
  git -C "$r" rev-parse --verify --quiet 'HEAD^{commit}'
}
shell_push() {
  local r=$1
  git -C "$r" rev-parse --show-toplevel --absolute-git-dir
  git -C "$r" symbolic-ref --quiet --short HEAD
  git -C "$r" rev-parse --verify --quiet 'HEAD^{commit}'
  git -C "$r" config --get branch.main.merge
  git -C "$r" config --get branch.main.pushRemote || true
  git -C "$r" config --get remote.pushDefault || true
  git -C "$r" config --get branch.main.remote
  git -C "$r" push
}

# A clone of `from` (and, for a push, its own copy of base.git) for one
# side of one round.
fresh() {
  local name=$1 from=$2 url=$3
  rm -rf "$work/$name" "$work/$name.git"
  cp -a "$work/$from" "$work/$name"
  if [[ $url == own ]]; then
    cp -a "$work/base.git" "$work/$name.git"
    url="$work/$name.git"
  fi
  git -C "$work/$name" remote set-url origin "$url"
}

op() {
  local out
  out=$("$bin" run "$work/$1" "$2" 1 '{"path":"."}')
  echo "${out%% *}"
}

declare -A t
for round in 1 2 3; do
  for k in fetch pull push; do
    case $k in
      fetch | pull) fresh op base "$work/full.git"; fresh sh base "$work/full.git" ;;
      push) fresh op ahead own; fresh sh ahead own ;;
    esac
    t[${k}_op]+=" $(op op "git.$k")"
    t[${k}_sh]+=" $(seconds "shell_$k" "$work/sh")"
    [[ $(git -C "$work/op" rev-parse "origin/main") == $(git -C "$work/sh" rev-parse "origin/main") ]] ||
      { echo "git_change_bench: git.$k and the shell ended apart" >&2; exit 1; }
  done
done

# shellcheck disable=SC2086
for k in fetch pull push; do
  o=$(best ${t[${k}_op]}); s=$(best ${t[${k}_sh]})
  echo "git.$k, 1,000 commits (best of 3, seconds; all rounds:${t[${k}_op]} /${t[${k}_sh]})"
  echo "  operation    $o  ($(ratio "$o" "$s")x the git commands)"
  echo "  git commands $s"
done
