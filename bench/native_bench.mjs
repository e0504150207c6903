// The add-on next to node's own APIs, in one node process and one run:
// - 10,000 sequential fs.stat calls through Invocation.run against the same
//   number of fs.promises.stat calls on the same file;
// - 200 sequential proc.bash runs of `true` against 200
//   child_process.execFile('bash', ['-c', 'true']).
//
// Usage: node bench/native_bench.mjs [path to zorv_toolbox_native.node]
// (default: build-bench/packages/toolbox-native/zorv_toolbox_native.node)

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const addonPath = path.resolve(
  process.argv[2] ?? path.join(here, '../build-bench/packages/toolbox-native/zorv_toolbox_native.node'),
);
const { Invocation } = createRequire(import.meta.url)(addonPath);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-native-bench-'));
const file = path.join(dir, 'f');
fs.writeFileSync(file, 'x'.repeat(1000));

async function timed(label, n, fn) {
  for (let i = 0; i < Math.min(100, n); i++) await fn(); // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await fn();
  const us = Number(process.hrtime.bigint() - start) / 1e3 / n;
  console.log(`${label}: ${n} calls, ${us.toFixed(1)} µs each`);
  return us;
}

const inv = new Invocation();
const noFrames = () => {};
const statRequest = JSON.stringify({ operation: 'fs.stat', version: 4, workdir: dir, input: { path: 'f' } });
const bashRequest = JSON.stringify({ operation: 'proc.bash', version: 2, workdir: dir, input: { command: 'true' } });
const check = (text) => {
  if (!text.includes('"result"')) throw new Error(text);
};

const addonStat = await timed('add-on fs.stat', 10_000, async () => check(await inv.run(statRequest, noFrames)));
const nodeStat = await timed('fs.promises.stat', 10_000, () => fs.promises.stat(file));
console.log(`fs.stat ratio: ${(addonStat / nodeStat).toFixed(2)}× (target: within 2×)`);

const run = promisify(execFile);
const addonBash = await timed('add-on proc.bash true', 200, async () => check(await inv.run(bashRequest, noFrames)));
const nodeBash = await timed("execFile('bash', ['-c', 'true'])", 200, () => run('bash', ['-c', 'true']));
console.log(`proc.bash ratio: ${(addonBash / nodeBash).toFixed(2)}× (target: no slower)`);

fs.rmSync(dir, { recursive: true, force: true });
