// fs.copy through the program: requests from the gateway, results posted
// back, files on disk.

import assert from 'node:assert/strict';
import { chmodSync, chownSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, truncateSync,
  writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';

import { registered } from './harness.mjs';
import { forms, plants, smallTmpfs } from './planted.mjs';

// A registered toolbox and a workdir inside its HOME.
async function setUp(t) {
  const { gw, tb, conn } = await registered(t);
  const workdir = path.join(tb.home, 'w');
  mkdirSync(workdir);
  let n = 0;
  // Sends one fs.copy request and returns the body the gateway received.
  const copy = async (version, input) => {
    const id = `inv-copy-${++n}`;
    conn.send({ type: 'operation.execute', invocation_id: id, operation: 'fs.copy', version, input, context: { workdir } });
    const post = await gw.posts.next();
    assert.equal(post.id, id);
    return post.body;
  };
  const at = (rel) => path.join(workdir, rel);
  const put = (rel, content, mode = 0o644) => {
    mkdirSync(path.dirname(at(rel)), { recursive: true });
    writeFileSync(at(rel), content, { mode });
  };
  return { tb, workdir, copy, at, put };
}

const result = (r) => JSON.stringify({ result: r });

describe('fs.copy', { concurrency: true }, () => {
  test('single files: nested under a directory, created with missing parents, resolved like every path', async (t) => {
    const { tb, copy, at, put } = await setUp(t);
    put('a.txt', 'alpha', 0o751);
    mkdirSync(at('into'));

    assert.equal(await copy(2, { source: 'a.txt', destination: 'into' }),
      result({ destination: at('into/a.txt'), source: at('a.txt'), variant: 'copied_file' }));
    assert.equal(readFileSync(at('into/a.txt'), 'utf8'), 'alpha');
    assert.equal(statSync(at('into/a.txt')).mode & 0o7777, 0o751);

    assert.equal(await copy(1, ['~/w/a.txt', 'new/deep/b.txt']),
      result({ destination: at('new/deep/b.txt'), source: path.join(tb.home, 'w/a.txt'), variant: 'copied_file' }));
    assert.equal(readFileSync(at('new/deep/b.txt'), 'utf8'), 'alpha');
  });

  test('a tree: excludes, mirroring, and the counts', async (t) => {
    const { tb, copy, at, put } = await setUp(t);
    put('src/keep.txt', 'k');
    put('src/sub/x.txt', 'x');
    put('src/debug.log', 'not copied');
    put('dst/stale.txt', 's');
    put('dst/notes.log', 'excluded, so it stays');

    const input = { source: 'src', destination: 'dst', exclude: ['*.log', '[oops'], delete_extraneous: true };
    assert.equal(await copy(2, input), result({ changed: 2, deleted: 1, variant: 'synced_tree' }));
    await tb.waitForLog(
      /WARN  zorv_toolbox_ops::transfer\] Ignoring invalid exclude pattern "\[oops": Pattern syntax error near position 0: invalid range pattern$/);
    assert.equal(readFileSync(at('dst/sub/x.txt'), 'utf8'), 'x');
    assert.equal(existsSync(at('dst/stale.txt')), false);
    assert.equal(existsSync(at('dst/debug.log')), false);
    assert.equal(readFileSync(at('dst/notes.log'), 'utf8'), 'excluded, so it stays');
    // Again: every file is copied, nothing left to delete.
    assert.equal(await copy(1, input), result({ changed: 2, deleted: 0, variant: 'synced_tree' }));
  });

  test('missing sources per version, and the failures', async (t) => {
    const { copy, at, put } = await setUp(t);
    mkfifoSync(at('pipe'));
    for (const source of ['missing', 'pipe']) {
      assert.equal(await copy(1, { source, destination: 'out' }), result({ variant: 'source_not_found' }));
      assert.equal(await copy(2, { source, destination: 'out' }),
        result({ source: at(source), variant: 'source_not_found' }));
    }

    put('src/f', 'f');
    put('plain', 'a regular file');
    assert.equal(await copy(2, { source: 'src', destination: 'plain' }),
      JSON.stringify({ error: { code: 'io_error', message: `Failed to copy ${at('src')}: File exists (os error 17)` } }));
    assert.equal(await copy(2, { source: 'src/f', destination: 'gone/' }),
      JSON.stringify({ error: { code: 'io_error', message: `Failed to copy ${at('src/f')}: No such file or directory (os error 2)` } }));

    const refused = JSON.parse(await copy(2, { source: 'src' }));
    assert.equal(refused.error.code, 'invalid_input');
    assert.equal(refused.error.message, 'invalid fs.copy input: missing field `destination`');
  });

  test('whatever stands at a target name is replaced as a name, in both forms', async (t) => {
    const { copy, at, put } = await setUp(t);
    for (const f of forms) {
      for (const p of plants) {
        const what = `${f.form}, ${p.kind}`;
        rmSync(at('src'), { recursive: true, force: true });
        rmSync(at('dst'), { recursive: true, force: true });
        mkdirSync(at('dst'));
        const after = await p.plant(at('dst/name'), at('outside'));
        put(f.source('name'), 'new content', 0o640);
        assert.equal(await copy(2, f.input('dst', 'name')), result(f.result(at, 'dst', 'name')), what);
        const st = lstatSync(at('dst/name'));
        assert.ok(st.isFile(), what);
        assert.equal(st.nlink, 1, what);
        assert.equal(st.mode & 0o7777, 0o640, what);
        assert.equal(readFileSync(at('dst/name'), 'utf8'), 'new content', what);
        assert.deepEqual(readdirSync(at('dst')), ['name'], `${what}: no temporary file left`);
        await after();
      }
    }
  });

  test('no space left: the old target stays byte for byte, and no temporary file', async (t) => {
    const { copy, at, put } = await setUp(t);
    const full = smallTmpfs(t, 512 * 1024);
    if (!full) return;
    const old = 'o'.repeat(300 * 1024);
    for (const f of forms) {
      rmSync(at('src'), { recursive: true, force: true });
      writeFileSync(path.join(full, 'name'), old);
      put(f.source('name'), 'n'.repeat(300 * 1024));
      const failed = JSON.parse(await copy(2, f.input(full, 'name')));
      assert.equal(failed.error?.code, 'io_error', f.form);
      assert.match(failed.error.message, /^Failed to copy .*: No space left on device \(os error 28\)$/, f.form);
      assert.ok(readFileSync(path.join(full, 'name'), 'utf8') === old, f.form);
      assert.deepEqual(readdirSync(full), ['name'], f.form);
    }
  });

  test('set-id bits of a source another user owns are not kept; holes stay holes; the longest name is copied',
    async (t) => {
      const { copy, at, put } = await setUp(t);
      const longest = 'n'.repeat(255);
      for (const f of forms) {
        rmSync(at('src'), { recursive: true, force: true });
        put(f.source('prog'), '#!/bin/sh\nid\n');
        chownSync(at(f.source('prog')), 65534, 65534);
        chmodSync(at(f.source('prog')), 0o6755);
        assert.equal(await copy(1, f.input('out', 'prog')), result(f.result(at, 'out', 'prog')), f.form);
        const st = statSync(at('out/prog'));
        assert.equal(st.uid, 0, f.form);
        assert.equal(st.mode & 0o7777, 0o755, f.form);

        rmSync(at('src'), { recursive: true, force: true });
        put(f.source('big'), '');
        truncateSync(at(f.source('big')), 1 << 30);
        assert.equal(await copy(2, f.input('sparse', 'big')), result(f.result(at, 'sparse', 'big')), f.form);
        const sparse = statSync(at('sparse/big'), { bigint: true });
        assert.equal(sparse.size, 1n << 30n, f.form);
        assert.ok(sparse.blocks <= statSync(at(f.source('big')), { bigint: true }).blocks + 64n, f.form);
        rmSync(at('sparse'), { recursive: true });

        rmSync(at('src'), { recursive: true, force: true });
        put(f.source(longest), 'long');
        assert.equal(await copy(2, f.input('long', longest)), result(f.result(at, 'long', longest)), f.form);
        assert.equal(readFileSync(at(`long/${longest}`), 'utf8'), 'long');
      }
    });
});

// mkfifo has no binding in node's fs module.
function mkfifoSync(p) {
  execFileSync('mkfifo', [p]);
}
