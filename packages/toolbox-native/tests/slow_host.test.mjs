// A host that does not keep up with a command's output loses frames, not
// memory: the frames waiting for it are bounded, and a cancel settles
// without first working through a backlog.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { childValue, tempDir } from './helpers.mjs';

test('a busy event loop and a slow onFrame under `yes`: bounded memory, frames dropped in order, a prompt cancel', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end); };
    const inv = new addon.Invocation();
    let frames = 0;
    let delivered = 0;
    let last = -1;
    let inOrder = true;
    let afterSettle = 0;
    let settled = false;
    const run = runOp(inv, { operation: 'proc.bash', version: 2, workdir: ${JSON.stringify(dir)}, input: { command: 'yes' } }, (text) => {
      const f = JSON.parse(text);
      if (settled) afterSettle += 1;
      frames += 1;
      delivered += f.output.length;
      if (f.bytes_total <= last) inOrder = false;
      last = f.bytes_total;
      busy(0.5);
    }).then((terminal) => { settled = true; return terminal; });
    // Wait for the first frame, so that the command is known to run.
    while (frames === 0) await settleTurn();
    // The event loop is held while the command keeps writing.
    busy(4000);
    const rssMiB = process.memoryUsage.rss() / 2 ** 20;
    await new Promise((resolve) => setTimeout(resolve, 500));
    const cancelled = performance.now();
    inv.cancel();
    const terminal = await run;
    const settleMs = performance.now() - cancelled;
    await settleTurn();
    report({ rssMiB, settleMs, variant: terminal.result.variant, frames, inOrder, afterSettle, produced: last, delivered });
  `, { timeoutMs: 60000 });
  t.diagnostic(`rss ${Math.round(v.rssMiB)} MiB after the busy loop; ${v.frames} frames; cancel settled in ${Math.round(v.settleMs)} ms`);
  assert.ok(v.rssMiB < 256, `the host grew to ${Math.round(v.rssMiB)} MiB`);
  assert.ok(v.settleMs < 10000, `the cancelled run took ${Math.round(v.settleMs)} ms to settle`);
  assert.equal(v.variant, 'cancelled');
  assert.equal(v.inOrder, true, 'the frames that arrive keep their order');
  assert.equal(v.afterSettle, 0, 'no frame arrives after the promise settled');
  assert.ok(v.delivered < v.produced, 'frames the host could not take in time were dropped');
});
