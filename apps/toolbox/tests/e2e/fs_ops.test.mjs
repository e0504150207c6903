// fs.write, fs.edit_replace, fs.stat, fs.mkdir, fs.delete and fs.rename
// through the real program: the gateway sends operation.execute and reads
// the outcome from the result post.

import assert from 'node:assert/strict';
import {
  existsSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, readTokenOf as tokenOf, registered, tempDir } from './harness.mjs';
import { plants } from './planted.mjs';

// Sends one operation and returns the body of its result post, as text.
async function call(session, dir, operation, version, input) {
  const run = await execute(session, dir, operation, version, input, 'inv-ops');
  return (await run.post()).body;
}

const q = JSON.stringify;

describe('file operations through the program', { concurrency: true }, () => {
  test('fs.write creates, guards and appends', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    const file = path.join(dir, 'a', 'b', 'notes.txt');

    const created = await call(session, dir, 'fs.write', 1, { path: 'a/b/notes.txt', content: 'one\r\ntwo' });
    assert.equal(created,
      `{"result":{"bytes":8,"lines":2,"path":${q(file)},"read_token":"${tokenOf(file)}","variant":"written"}}`);
    assert.equal(readFileSync(file, 'utf8'), 'one\r\ntwo');

    // An existing file needs its token or the waiver.
    assert.equal(await call(session, dir, 'fs.write', 1, { path: 'a/b/notes.txt', content: 'x' }),
      `{"result":{"current_token":"${tokenOf(file)}","variant":"stale_read"}}`);
    const token = JSON.parse(created).result.read_token;
    const appended = await call(session, dir, 'fs.write', 1,
      ['a/b/notes.txt', '\nthree\n', true, token]);
    assert.equal(appended,
      `{"result":{"bytes":7,"lines":2,"path":${q(file)},"read_token":"${tokenOf(file)}","variant":"written"}}`);
    assert.equal(readFileSync(file, 'utf8'), 'one\r\ntwo\nthree\n');

    assert.equal(await call(session, dir, 'fs.write', 1, { path: 'a', content: 'x', overwrite_unread: true }),
      `{"error":{"code":"io_error","message":"Failed to write ${path.join(dir, 'a')}: Is a directory (os error 21)"}}`);
  });

  test('two fs.write with one read token, sent together: exactly one lands', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    const file = path.join(dir, 'f.txt');
    writeFileSync(file, 'start');
    for (let round = 0; round < 40; ++round) {
      const token = tokenOf(file);
      const runs = await Promise.all(['A', 'B'].map((w) => execute(session, dir, 'fs.write', 1,
        { path: 'f.txt', content: `${w}${round}`, expected_read_token: token }, 'inv-pair')));
      const posts = await Promise.all(runs.map((r) => r.post()));
      const variants = posts.map((p) => JSON.parse(p.body).result.variant).sort();
      assert.deepEqual(variants, ['stale_read', 'written'], `round ${round}`);
    }
  });

  test('fs.write append writes only into a regular file', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    for (const p of plants.filter((p) => p.kind === 'character device' || p.kind === 'FIFO with a reader')) {
      const target = path.join(dir, 'target');
      rmSync(target, { force: true });
      const after = await p.plant(target, path.join(dir, 'outside'));
      assert.equal(await call(session, dir, 'fs.write', 1,
        { path: 'target', content: 'x'.repeat(1 << 20), append: true, overwrite_unread: true }),
      `{"error":{"code":"io_error","message":"Failed to write ${target}: not a regular file"}}`, p.kind);
      await after();
    }
  });

  test('over the file-size limit a write or copy fails with EFBIG and the program goes on', async (t) => {
    const session = await registered(t, { toolbox: { fileKiB: 1024 } });
    const dir = tempDir(t, 'zorv-e2e-ops-');
    mkdirSync(path.join(dir, 'src'));
    writeFileSync(path.join(dir, 'src', 'big'), 'b'.repeat(2 << 20));
    const tooLarge = 'File too large (os error 27)';
    const cases = [
      ['fs.write', 1, { path: 'out', content: 'x'.repeat(2 << 20) }],
      ['fs.copy', 2, { source: 'src/big', destination: 'copy/big' }],
      ['fs.copy', 2, { source: 'src', destination: 'tree' }],
    ];
    for (const [operation, version, input] of cases) {
      const failed = JSON.parse(await call(session, dir, operation, version, input));
      assert.equal(failed.error?.code, 'io_error', JSON.stringify(failed));
      assert.ok(failed.error.message.includes(`: ${tooLarge}`), failed.error.message);
    }
    // Still serving, and no file but the source anywhere.
    assert.equal(JSON.parse(await call(session, dir, 'fs.stat', 4, { path: 'src/big' })).result.variant, 'stat');
    const files = readdirSync(dir, { recursive: true }).filter((e) => !statSync(path.join(dir, e)).isDirectory());
    assert.deepEqual(files, [path.join('src', 'big')]);
    assert.equal(session.tb.running, true);
  });

  test('fs.edit_replace replaces one or every occurrence', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    const file = path.join(dir, 'code.txt');
    writeFileSync(file, 'let a = 1;\nlet b = a;\nprint(a);\n');

    assert.equal(await call(session, dir, 'fs.edit_replace', 2, { path: 'code.txt', old_string: 'a', new_string: 'x' }),
      `{"result":{"count":3,"path":${q(file)},"variant":"multiple_matches"}}`);
    const stale = await call(session, dir, 'fs.edit_replace', 2,
      { path: 'code.txt', old_string: 'b', new_string: 'y', expected_read_token: '1:1:1' });
    assert.equal(stale, `{"result":{"current_token":"${tokenOf(file)}","variant":"stale_read"}}`);

    const one = await call(session, dir, 'fs.edit_replace', 2,
      { path: 'code.txt', old_string: 'print(a)', new_string: 'log(a)', expected_read_token: tokenOf(file) });
    assert.equal(one,
      `{"result":{"path":${q(file)},"read_token":"${tokenOf(file)}","replacements":1,"start_line":3,"variant":"replaced"}}`);
    const all = await call(session, dir, 'fs.edit_replace', 2,
      { path: 'code.txt', old_string: 'a', new_string: 'x', replace_all: true });
    assert.equal(all,
      `{"result":{"path":${q(file)},"read_token":"${tokenOf(file)}","replacements":3,"start_line":1,"variant":"replaced"}}`);
    assert.equal(readFileSync(file, 'utf8'), 'let x = 1;\nlet b = x;\nlog(x);\n');

    assert.equal(await call(session, dir, 'fs.edit_replace', 2, { path: 'gone.txt', old_string: 'a', new_string: 'b' }),
      `{"result":{"path":${q(path.join(dir, 'gone.txt'))},"variant":"not_found"}}`);
    assert.equal(await call(session, dir, 'fs.edit_replace', 2, { path: 'code.txt', old_string: 'a' }),
      '{"error":{"code":"invalid_input","message":"invalid fs.edit_replace input: missing field `new_string`"}}');
  });

  test('fs.stat in its three versions', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    const file = path.join(dir, 'image.png');
    writeFileSync(file, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d]));
    symlinkSync('image.png', path.join(dir, 'link'));
    const st = statSync(file, { bigint: true });
    const stat = (shown) => `"file_type":"file","is_symlink":${shown === 'link'},"mtime_ns":${st.mtimeNs},` +
      `"path":${q(path.join(dir, shown))},"read_token":"${tokenOf(file)}","size_bytes":12`;

    assert.equal(await call(session, dir, 'fs.stat', 1, { path: 'image.png' }),
      `{"result":{${stat('image.png')},"variant":"stat"}}`);
    assert.equal(await call(session, dir, 'fs.stat', 3, { path: 'link', sniff: true }),
      `{"result":{${stat('link')},"sniff":{"kind":"binary","mime_guess":"image/png"},"variant":"stat"}}`);
    assert.equal(await call(session, dir, 'fs.stat', 4, ['link']), `{"result":{${stat('link')},"variant":"stat"}}`);

    assert.equal(await call(session, dir, 'fs.stat', 1, { path: 'gone' }), '{"result":{"variant":"not_found"}}');
    assert.equal(await call(session, dir, 'fs.stat', 4, { path: 'gone' }),
      `{"result":{"path":${q(path.join(dir, 'gone'))},"variant":"not_found"}}`);
    assert.equal(await call(session, dir, 'fs.stat', 2, { path: 'gone' }),
      '{"error":{"code":"unknown_operation","message":"operation fs.stat v2 is not implemented by this toolbox"}}');
  });

  test('fs.mkdir creates parents and reports what is there', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    assert.equal(await call(session, dir, 'fs.mkdir', 1, { path: 'x/y/z' }),
      `{"result":{"path":${q(path.join(dir, 'x/y/z'))},"variant":"created"}}`);
    assert.ok(statSync(path.join(dir, 'x/y/z')).isDirectory());
    assert.equal(await call(session, dir, 'fs.mkdir', 1, ['x/y']), '{"result":{"variant":"already_exists"}}');
    writeFileSync(path.join(dir, 'f'), '');
    assert.equal(await call(session, dir, 'fs.mkdir', 1, { path: 'f/sub' }),
      `{"error":{"code":"io_error","message":"Failed to create ${path.join(dir, 'f')}: File exists (os error 17)"}}`);
  });

  test('fs.delete removes files, links and trees', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    mkdirSync(path.join(dir, 'tree/a/b'), { recursive: true });
    writeFileSync(path.join(dir, 'tree/a/b/deep.txt'), 'x');
    mkdirSync(path.join(dir, 'outside'));
    writeFileSync(path.join(dir, 'outside/keep.txt'), 'keep');
    symlinkSync(path.join(dir, 'outside'), path.join(dir, 'tree/a/out'));
    const tree = path.join(dir, 'tree');

    assert.equal(await call(session, dir, 'fs.delete', 2, { path: 'tree' }),
      `{"result":{"path":${q(tree)},"variant":"not_empty"}}`);
    assert.equal(await call(session, dir, 'fs.delete', 1, { path: 'tree' }), '{"result":{"variant":"not_empty"}}');
    assert.equal(await call(session, dir, 'fs.delete', 2, { path: 'tree', recursive: true }),
      `{"result":{"path":${q(tree)},"variant":"deleted","was_dir":true}}`);
    assert.ok(!existsSync(tree));
    assert.equal(readFileSync(path.join(dir, 'outside/keep.txt'), 'utf8'), 'keep');

    const file = path.join(dir, 'outside/keep.txt');
    assert.equal(await call(session, dir, 'fs.delete', 2, ['outside/keep.txt', false, '1:1:1']),
      `{"result":{"current_token":"${tokenOf(file)}","variant":"stale_read"}}`);
    assert.equal(await call(session, dir, 'fs.delete', 1, { path: 'outside/keep.txt', expected_read_token: tokenOf(file) }),
      `{"result":{"path":${q(file)},"variant":"deleted","was_dir":false}}`);
    assert.equal(await call(session, dir, 'fs.delete', 1, { path: 'outside/keep.txt' }), '{"result":{"variant":"not_found"}}');
    assert.equal(await call(session, dir, 'fs.delete', 2, { path: 'outside/keep.txt' }),
      `{"result":{"path":${q(file)},"variant":"not_found"}}`);
  });

  test('fs.rename never replaces the destination', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-ops-');
    writeFileSync(path.join(dir, 'a.txt'), 'a');
    writeFileSync(path.join(dir, 'b.txt'), 'b');
    symlinkSync('nowhere', path.join(dir, 'dangling'));

    assert.equal(await call(session, dir, 'fs.rename', 1, { source: 'a.txt', destination: 'b.txt' }),
      '{"result":{"variant":"destination_exists"}}');
    assert.equal(await call(session, dir, 'fs.rename', 1, { source: 'a.txt', destination: 'dangling' }),
      '{"result":{"variant":"destination_exists"}}');
    assert.equal(await call(session, dir, 'fs.rename', 1, ['a.txt', 'c.txt']),
      `{"result":{"destination":${q(path.join(dir, 'c.txt'))},"source":${q(path.join(dir, 'a.txt'))},"variant":"renamed"}}`);
    assert.equal(readFileSync(path.join(dir, 'c.txt'), 'utf8'), 'a');
    assert.equal(readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'b');
    assert.ok(lstatSync(path.join(dir, 'dangling')).isSymbolicLink());

    assert.equal(await call(session, dir, 'fs.rename', 1, { source: 'a.txt', destination: 'd.txt' }),
      '{"result":{"variant":"not_found"}}');
    assert.equal(await call(session, dir, 'fs.rename', 1, { source: 'c.txt', destination: 'no/such/dir/c.txt' }),
      '{"error":{"code":"io_error","message":"Failed to rename: No such file or directory (os error 2)"}}');
  });
});
