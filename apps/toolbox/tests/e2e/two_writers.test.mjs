// Two programs writing one destination at once, as two agents of one user
// may: each renames its own files into place, and the other's rename over
// the same name a moment later is no failure of its; a mirror never deletes
// or trips over the other's temporary files. (Syncs onto one destination
// at once are tested in-process, where the file system can be made to lack
// unnamed temporary files.)

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, gateway, registeredOn, tempDir } from './harness.mjs';

const TOKEN = 'tok-e2e';

// Two programs registered on one gateway, and a directory both write in.
async function twoPrograms(t) {
  const gw = await gateway(t, { token: TOKEN });
  const programs = [await registeredOn(t, gw, TOKEN), await registeredOn(t, gw, TOKEN)];
  const dir = tempDir(t, 'zorv-e2e-writers-');
  const at = (rel) => path.join(dir, rel);
  const put = (rel, content) => {
    mkdirSync(path.dirname(at(rel)), { recursive: true });
    writeFileSync(at(rel), content);
  };
  // Each program's answer to its own request, both sent at once.
  const both = async (operation, version, inputOf) => {
    const runs = await Promise.all(programs.map((p, i) => execute(p, dir, operation, version, inputOf(i))));
    return Promise.all(runs.map(async (r) => JSON.parse((await r.post()).body)));
  };
  return { gw, programs, dir, at, put, both };
}

// Names of the program's temporary files anywhere below `dir`.
function temporaries(dir) {
  return readdirSync(dir, { recursive: true }).filter((rel) => /^\.(tmp|zorv-sync-)/.test(path.basename(rel)));
}

describe('two programs writing one destination', { concurrency: true }, () => {
  test('copy one tree into it at once, with and without mirroring', async (t) => {
    const { at, put, both, dir } = await twoPrograms(t);
    const files = 150;
    for (let i = 0; i < files; i += 1) put(`src/d${i % 6}/f${i}`, `file ${i}`);
    for (const mirror of [false, true]) {
      for (let round = 0; round < 8; round += 1) {
        const what = `${mirror ? 'mirroring' : 'copying'}, round ${round}`;
        for (let i = 0; i < 10; i += 1) put(`dst/d${i % 6}/extra${i}`, 'extraneous');
        const answers = await both('fs.copy', 2, () => ({ source: 'src', destination: 'dst', delete_extraneous: mirror }));
        let deleted = 0;
        for (const a of answers) {
          assert.equal(a.result?.variant, 'synced_tree', `${what}: ${JSON.stringify(a)}`);
          assert.equal(a.result.changed, files, what);
          deleted += a.result.deleted;
        }
        assert.equal(deleted, mirror ? 10 : 0, what);
        assert.equal(readFileSync(at('dst/d1/f97'), 'utf8'), 'file 97');
        assert.equal(existsSync(at('dst/d3/extra3')), !mirror, what);
        assert.deepEqual(temporaries(dir), [], what);
      }
    }
  });

  test('write one file at once, again and again', async (t) => {
    const { at, both } = await twoPrograms(t);
    for (let round = 0; round < 60; round += 1) {
      const answers = await both('fs.write', 1,
        (i) => ({ path: 'f.txt', content: `program ${i}, round ${round}\n`, overwrite_unread: true }));
      for (const a of answers) assert.equal(a.result?.variant, 'written', `round ${round}: ${JSON.stringify(a)}`);
      assert.match(readFileSync(at('f.txt'), 'utf8'), new RegExp(`^program [01], round ${round}\n$`));
    }
  });
});
