// A run whose file call never returns (a write onto a mount whose server
// never answers) holds one thread of the blocking pool: other runs go on, and
// the host still exits, or ends a worker, when it wants to: such a run holds
// that end no longer than a cancelled command's grace.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { stalledMount } from '../../../apps/toolbox/tests/e2e/stalled_mount.mjs';
import { childValue, tempDir } from './helpers.mjs';

const mountModule = new URL('../../../apps/toolbox/tests/e2e/stalled_mount.mjs', import.meta.url).href;

// Child code that starts the write through `runner` (given the request
// text) and goes on once one of its threads waits in the write's call on
// the mount: from there it cannot finish.
const stickWrite = (dir, mount, runner) => `
  const { stuckInMount } = await import(${JSON.stringify(mountModule)});
  ${runner}(JSON.stringify({
    operation: 'fs.write', version: 1, workdir: ${JSON.stringify(dir)},
    input: { path: ${JSON.stringify(path.join(mount, 'x'))}, content: 'x', overwrite_unread: true },
  }));
  await stuckInMount(process.pid);
`;

// Runs the child `body` (made by `make(dir, mountDir)`) with a mount to get
// stuck on. Undefined when there is no mount here (skipped).
async function withStuckWrite(t, make) {
  const mount = await stalledMount(t);
  if (!mount) return undefined;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'f.txt'), 'plain');
  return childValue(make(dir, mount.dir));
}

test('other runs are served, and process.exit still ends the host', async (t) => {
  const v = await withStuckWrite(t, (dir, mount) => `
    ${stickWrite(dir, mount, '((request) => new addon.Invocation().run(request, () => {}))')}
    const f = await runOp(new addon.Invocation(), { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: 'f.txt' } });
    report(f.result.file_type);
    process.exit(0);
  `);
  if (v !== undefined) assert.equal(v, 'file');
});

test('a worker whose run is stuck still terminates', async (t) => {
  const v = await withStuckWrite(t, (dir, mount) => `
    const { Worker } = await import('node:worker_threads');
    const worker = new Worker(${JSON.stringify(`
      const { parentPort } = require('node:worker_threads');
      const addon = require(${JSON.stringify(process.env.ZORV_NATIVE_ADDON)});
      parentPort.once('message', (request) => new addon.Invocation().run(request, () => {}));
    `)}, { eval: true, execArgv: [] });
    ${stickWrite(dir, mount, '((request) => worker.postMessage(request))')}
    await worker.terminate();
    report('terminated');
    process.exit(0);
  `);
  if (v !== undefined) assert.equal(v, 'terminated');
});
