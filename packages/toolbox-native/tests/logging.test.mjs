import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { childValue, runChild, tempDir } from './helpers.mjs';

// Produces one warning (an exclude pattern fs.copy cannot use) and one debug
// record (proc.bash announcing its command), then lets queued log lines in.
const produceRecords = (dir) => `
  const inv = new addon.Invocation();
  await runOp(inv, { operation: 'fs.copy', version: 1, workdir: ${JSON.stringify(dir)}, input: { source: 'src', destination: 'dst', exclude: ['['] } });
  await runOp(inv, { operation: 'proc.bash', version: 2, workdir: ${JSON.stringify(dir)}, input: { command: 'true' } });
  await settleTurn();
`;

function fixture(t) {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  return dir;
}

const WARN = /^WARN zorv_toolbox_ops::transfer: Ignoring invalid exclude pattern "\[": .+$/;
const DEBUG = 'DEBUG zorv_toolbox_ops::operations::proc: proc.bash executing command=true timeout=None';

test('ZORV_TOOLBOX_LOG picks the level; one line per record without timestamp or newline', async (t) => {
  const dir = fixture(t);
  const cases = [
    [undefined, ['WARN']],
    ['', ['WARN']],
    ['verbose', ['WARN']],
    ['zorv_toolbox_ops=debug', ['WARN']],
    ['info', ['WARN']],
    ['Debug', ['WARN', 'DEBUG']],
    ['TRACE', ['WARN', 'DEBUG']],
    ['warn', ['WARN']],
    ['error', []],
    ['off', []],
  ];
  const results = await Promise.all(
    cases.map(([level]) =>
      childValue(
        `const lines = []; addon.initLogging((line, ...rest) => lines.push(rest.length ? 'EXTRA ARGS' : line));
         ${produceRecords(dir)} report(lines);`,
        { env: { ZORV_TOOLBOX_LOG: level } },
      ),
    ),
  );
  cases.forEach(([level, kinds], i) => {
    const lines = results[i];
    assert.equal(lines.length, kinds.length, `ZORV_TOOLBOX_LOG=${level}: ${JSON.stringify(lines)}`);
    kinds.forEach((kind, j) => {
      if (kind === 'WARN') assert.match(lines[j], WARN, `ZORV_TOOLBOX_LOG=${level}`);
      else assert.equal(lines[j], DEBUG, `ZORV_TOOLBOX_LOG=${level}`);
    });
  });
});

test('before initLogging nothing is logged anywhere', async (t) => {
  const dir = fixture(t);
  const r = await runChild(`${produceRecords(dir)} report('done');`, { env: { ZORV_TOOLBOX_LOG: 'trace' } });
  assert.deepEqual({ code: r.code, signal: r.signal, stderr: r.stderr, stdout: r.stdout }, {
    code: 0, signal: null, stderr: '', stdout: '\n@@"done"\n',
  });
});

test('only the first initLogging takes effect, at its own level; a refused one installs nothing', async (t) => {
  const dir = fixture(t);
  const v = await childValue(
    `
    const first = [];
    const second = [];
    let refused;
    try { addon.initLogging('not a function'); } catch (e) { refused = e.code; }
    const installed = addon.initLogging((l) => first.push(l));
    process.env.ZORV_TOOLBOX_LOG = 'trace';
    const again = addon.initLogging((l) => second.push(l));
    ${produceRecords(dir)}
    report({ refused, installed: installed === undefined, again: again === undefined, first: first.length, second: second.length, firstIsWarn: /^WARN /.test(first[0]) });
  `,
    { env: { ZORV_TOOLBOX_LOG: 'warn' } },
  );
  assert.deepEqual(v, { refused: 'InvalidArg', installed: true, again: true, first: 1, second: 0, firstIsWarn: true });
});
