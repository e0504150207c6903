// A command's child holds nothing of the program's but its three standard
// streams: not the gateway's session, not a descriptor the program's own
// parent left open to it. Also where close_range is missing (Linux before
// 5.9) or refused (a container's seccomp profile older than the call).

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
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
