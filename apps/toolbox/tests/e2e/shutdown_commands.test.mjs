// Commands still running when the program is stopped are ended with it:
// SIGTERM to their process groups near the end of the drain, SIGKILL at its
// bound, whichever way the program was told to stop.

import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { awaitMarked, execute, firstLine, registered, tempDir } from './harness.mjs';

const DRAIN_MS = 15_000;
const GRACE_MS = 3_000;

let seq = 0;

const ways = [
  { name: 'SIGTERM', stop: (tb) => tb.kill('SIGTERM') },
  { name: 'SIGINT', stop: (tb) => tb.kill('SIGINT') },
  { name: 'end of stdin', stop: (tb) => tb.closeStdin() },
];

describe('commands still running when the program stops', { concurrency: true }, () => {
  for (const w of ways) {
    test(`${w.name}: SIGTERM, then SIGKILL within the drain bound, and none left`, async (t) => {
      const session = await registered(t);
      const { tb } = session;
      const dir = tempDir(t, 'zorv-e2e-stop-');
      // A sleep's length that no other process on the machine carries.
      const mark = `1000.${process.pid}${++seq}${Date.now() % 100000}`;
      // Deaf to SIGTERM, with a grandchild orphaned inside its group.
      await execute(session, dir, 'proc.bash', 1, { command: `trap '' TERM; (sleep ${mark} &); sleep ${mark}` });
      // Ends on SIGTERM, saying when it got it.
      const farewell = path.join(dir, 'term');
      await execute(session, dir, 'proc.bash', 1,
        { command: `trap 'date +%s%3N > ${farewell}; exit 0' TERM; sleep ${mark} & wait` });
      // Its shell dies of SIGTERM; a member deaf to it, off the pipes, stays.
      await execute(session, dir, 'proc.bash', 1,
        { command: `sh -c "trap '' TERM; exec sleep ${mark}" >/dev/null 2>&1 & wait` });
      await awaitMarked(mark, 4, 10_000, ['sleep', mark]);

      const stopped = Date.now();
      w.stop(tb);
      const exit = await tb.waitExit(DRAIN_MS + 25_000);
      assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
      const termAt = Number(await firstLine(farewell, 0));
      assert.ok(termAt - stopped >= DRAIN_MS - GRACE_MS, `SIGTERM ${termAt - stopped} ms after the stop`);
      assert.ok(Date.now() - stopped >= DRAIN_MS, 'exited before the drain bound');

      const messages = tb.logs().map((r) => r.message);
      assert.ok(messages.includes('Stopping running commands count=3 grace=3s'), tb.stderr);
      assert.equal(messages.at(-1), 'Ended 3 running command(s)');
      // SIGKILL has been sent by the time the program is gone; the kernel
      // ends the processes a moment later. Neither a sleep nor a shell left.
      await awaitMarked(mark, 0, 5_000);
    });
  }
});
