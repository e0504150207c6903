// A worker thread is a host environment that can go away while the add-on
// still holds its thread-safe functions: what the add-on sends afterwards
// must be dropped, not delivered into freed memory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, childValue, tempDir } from './helpers.mjs';

const workerPrelude = `
  const { parentPort } = require('node:worker_threads');
  const addon = require(${JSON.stringify(addonPath)});
`;

test('log records after the logging environment ended are dropped', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  const v = await childValue(
    `
    import { Worker } from 'node:worker_threads';
    const worker = new Worker(${JSON.stringify(workerPrelude + "addon.initLogging(() => {}); parentPort.postMessage('installed');")}, { eval: true, execArgv: [] });
    // Listened for from the start: a worker that is done at once can emit
    // its exit right behind its message, before a later listener exists.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    await new Promise((resolve) => worker.once('message', resolve));
    await exited;
    // Records from here on have nowhere to go.
    const f = await runOp(new addon.Invocation(), { operation: 'fs.copy', version: 1, workdir: ${JSON.stringify(dir)},
      input: { source: 'src', destination: 'dst', exclude: ['['] } });
    report(f.result.variant);
  `,
    { env: { ZORV_TOOLBOX_LOG: 'trace' } },
  );
  assert.equal(v, 'synced_tree');
});

test('a run whose environment ended goes on without delivering anything', async (t) => {
  const dir = tempDir(t);
  const marker = path.join(dir, 'finished');
  const v = await childValue(`
    import { Worker } from 'node:worker_threads';
    import fs from 'node:fs';
    const request = ${JSON.stringify(JSON.stringify({ operation: 'proc.bash', version: 2, workdir: dir, input: { command: `echo started; sleep 0.3; echo more; touch ${marker}` } }))};
    const worker = new Worker(${JSON.stringify(workerPrelude)} + 'new addon.Invocation().run(' + JSON.stringify(request) + ', () => parentPort.postMessage("frame"));', { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    // The command finishes and sends its last frames into the void.
    while (!fs.existsSync(${JSON.stringify(marker)})) await new Promise((resolve) => setTimeout(resolve, 20));
    const f = await runOp(new addon.Invocation(), { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: 'finished' } });
    report(f.result.variant);
  `);
  assert.equal(v, 'stat');
});
