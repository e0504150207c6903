// The host may end while hundreds of runs are still being started on the
// add-on's threads. Whatever those threads touch must outlive the host's
// exit-time destructors, or the host dies of a signal instead of exiting.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addonPath, runChild, tempDir } from './helpers.mjs';

const RUNS = 500;
// Before every static those threads reach was made immortal, one such exit
// in fifteen to one in three died of SIGSEGV, depending on the machine; the
// three endings together then pass by chance about once in a thousand.
// exit_statics.test.mjs finds the cause itself, every time.
const EXITS = 36;
const AT_ONCE = 4;

// How the host ends, with `requests` running, and the exit status that
// ending gives.
const startAll = 'const inv = new addon.Invocation(); for (const r of requests) inv.run(r, () => {});';
const ENDINGS = [
  ['process.exit', `${startAll} process.exit(0);`, 0],
  ['an uncaught exception', `${startAll} setImmediate(() => { throw new Error('host gives up'); });`, 1],
  [
    'a natural end after a worker with runs was terminated',
    `const { Worker } = await import('node:worker_threads');
     const worker = new Worker(${JSON.stringify(`
       const { parentPort } = require('node:worker_threads');
       const addon = require(${JSON.stringify(addonPath)});
       const inv = new addon.Invocation();
       for (const r of require('node:worker_threads').workerData) inv.run(r, () => {});
       parentPort.postMessage('started');
     `)}, { eval: true, execArgv: [], workerData: requests });
     await new Promise((resolve) => worker.once('message', resolve));
     await worker.terminate();`,
    0,
  ],
];

for (const [ending, code, status] of ENDINGS) {
  test(`the host ends by ${ending} with ${RUNS} runs in flight, without a signal`, async (t) => {
    const dir = tempDir(t);
    // Requests of several operations, so that their decoding, the workdir
    // and the operations' own descriptors are all in use as the host ends.
    const requests = [
      { operation: 'fs.stat', version: 4, workdir: dir, input: { path: '.' } },
      { operation: 'fs.list', version: 2, workdir: dir, input: { path: '.' } },
      { operation: 'fs.read', version: 4, workdir: dir, input: { path: 'missing' } },
      { operation: 'proc.bash', version: 2, workdir: dir, input: { command: 'true' } },
      { operation: 'nope', version: 1, workdir: dir, input: null },
    ].map((r) => JSON.stringify(r));
    const body = `
      const requests = Array.from({ length: ${RUNS} }, (_, i) => ${JSON.stringify(requests)}[i % ${requests.length}]);
      ${code}
    `;
    const failures = [];
    let next = 0;
    const worker = async () => {
      while (next < EXITS) {
        next += 1;
        const r = await runChild(body, { timeoutMs: 60000 });
        if (r.signal !== null || r.code !== status) failures.push({ code: r.code, signal: r.signal, stderr: r.stderr.slice(-2000) });
      }
    };
    await Promise.all(Array.from({ length: AT_ONCE }, worker));
    assert.deepEqual(failures, [], `${failures.length} of ${EXITS} exits failed`);
  });
}
