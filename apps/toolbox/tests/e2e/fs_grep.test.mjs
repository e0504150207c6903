// fs.grep through the real program: the three renderings in walk order,
// context groups, ignore rules and the file pattern, the failures of both
// versions, and a cancel during a long search.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { link } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, now, registered, tempDir } from './harness.mjs';

async function call(session, dir, version, input) {
  const run = await execute(session, dir, 'fs.grep', version, input, 'inv-grep');
  return (await run.post()).body;
}

// Until the workdir is checked a cancel ends the call before any search
// begins ("cancelled before it started"), which the cancel tests are not
// about.
function started(run) {
  return run.frames.find((f) => f.msg?.type === 'operation.started' && f.msg?.invocation_id === run.id,
    undefined, 'started');
}

function tree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), content);
  }
}

const matches = (output, truncated = false) => JSON.stringify({ result: { output, truncated, variant: 'matches' } });
const error = (code, message) => JSON.stringify({ error: { code, message } });

describe('fs.grep through the program', { concurrency: true }, () => {
  test('renders matches in walk order in each mode', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-grep-');
    const lines = Array.from({ length: 12 }, (_, i) => `line${i + 1}`).join('\n') + '\n';
    tree(dir, {
      'b.txt': 'needle b\n',
      'a.txt': 'needle a\r\n',
      'a/z.txt': lines.replace('line2\n', 'needle 2\n').replace('line10\n', 'needle 10\n'),
      '.git/HEAD': 'needle\n',
      '.gitignore': 'skip/\n',
      'skip/x.txt': 'needle\n',
      'bin.dat': Buffer.from('needle\n\0needle\n'),
      'utf16.txt': Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('x\nneedle16\n', 'utf16le')]),
    });

    for (const version of [1, 2]) {
      assert.equal(await call(session, dir, version, { pattern: 'needle', context: 1 }), matches(
        'a/z.txt-1-line1\na/z.txt:2:needle 2\na/z.txt-3-line3\n--\n' +
        'a/z.txt-9-line9\na/z.txt:10:needle 10\na/z.txt-11-line11\n' +
        'a.txt:1:needle a\r\nb.txt:1:needle b\nbin.dat:1:needle\n' +
        'bin.dat: WARNING: stopped searching binary file after match (found "\\0" byte around offset 7)\n' +
        'utf16.txt-1-x\nutf16.txt:2:needle16\n'));
    }
    assert.equal(await call(session, dir, 2, { pattern: 'NEEDLE', context: 0, ignore_case: true,
      output_mode: 'files_with_matches', respect_gitignore: false }),
    matches('.git/HEAD\na/z.txt\na.txt\nb.txt\nbin.dat\nskip/x.txt\nutf16.txt\n'));
    assert.equal(await call(session, dir, 2, { pattern: 'needle', context: 0, output_mode: { count: null },
      file_pattern: '*.txt' }), matches('a/z.txt:2\na.txt:1\nb.txt:1\nutf16.txt:1\n'));
    assert.equal(await call(session, dir, 2, { pattern: '^needle [ab]', context: 0, head_limit: 1 }),
      matches('a.txt:1:needle a\r\n'));
    // "$" is the end of the line, and a "\r" before the "\n" is part of it.
    assert.equal(await call(session, dir, 2, { pattern: '^needle [ab]$', context: 0 }), matches('b.txt:1:needle b\n'));
    assert.equal(await call(session, dir, 2, ['needle', 'b.txt', 0, false, null, true, 'content', null]),
      matches('b.txt:1:needle b\n'));
    assert.equal(await call(session, dir, 1, { pattern: 'absent', context: 0 }),
      JSON.stringify({ result: { variant: 'no_matches' } }));
  });

  test('failures: a missing root first, then the pattern, then the file pattern', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-grep-');
    tree(dir, { 'a.txt': 'x\n' });
    assert.equal(await call(session, dir, 1, { pattern: '(', context: 0, path: 'gone' }),
      JSON.stringify({ result: { variant: 'not_found' } }));
    assert.equal(await call(session, dir, 2, { pattern: '(', context: 0, path: 'gone' }),
      JSON.stringify({ result: { path: path.join(dir, 'gone'), variant: 'not_found' } }));
    const badPattern = JSON.parse(await call(session, dir, 2, { pattern: '(?=x)', context: 0, file_pattern: '[' }));
    assert.equal(badPattern.error.code, 'invalid_input');
    assert.match(badPattern.error.message, /^Invalid regex pattern: /);
    const badGlob = JSON.parse(await call(session, dir, 2, { pattern: 'x', context: 0, file_pattern: '[' }));
    assert.equal(badGlob.error.code, 'invalid_input');
    assert.match(badGlob.error.message, /^Invalid file pattern: /);
    // Counts that would hold the search for minutes on one long line
    assert.equal(await call(session, dir, 2, { pattern: '(?:a{1000}){1000}x', context: 0 }),
      error('invalid_input', 'Invalid regex pattern: compiled regex exceeds size limit'));
    assert.equal(await call(session, dir, 2, { pattern: 'x' }),
      error('invalid_input', 'invalid fs.grep input: missing field `context`'));
    assert.equal(await call(session, dir, 2, { pattern: 'x', context: 0, output_mode: 'lines' }),
      error('invalid_input', 'invalid fs.grep input: unknown variant `lines`, expected one of `content`, ' +
        '`files_with_matches`, `count`'));
  });

  test('a cancel stops a long search and discards its output', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-grep-');
    // 24 GB to search, as hard links to one 6 MB file: far more work than
    // any machine gets through before the cancel arrives, or within the
    // bound on the answer.
    tree(dir, { 'f0.txt': 'match\n'.repeat(1_000_000) });
    // Made without holding up the other tests of this file.
    await Promise.all(Array.from({ length: 3999 }, (_, i) => link(path.join(dir, 'f0.txt'), path.join(dir, `f${i + 1}.txt`))));
    const run = await execute(session, dir, 'fs.grep', 2, { pattern: 'match', context: 0, output_mode: 'count' },
      'inv-grep-cancel');
    await started(run);
    const cancelled = session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
    const post = await run.post();
    assert.equal(post.body, error('cancelled', 'fs.grep was cancelled while it was running'));
    assert.ok(now() - cancelled <= LOAD_ROOM_MS, `the result came ${Math.round(now() - cancelled)} ms after the cancel`);
  });

  test('a cancel is answered from within one long line', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-grep-');
    // 2 MB of "a" and "b" on one line: a minute's work or more for this
    // pattern, which every "a" followed by 2000 letters starts.
    let seed = 1;
    const line = Buffer.alloc(2 << 20);
    for (let i = 0; i < line.length; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      line[i] = (seed >>> 16) & 1 ? 0x61 : 0x62;
    }
    tree(dir, { 'long.txt': Buffer.concat([line, Buffer.from('-c\n')]) });
    const run = await execute(session, dir, 'fs.grep', 2, { pattern: 'a[ab]{2000}c', context: 0 }, 'inv-grep-line');
    await started(run);
    // Past the reading of the file, into the engine's work on the line.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const cancelled = session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
    const post = await run.post();
    assert.equal(post.body, error('cancelled', 'fs.grep was cancelled while it was running'));
    // Between two looks at the cancellation the engine works through one
    // window of the line, a fraction of a second on a quiet machine that a
    // loaded one stretches several fold; the line as a whole is a minute's
    // work or more, which is what this bound tells apart.
    const late = now() - cancelled;
    assert.ok(late <= 4 * LOAD_ROOM_MS, `the result came ${Math.round(late)} ms after the cancel`);
  });
});
