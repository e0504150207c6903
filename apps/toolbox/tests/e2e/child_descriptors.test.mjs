// A command's child holds nothing of the program's but its three standard
// streams: not the gateway's session, not a descriptor the program's own
// parent left open to it. Also where close_range is missing (Linux before
// 5.9) or refused (a container's seccomp profile older than the call). And
// the program's connections are close-on-exec, for whatever else it may
// start.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { describe, test } from 'node:test';

import { execute, registered, tempDir } from './harness.mjs';
import { closeRangeCases, withoutCloseRange } from './without_close_range.mjs';

// What the program's parent leaves open to it.
const HELD = 300;

describe('the descriptors of a command', { concurrency: true }, () => {
  for (const row of closeRangeCases) {
    test(`${row.name}: 0, 1 and 2 only`, async (t) => {
      const wrapper = withoutCloseRange(t, row.errno, HELD);
      if (!wrapper) return;
      // Connected: the session's socket is open in the program.
      const session = await registered(t, { toolbox: { wrapper } });
      assert.ok(existsSync(`/proc/${session.tb.pid}/fd/${HELD}`), 'the program was not given the descriptor');
      // The shell's own, listed by its child.
      const run = await execute(session, tempDir(t, 'zorv-e2e-fds-'), 'proc.bash', 1, { command: 'ls /proc/$$/fd; :' });
      const body = JSON.parse((await run.post()).body);
      assert.deepEqual(body.result, {
        exit_code: 0, stderr: { tail: '', total_bytes: 0 }, stdout: { tail: '0\n1\n2\n', total_bytes: 6 }, variant: 'exited',
      });
    });
  }
});

// The descriptors of process `pid` that are its TCP connections to `port`:
// [{fd, cloexec}].
function connectionsTo(pid, port) {
  const inodes = new Set();
  for (const table of ['tcp', 'tcp6']) {
    const rows = readFileSync(`/proc/${pid}/net/${table}`, 'utf8').trim().split('\n').slice(1);
    for (const row of rows) {
      const [, , remote, , , , , , , inode] = row.trim().split(/\s+/);
      if (Number.parseInt(remote.split(':')[1], 16) === port) inodes.add(`socket:[${inode}]`);
    }
  }
  const found = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (!inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`))) continue;
      const flags = /^flags:\s+(\d+)$/m.exec(readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1];
      found.push({ fd: Number(fd), cloexec: (Number.parseInt(flags, 8) & 0o2000000) !== 0 });
    } catch {
      // closed meanwhile
    }
  }
  return found;
}

test('the session\'s connection and the result posts\' are close-on-exec', async (t) => {
  const session = await registered(t);
  // A result post: the HTTP client's connection to the same port.
  const run = await execute(session, tempDir(t, 'zorv-e2e-fds-'), 'proc.bash', 1, { command: 'true' });
  await run.post();
  const connections = connectionsTo(session.tb.pid, session.gw.port);
  assert.ok(connections.length > 0, 'no connection to the gateway found');
  assert.deepEqual(connections.filter((c) => !c.cloexec), [], JSON.stringify(connections));
});
