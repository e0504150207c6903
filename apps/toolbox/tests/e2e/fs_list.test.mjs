// fs.list (versions 1 to 3) and fs.search through the real program: ignore
// files inside a repository, cursors, the shallow-first search with its
// budget, and the failures of each version.

import assert from 'node:assert/strict';
import { mkdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, registered, tempDir } from './harness.mjs';

async function call(session, dir, operation, version, input) {
  const run = await execute(session, dir, operation, version, input, 'inv-list');
  return JSON.parse((await run.post()).body);
}

function tree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    if (rel.endsWith('/')) mkdirSync(path.join(root, rel), { recursive: true });
    else writeFileSync(path.join(root, rel), content);
  }
}

// A small repository: ignored build output, hidden files, nested sources.
function repo(t) {
  const dir = tempDir(t, 'zorv-e2e-list-');
  tree(dir, {
    '.git/HEAD': 'ref: refs/heads/main\n',
    '.gitignore': 'build/\n*.log\n',
    '.env': 'SECRET=1\n',
    'build/out/app': '',
    'debug.log': '',
    'README.md': '# x\n',
    'src/main.rs': 'fn main() {}\n',
    'src/lib/util.rs': '',
    'src/lib/mod.rs': '',
  });
  return dir;
}

describe('fs.list and fs.search through the program', { concurrency: true }, () => {
  test('the catalogue registers the four rows first', async (t) => {
    const { registration } = await registered(t);
    assert.deepEqual(registration.msg.operations.slice(0, 4), [
      { name: 'fs.list', version: 1 }, { name: 'fs.list', version: 2 }, { name: 'fs.list', version: 3 },
      { name: 'fs.search', version: 1 },
    ]);
  });

  test('fs.list v1 and v3 honour ignore files and cut in walk order', async (t) => {
    const session = await registered(t);
    const dir = repo(t);
    const all = { result: { items: ['README.md', 'src/lib/mod.rs', 'src/lib/util.rs', 'src/main.rs'], truncated_at: null, variant: 'entries' } };
    assert.deepEqual(await call(session, dir, 'fs.list', 1, { path: '.' }), all);
    assert.deepEqual(await call(session, dir, 'fs.list', 3, ['', null]), all);
    assert.deepEqual(await call(session, dir, 'fs.list', 1, { path: '.', recursive: false }),
      { result: { items: ['README.md', 'src/'], truncated_at: null, variant: 'entries' } });
    assert.deepEqual(await call(session, dir, 'fs.list', 1, { path: '.', pattern: '*.rs' }),
      { result: { items: ['src/lib/mod.rs', 'src/lib/util.rs', 'src/main.rs'], truncated_at: null, variant: 'entries' } });
    const everything = await call(session, dir, 'fs.list', 1, { path: '.', respect_gitignore: false, pattern: '*[.p]*' });
    assert.deepEqual(everything.result.items, ['.env', '.gitignore', 'README.md', 'build/out/app', 'debug.log',
      'src/lib/mod.rs', 'src/lib/util.rs', 'src/main.rs']);
    const cut = await call(session, dir, 'fs.list', 1, { path: '.', max_entries: 2 });
    assert.equal(cut.result.truncated_at, 2);
    assert.equal(cut.result.items.length, 2);

    assert.deepEqual(await call(session, dir, 'fs.list', 1, { path: 'nothing' }), { result: { variant: 'not_found' } });
    assert.deepEqual(await call(session, dir, 'fs.list', 3, { path: 'README.md' }),
      { result: { path: path.join(dir, 'README.md'), variant: 'not_a_directory' } });
    assert.deepEqual(await call(session, dir, 'fs.list', 3, { path: '.', pattern: '***' }),
      { error: { code: 'invalid_input', message: 'invalid glob pattern "***": Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`' } });
  });

  test('fs.list v2 pages by cursor with metadata', async (t) => {
    const session = await registered(t);
    const dir = repo(t);
    symlinkSync('src', path.join(dir, 'to_src'));
    const first = await call(session, dir, 'fs.list', 2, { path: '.', max_entries: 3 });
    const mtime = (rel) => Number(statSync(path.join(dir, rel), { bigint: true }).mtimeNs);
    assert.deepEqual(first.result, {
      entries: [
        { file_type: 'file', is_symlink: false, mtime_ns: mtime('README.md'), path: 'README.md', size_bytes: 4 },
        { file_type: 'directory', is_symlink: false, mtime_ns: mtime('src'), path: 'src', size_bytes: statSync(path.join(dir, 'src')).size },
        { file_type: 'directory', is_symlink: false, mtime_ns: mtime('src/lib'), path: 'src/lib', size_bytes: statSync(path.join(dir, 'src/lib')).size },
      ],
      next_cursor: 'src/lib',
      variant: 'entries',
    });
    const second = await call(session, dir, 'fs.list', 2, { path: '.', max_entries: 3, cursor: first.result.next_cursor });
    assert.deepEqual(second.result.entries.map((e) => e.path), ['src/lib/mod.rs', 'src/lib/util.rs', 'src/main.rs']);
    assert.equal(second.result.next_cursor, 'src/main.rs');
    const third = await call(session, dir, 'fs.list', 2, { path: '.', max_entries: 3, cursor: 'src/main.rs' });
    assert.deepEqual(third.result.entries.map((e) => [e.path, e.is_symlink, e.file_type]), [['to_src', true, 'directory']]);
    assert.equal(third.result.next_cursor, null);

    const hidden = await call(session, dir, 'fs.list', 2, { path: '.', include_hidden: true, recursive: false });
    assert.deepEqual(hidden.result.entries.map((e) => e.path), ['.env', '.git', '.gitignore', 'README.md', 'src', 'to_src']);
    assert.deepEqual(await call(session, dir, 'fs.list', 2, { path: '.', max_entries: 0 }),
      { error: { code: 'invalid_input', message: 'max_entries must be >= 1' } });
    assert.deepEqual(await call(session, dir, 'fs.list', 2, { path: 'nothing', max_entries: 0 }), { result: { variant: 'not_found' } });
  });

  test('fs.list v2 pages return every entry once when names are not UTF-8', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-list-');
    // Three names show as "a\uFFFD"; each file's size tells which one came.
    const names = [Buffer.from('a\uFFFD'), Buffer.from([0x61, 0xfe]), Buffer.from([0x61, 0xff]), Buffer.from('b'), Buffer.from('c')];
    names.forEach((name, i) => writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), name]), 'x'.repeat(i + 1)));
    for (const size of [1, 2, 3]) {
      const seen = [];
      const cursors = [];
      let cursor = null;
      do {
        const page = await call(session, dir, 'fs.list', 2, { path: '.', max_entries: size, ...(cursor === null ? {} : { cursor }) });
        for (const e of page.result.entries) seen.push([e.path, e.size_bytes]);
        cursor = page.result.next_cursor;
        if (cursor !== null) cursors.push(cursor);
      } while (cursor !== null && seen.length <= names.length);
      assert.deepEqual(seen, [['a\uFFFD', 1], ['a\uFFFD', 2], ['a\uFFFD', 3], ['b', 4], ['c', 5]], `pages of ${size}`);
      if (size === 1) assert.deepEqual(cursors, ['a\uFFFD', 'a\uFFFD\u000061fe', 'a\uFFFD\u000061ff', 'b']);
    }
  });

  test('fs.search finds shallow matches first and stops at its budget', async (t) => {
    const session = await registered(t);
    const dir = repo(t);
    tree(dir, { 'node_modules/x/main.rs': '', 'b.rs': '' });
    assert.deepEqual(await call(session, dir, 'fs.search', 1, { path: '.', pattern: '*.rs', max_entries: 10, prune: ['node_modules'] }), {
      result: {
        entries: [
          { file_type: 'file', path: 'b.rs' },
          { file_type: 'file', path: 'src/main.rs' },
          { file_type: 'file', path: 'src/lib/mod.rs' },
          { file_type: 'file', path: 'src/lib/util.rs' },
        ],
        truncated: false,
        variant: 'entries',
      },
    });
    const two = await call(session, dir, 'fs.search', 1, { path: '.', pattern: '*.rs', max_entries: 2 });
    assert.deepEqual(two.result, { entries: [{ file_type: 'file', path: 'b.rs' }, { file_type: 'file', path: 'src/main.rs' }], truncated: true, variant: 'entries' });
    assert.deepEqual(await call(session, dir, 'fs.search', 1, { path: '.', pattern: 'HEAD', include_hidden: true, max_entries: 5 }),
      { result: { entries: [{ file_type: 'file', path: '.git/HEAD' }], truncated: false, variant: 'entries' } });
    assert.deepEqual(await call(session, dir, 'fs.search', 1, { path: 'gone', pattern: '[', max_entries: 0 }),
      { result: { path: path.join(dir, 'gone'), variant: 'not_found' } });
    assert.deepEqual(await call(session, dir, 'fs.search', 1, { path: '.', pattern: '*' }),
      { error: { code: 'invalid_input', message: 'invalid fs.search input: missing field `max_entries`' } });
  });
});
