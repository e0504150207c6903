// A run whose file call never returns (an append into a FIFO that its only
// reader never drains) holds one thread of the blocking pool: other runs go
// on, and the host still exits, or ends a worker, at once when it wants to.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { childValue, tempDir } from './helpers.mjs';

// Child code that starts the write through `runner` (given the request
// text) and goes on once the write has put its first bytes into the pipe:
// from there it cannot finish while the child holds the reader.
const stickWrite = (dir, runner) => `
  const fs = await import('node:fs');
  const reader = fs.openSync(${JSON.stringify(path.join(dir, 'pipe'))}, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  ${runner}(JSON.stringify({
    operation: 'fs.write', version: 1, workdir: ${JSON.stringify(dir)},
    input: { path: 'pipe', content: 'x'.repeat(4 << 20), append: true, overwrite_unread: true },
  }));
  for (const one = Buffer.alloc(1); ;) {
    try {
      if (fs.readSync(reader, one, 0, 1, null) === 1) break;
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
`;

function fifoDir(t) {
  const dir = tempDir(t);
  execFileSync('mkfifo', [path.join(dir, 'pipe')]);
  return dir;
}

test('other runs are served, and process.exit ends the host at once', async (t) => {
  const dir = fifoDir(t);
  const v = await childValue(`
    ${stickWrite(dir, '((request) => new addon.Invocation().run(request, () => {}))')}
    const f = await runOp(new addon.Invocation(), { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: 'pipe' } });
    report(f.result.file_type);
    process.exit(0);
  `);
  assert.equal(v, 'other');
});

test('a worker whose run is stuck still terminates', async (t) => {
  const dir = fifoDir(t);
  const v = await childValue(`
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(${JSON.stringify(`
      const { parentPort } = require('node:worker_threads');
      const addon = require(${JSON.stringify(process.env.ZORV_NATIVE_ADDON)});
      parentPort.once('message', (request) => new addon.Invocation().run(request, () => {}));
    `)}, { eval: true, execArgv: [] });
    ${stickWrite(dir, '((request) => worker.postMessage(request))')}
    await worker.terminate();
    report('terminated');
    process.exit(0);
  `);
  assert.equal(v, 'terminated');
});
