// What the git tests' fixtures and the toolbox's git both see: no system or
// global configuration, fixed identities and dates.

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { tempDir } from './harness.mjs';

export const DATE = '2024-01-02T03:04:05+02:00';

export function gitEnv(home) {
  return {
    HOME: home,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_AUTHOR_NAME: 'Ada Author',
    GIT_AUTHOR_EMAIL: 'ada@example.test',
    GIT_COMMITTER_NAME: 'Cy Committer',
    GIT_COMMITTER_EMAIL: 'cy@example.test',
    GIT_AUTHOR_DATE: DATE,
    GIT_COMMITTER_DATE: DATE,
  };
}

// Whether a process has ended: gone, or a zombie not yet reaped.
export function processGone(pid) {
  try {
    return / Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

// A bare remote with one commit on main, the clone "a" tracking it, and
// "seed", from which the upstream's new commits are pushed.
export function buildRemote(t) {
  const base = tempDir(t, 'zorv-e2e-gitc-');
  const home = path.join(base, 'home');
  mkdirSync(home);
  const git = (dir, ...args) =>
    execFileSync('git', args, { cwd: dir, env: { ...process.env, ...gitEnv(home) } }).toString().trim();
  const remote = path.join(base, 'remote.git');
  const seed = path.join(base, 'seed');
  mkdirSync(remote);
  mkdirSync(seed);
  git(remote, 'init', '-q', '--bare', '-b', 'main');
  git(seed, 'init', '-q', '-b', 'main');
  const advance = (content) => {
    writeFileSync(path.join(seed, 'f.txt'), content);
    git(seed, 'add', '-A');
    git(seed, 'commit', '-q', '-m', content);
    git(seed, 'push', '-q', remote, 'main');
    return git(seed, 'rev-parse', 'HEAD');
  };
  const first = advance('one\n');
  git(base, 'clone', '-q', remote, 'a');
  return { base, home, git, remote, a: path.join(base, 'a'), advance, first };
}
