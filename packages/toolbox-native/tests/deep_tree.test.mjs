// A tree 100,000 directories deep, through the add-on in a host whose
// threads have 512 KiB stacks: the searches, the listing, glob expansion,
// removal and copy get to the bottom and back, and the host lives through
// it. (transfer.sync is not in the add-on's catalogue.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  COPIES, FILES, LEVELS, SEARCHES, SMALL_STACK_KIB, STALE, brief, caseLabel, deepScratch, makeChain, readChain,
} from '../../../apps/toolbox/tests/e2e/deep_tree.mjs';
import { runChild } from './helpers.mjs';

// Runs `requests` one after the other in a host on small stacks. Resolves
// with each one's terminal frame, as text; fails naming the operation
// during which the host died.
async function runSmall(t, requests) {
  const r = await runChild(`
    import fs from 'node:fs';
    const limit = /^Max stack size\\s+(\\d+)\\s/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'))[1];
    const frames = [];
    const ms = [];
    for (const request of ${JSON.stringify(requests)}) {
      process.stderr.write('running ' + request.operation + ' v' + request.version + '\\n');
      const started = performance.now();
      const f = await runOp(new addon.Invocation(), request);
      ms.push(Math.round(performance.now() - started));
      frames.push(JSON.stringify({ result: f.result, error: f.error }));
    }
    report({ limit: Number(limit), frames, ms });
  `, { stackKiB: SMALL_STACK_KIB, timeoutMs: 200_000 });
  const during = /running (\S+ v\d+)\n$/.exec(r.stderr)?.[1];
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null },
    `the host failed during ${during}:\n${brief(r.stderr).slice(-4000)}`);
  assert.equal(r.reported.limit, SMALL_STACK_KIB * 1024, 'the host runs under the small stack limit');
  requests.forEach((q, i) => t.diagnostic(`${q.operation} v${q.version}: ${r.reported.ms[i]} ms`));
  return r.reported.frames;
}

test(`searched, listed and globbed to the bottom of ${LEVELS} levels, then deleted`, async (t) => {
  const scratch = deepScratch(t, 'zorv-native-deep-');
  await makeChain(scratch, 'tree', LEVELS, FILES);
  const root = path.join(scratch, 'tree');
  const deleteTree = { operation: 'fs.delete', version: 2, workdir: scratch, input: { path: 'tree', recursive: true } };
  const frames = await runSmall(t, [
    ...SEARCHES.map(([operation, version, input]) => ({ operation, version, workdir: root, input })),
    deleteTree,
  ]);
  // Every answer at once, so that a failure shows each operation that went
  // wrong.
  const label = ([operation, version, input]) => caseLabel(operation, version, input);
  assert.deepEqual({
    ...Object.fromEntries(SEARCHES.map((c, i) => [label(c), brief(frames[i])])),
    'fs.delete v2': frames.at(-1),
    'left in the scratch directory': fs.readdirSync(scratch),
  }, {
    ...Object.fromEntries(SEARCHES.map((c) => [label(c), brief(JSON.stringify({ result: c[3] }))])),
    'fs.delete v2': JSON.stringify({ result: { path: root, variant: 'deleted', was_dir: true } }),
    'left in the scratch directory': [],
  });
});

test(`copied, ${LEVELS} levels deep, and mirrored onto a deep tree with a stale file at its bottom`, async (t) => {
  const scratch = deepScratch(t, 'zorv-native-deep-');
  await Promise.all([
    makeChain(scratch, 'tree', LEVELS, FILES),
    makeChain(scratch, 'stale', LEVELS, STALE),
  ]);
  const frames = await runSmall(t, COPIES.map(([input]) => ({ operation: 'fs.copy', version: 2, workdir: scratch, input })));
  for (const [i, [input, result]] of COPIES.entries()) {
    assert.equal(frames[i], JSON.stringify({ result }), input.destination);
    assert.deepEqual(await readChain(scratch, input.destination), { levels: LEVELS, files: FILES }, input.destination);
  }
});
