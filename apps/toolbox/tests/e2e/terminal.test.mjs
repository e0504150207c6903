// The program started from a terminal keeps it to itself: its commands and
// git (and what git starts) run without a controlling terminal, so one that
// turns to the terminal (ssh asking for a password or about a host key,
// stty) fails at once, instead of being stopped there as a background job
// that waits for a person until it is cancelled.

import assert from 'node:assert/strict';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { buildRemote, gitEnv } from './git_env.mjs';
import { execute, registered, tempDir } from './harness.mjs';

const onTerminal = fileURLToPath(new URL('./on_terminal.py', import.meta.url));

// A registered program whose controlling terminal is a new pseudo-terminal;
// terminal() is what has been written to that terminal so far.
async function onATerminal(t, env = {}) {
  const dir = tempDir(t, 'zorv-e2e-tty-');
  const log = path.join(dir, 'terminal');
  const session = await registered(t, { toolbox: { wrapper: ['/usr/bin/python3', onTerminal, log], env } });
  return { session, dir, terminal: () => readFileSync(log, 'utf8') };
}

// The first result of `run`; a run stopped by the terminal would never
// answer, so a hang is this test's failure, not the file's.
async function answer(run) {
  return JSON.parse((await run.post()).body);
}

describe('a program with a controlling terminal', { concurrency: true }, () => {
  test('a command that turns to the terminal fails at once', async (t) => {
    const { session, dir, terminal } = await onATerminal(t);
    const run = await execute(session, dir, 'proc.bash', 1,
      { command: 'echo asked > /dev/tty; stty -echo < /dev/tty; echo "stty $?"', timeout_secs: 600 }, 'inv-tty');
    const { result } = await answer(run);
    assert.equal(result.variant, 'exited', JSON.stringify(result));
    assert.equal(result.stdout.tail, 'stty 1\n');
    assert.match(result.stderr.tail, /\/dev\/tty: No such device or address/);
    assert.equal(terminal(), '');
  });

  test('git.fetch through an ssh that asks on the terminal fails at once with its text', async (t) => {
    const { base, home, git, a } = buildRemote(t);
    // A stand-in ssh that asks for a password as ssh does: on /dev/tty.
    const ssh = path.join(base, 'ask-ssh');
    writeFileSync(ssh, '#!/bin/bash\nexec 3<>/dev/tty || exit 255\necho -n "password: " >&3\nread -r pw <&3\nexit 255\n');
    chmodSync(ssh, 0o755);
    git(a, 'config', 'core.sshCommand', ssh);
    git(a, 'remote', 'set-url', 'origin', 'ssh://zorv.invalid/repo.git');
    const { session, terminal } = await onATerminal(t, gitEnv(home));

    const run = await execute(session, a, 'git.fetch', 1, { path: '.' }, 'inv-tty');
    const { result } = await answer(run);
    assert.equal(result.variant, 'fetch_failed', JSON.stringify(result));
    assert.match(result.stderr, /\/dev\/tty: No such device or address/);
    assert.equal(terminal(), '');
  });
});
