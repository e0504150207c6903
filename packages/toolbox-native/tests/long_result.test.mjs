// A terminal frame longer than the host's strings can be must still settle
// its promise: with a rejection that says why.
import assert from 'node:assert/strict';
import os from 'node:os';
import { test } from 'node:test';

import { deepScratch } from '../../../apps/toolbox/tests/e2e/deep_tree.mjs';
import { childValue } from './helpers.mjs';

// Names of the longest kind made of a control character, which JSON writes
// as six characters: 10,000 files 40 such directories down make a listing
// of about 600 million characters, more than the host's longest string
// (about 512 Mi). Building and encoding it takes a few GB for a moment.
const NAME = '\x01'.repeat(255);
const LEVELS = 40;
const FILES = 10000;
const MEMORY_NEEDED = 4 * 2 ** 30;

test('a result too long for a JavaScript string rejects its promise with the reason', {
  skip: os.freemem() < MEMORY_NEEDED ? `needs ${MEMORY_NEEDED / 2 ** 30} GiB of free memory` : false,
}, async (t) => {
  const dir = deepScratch(t, 'zorv-native-long-');
  const v = await childValue(`
    import fs from 'node:fs';
    process.chdir(${JSON.stringify(dir)});
    fs.mkdirSync('tree');
    process.chdir('tree');
    const name = ${JSON.stringify(NAME)};
    for (let i = 0; i < ${LEVELS}; i += 1) {
      fs.mkdirSync(name);
      process.chdir(name);
    }
    for (let i = 0; i < ${FILES}; i += 1) fs.writeFileSync(String(i).padStart(5, '0') + name.slice(5), '');
    const inv = new addon.Invocation();
    const request = { operation: 'fs.list', version: 1, workdir: ${JSON.stringify(dir)}, input: { path: 'tree', max_entries: ${FILES}, respect_gitignore: false } };
    try {
      await runOp(inv, request);
      report({ settled: 'resolved' });
    } catch (e) {
      report({ settled: 'rejected', isError: e instanceof Error, code: e.code, message: e.message });
    }
  `, { timeoutMs: 280000 });
  t.diagnostic(v.message ?? v.settled);
  assert.equal(v.settled, 'rejected');
  assert.equal(v.isError, true);
  assert.equal(v.code, 'GenericFailure');
  assert.match(v.message, /^cannot serialize terminal frame: the host cannot make a JavaScript string of its \d{9,} bytes \(.+\)$/);
});
