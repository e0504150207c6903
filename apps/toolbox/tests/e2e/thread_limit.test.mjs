// A limit on the processes and threads of the program's user that leaves
// no room for another thread: at start-up the program says so in one line
// and exits; once it runs, work that needs a thread of the blocking pool is
// answered with the reason and logged.

import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, registered, spawnToolbox, tempDir } from './harness.mjs';

// The limit counts every process and thread of a uid: each test runs the
// program as a uid of its own, which nothing else on the machine uses.
const uidBase = 41000 + (process.pid % 1000) * 4;
const asUser = (uid) => ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--'];

const NO_THREAD = 'could not start a thread: Resource temporarily unavailable (os error 11)';

const root = process.getuid() === 0;

describe('a thread limit with no room left', { skip: !root && 'needs root to run the program as another user' }, () => {
  test('at start-up: one line on stderr and exit 101', async (t) => {
    // Room for the main thread and the runtime's, not for the reader of
    // standard input.
    const tb = spawnToolbox(t, { wrapper: ['prlimit', '--nproc=2', '--', ...asUser(uidBase)] });
    const exit = await tb.waitExit();
    assert.deepEqual([exit.code, exit.signal], [101, null], tb.stderr);
    assert.equal(tb.stdout, '');
    assert.match(tb.stderr, /^Failed starting the control channel reader: cannot start a thread: Resource temporarily unavailable \(os error 11\); the limit on processes and threads of this user \(ulimit -u\) is too low\n$/);
  });

  test('later: operations are answered with the reason, and it is logged', async (t) => {
    // Room for the main thread, the runtime's, the reader of standard input
    // and the resolver's, none for the blocking pool.
    const session = await registered(t, { toolbox: { wrapper: ['prlimit', '--nproc=4', '--', ...asUser(uidBase + 1)] } });
    const { tb } = session;
    const dir = tempDir(t, 'zorv-e2e-nproc-');
    chmodSync(dir, 0o755);
    writeFileSync(path.join(dir, 'f.txt'), 'hello\n');

    // One that runs on the pool, one that only checks its workdir there.
    const cases = [
      ['fs.read', 4, { path: 'f.txt' }],
      ['proc.bash', 1, { command: 'echo hi' }],
    ];
    for (const [operation, version, input] of cases) {
      const before = tb.logs().length;
      const run = await execute(session, dir, operation, version, input);
      const { error } = JSON.parse((await run.post()).body);
      assert.equal(error.code, 'internal_error', operation);
      assert.match(error.message, new RegExp(`^${operation.replace('.', '\\.')} failed: task \\d+ ${NO_THREAD.replace(/[()]/g, '\\$&')}$`));
      const refused = tb.logs().slice(before).filter((r) => r.message.startsWith('Blocking pool cannot start a thread'));
      assert.deepEqual(refused.map((r) => [r.level, r.message]),
        [['ERROR', `Blocking pool cannot start a thread; task not run error=${NO_THREAD.slice(NO_THREAD.indexOf(': ') + 2)}`]]);
    }
  });
});
