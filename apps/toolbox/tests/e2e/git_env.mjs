// What the git tests' fixtures and the toolbox's git both see: no system or
// global configuration, fixed identities and dates.

import { readFileSync } from 'node:fs';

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
