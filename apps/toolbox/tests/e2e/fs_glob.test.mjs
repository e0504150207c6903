// fs.glob through the real program: plain glob expansion below a directory,
// the cap, the failures of both versions and a refused pattern.

import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, registered, tempDir } from './harness.mjs';

async function call(session, dir, version, input) {
  const run = await execute(session, dir, 'fs.glob', version, input, 'inv-glob');
  return (await run.post()).body;
}

function tree(root, files) {
  for (const rel of files) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), '');
  }
}

const matches = (items, truncatedAt = null) =>
  JSON.stringify({ result: { items, truncated_at: truncatedAt, variant: 'matches' } });

describe('fs.glob through the program', { concurrency: true }, () => {
  test('expands whole-path patterns, caps and sorts', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-glob-');
    tree(dir, ['a.txt', '.env.txt', 'a/z.txt', 'docs/api/ref.md', 'docs/guide.md', '.git/HEAD.txt']);
    symlinkSync('..', path.join(dir, 'a', 'up'));

    for (const version of [1, 2]) {
      assert.equal(await call(session, dir, version, { pattern: '**/*.txt' }),
        matches(['.env.txt', '.git/HEAD.txt', 'a.txt', 'a/z.txt']));
    }
    assert.equal(await call(session, dir, 2, ['docs/**/*.md', null]), matches(['docs/api/ref.md', 'docs/guide.md']));
    assert.equal(await call(session, dir, 2, { pattern: '*.md', path: 'docs' }), matches(['docs/guide.md']));
    assert.equal(await call(session, dir, 2, { pattern: 'docs/**' }), matches([]));
    // The expansion meets "a/z.txt" before "a.txt", so the cap drops
    // "a.txt" though it sorts before "a/z.txt".
    assert.equal(await call(session, dir, 2, { pattern: '**/*.txt', max_matches: 3 }),
      matches(['.env.txt', '.git/HEAD.txt', 'a/z.txt'], 3));
    assert.equal(await call(session, dir, 2, { pattern: '*.txt', path: dir, max_matches: 0 }), matches([], 0));
  });

  test('a workdir with glob characters is taken as a name', async (t) => {
    const session = await registered(t);
    const base = tempDir(t, 'zorv-e2e-glob-');
    const dir = path.join(base, 'proj[1]');
    tree(base, ['proj[1]/in.txt', 'proj1/out.txt']);
    assert.equal(await call(session, dir, 2, { pattern: '*.txt' }), matches(['in.txt']));
    assert.equal(await call(session, dir, 1, { pattern: 'x/[' }),
      JSON.stringify({ error: { code: 'invalid_input',
        message: `invalid glob pattern "x/[": Pattern syntax error near position ${dir.length + 3}: invalid range pattern` } }));
  });

  test('failures name the resolved directory in version 2 only', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-glob-');
    tree(dir, ['file.txt']);
    const cases = [
      [{ pattern: '[', path: 'gone' }, 'not_found', path.join(dir, 'gone')],
      [{ pattern: '*', path: 'file.txt' }, 'not_a_directory', path.join(dir, 'file.txt')],
    ];
    for (const [input, variant, resolved] of cases) {
      assert.equal(await call(session, dir, 1, input), JSON.stringify({ result: { variant } }));
      assert.equal(await call(session, dir, 2, input), JSON.stringify({ result: { path: resolved, variant } }));
    }
    assert.equal(await call(session, dir, 2, { path: 'x' }),
      '{"error":{"code":"invalid_input","message":"invalid fs.glob input: missing field `pattern`"}}');
  });
});
