// fs.copy through the add-on onto names where a hostile user left something:
// each is replaced as a name, never opened or written through, and a copy
// of another user's set-id file does not keep its set-id bits.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { forms, plants, smallTmpfs } from '../../../apps/toolbox/tests/e2e/planted.mjs';
import { childValue, tempDir } from './helpers.mjs';

// Runs the fs.copy inputs one after another in a child host; resolves with
// their outcomes.
function copyAll(workdir, inputs) {
  return childValue(`
    const out = [];
    for (const input of ${JSON.stringify(inputs)}) {
      out.push(await runOp(new addon.Invocation(),
        { operation: 'fs.copy', version: 2, workdir: ${JSON.stringify(workdir)}, input }));
    }
    report(out);
  `);
}

test('whatever stands at a target name is replaced as a name, in both forms', async (t) => {
  const dir = tempDir(t);
  const at = (rel) => path.join(dir, rel);
  const cases = [];
  for (const f of forms) {
    for (const p of plants) {
      const n = cases.length;
      fs.mkdirSync(at(`dst${n}`));
      fs.mkdirSync(path.dirname(at(`${n}/${f.source('name')}`)), { recursive: true });
      fs.writeFileSync(at(`${n}/${f.source('name')}`), `new content ${n}`, { mode: 0o640 });
      const after = await p.plant(at(`dst${n}/name`), at(`outside${n}`));
      const input = f.input(`dst${n}`, 'name');
      input.source = `${n}/${input.source}`;
      cases.push({ what: `${f.form}, ${p.kind}`, n, after, input });
    }
  }
  const outcomes = await copyAll(dir, cases.map((c) => c.input));
  for (const [i, c] of cases.entries()) {
    assert.equal(outcomes[i].error, undefined, `${c.what}: ${JSON.stringify(outcomes[i])}`);
    const st = fs.lstatSync(at(`dst${c.n}/name`));
    assert.ok(st.isFile() && st.nlink === 1 && (st.mode & 0o7777) === 0o640, c.what);
    assert.equal(fs.readFileSync(at(`dst${c.n}/name`), 'utf8'), `new content ${c.n}`, c.what);
    assert.deepEqual(fs.readdirSync(at(`dst${c.n}`)), ['name'], `${c.what}: no temporary file left`);
    await c.after();
  }
});

test('no space left: the old target stays byte for byte, and no temporary file', async (t) => {
  const full = smallTmpfs(t, 512 * 1024);
  if (!full) return;
  const dir = tempDir(t);
  const old = 'o'.repeat(300 * 1024);
  for (const f of forms) {
    fs.writeFileSync(path.join(full, 'name'), old);
    fs.rmSync(path.join(dir, 'src'), { recursive: true, force: true });
    fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
    fs.writeFileSync(path.join(dir, f.source('name')), 'n'.repeat(300 * 1024));
    const [failed] = await copyAll(dir, [f.input(full, 'name')]);
    assert.equal(failed.error?.code, 'io_error', f.form);
    assert.match(failed.error.message, /: No space left on device \(os error 28\)$/, f.form);
    assert.ok(fs.readFileSync(path.join(full, 'name'), 'utf8') === old, f.form);
    assert.deepEqual(fs.readdirSync(full), ['name'], f.form);
  }
});

test('a copy of another user\'s set-id file keeps no set-id bit, in both forms', async (t) => {
  const dir = tempDir(t);
  const at = (rel) => path.join(dir, rel);
  const inputs = forms.map((f, n) => {
    const source = at(`${n}/${f.source('prog')}`);
    fs.mkdirSync(path.dirname(source), { recursive: true });
    fs.writeFileSync(source, '#!/bin/sh\nid\n');
    fs.chownSync(source, 65534, 65534);
    fs.chmodSync(source, 0o6755);
    const input = f.input(`out${n}`, 'prog');
    return { ...input, source: `${n}/${input.source}` };
  });
  const outcomes = await copyAll(dir, inputs);
  for (const [n, f] of forms.entries()) {
    assert.equal(outcomes[n].error, undefined, JSON.stringify(outcomes[n]));
    const st = fs.statSync(at(`out${n}/prog`));
    assert.equal(st.uid, 0, f.form);
    assert.equal(st.mode & 0o7777, 0o755, f.form);
  }
});
