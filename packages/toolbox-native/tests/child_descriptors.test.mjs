// A run's command holds nothing of its host's but the three standard
// streams: not node's own descriptors, not one the host's parent left open
// to it. Also where close_range is missing (Linux before 5.9) or refused (a
// container's seccomp profile older than the call).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { closeRangeCases, withoutCloseRange } from '../../../apps/toolbox/tests/e2e/without_close_range.mjs';
import { childValue, tempDir } from './helpers.mjs';

// What the host's parent leaves open to it.
const HELD = 300;

describe('the descriptors of a run\'s command', { concurrency: true }, () => {
  for (const row of closeRangeCases) {
    test(`${row.name}: 0, 1 and 2 only`, async (t) => {
      const wrapper = withoutCloseRange(t, row.errno, HELD);
      if (!wrapper) return;
      const dir = tempDir(t);
      // The shell's own, listed by its child.
      const bash = { operation: 'proc.bash', version: 2, workdir: dir, input: { command: 'ls /proc/$$/fd; :' } };
      const v = await childValue(`
        const { existsSync } = await import('node:fs');
        const held = existsSync('/proc/self/fd/${HELD}');
        const frames = [];
        const settled = await runOp(new addon.Invocation(), ${JSON.stringify(bash)}, (f) => frames.push(f));
        await settleTurn();
        report({ held, settled: settled.result, stdout: frames.map((f) => JSON.parse(f).output ?? '').join('') });
      `, { wrapper });
      assert.equal(v.held, true, 'the host was not given the descriptor');
      assert.equal(v.settled?.variant, 'exited', JSON.stringify(v.settled));
      assert.equal(v.stdout, '0\n1\n2\n');
    });
  }
});
