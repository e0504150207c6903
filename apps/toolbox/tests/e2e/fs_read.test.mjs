// fs.read through the real program: the gateway sends operation.execute and
// reads the outcome from the result post.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, readTokenOf as tokenOf, registered, tempDir } from './harness.mjs';

// Sends one fs.read and returns the body of its result post, as text.
async function read(session, dir, input, version = 4) {
  const run = await execute(session, dir, 'fs.read', version, input, 'inv-read');
  const post = await run.post();
  assert.equal(post.headers.authorization, 'Bearer tok-e2e');
  return post.body;
}

describe('fs.read through the program', { concurrency: true }, () => {
  test('text, tail and resumed windows', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-read-');
    const file = path.join(dir, 'notes.txt');
    writeFileSync(file, 'alpha\r\nbeta\ngamma\n');
    const token = tokenOf(file);

    assert.equal(
      await read(session, dir, { path: 'notes.txt', max_lines: 2 }),
      '{"result":{"byte_capped_at":null,"content":"alpha\\nbeta","line_truncated":true,"lines":2,' +
        `"next_byte_offset":12,"path":${JSON.stringify(file)},"read_token":"${token}","start_byte":0,` +
        '"start_line":1,"variant":"text"}}',
    );
    assert.equal(
      await read(session, dir, { path: file, byte_offset: 12 }, 3),
      '{"result":{"byte_capped_at":null,"content":"gamma","line_truncated":false,"lines":1,' +
        `"next_byte_offset":null,"path":${JSON.stringify(file)},"read_token":"${token}","start_byte":12,` +
        '"start_line":null,"variant":"text"}}',
    );
    assert.equal(
      await read(session, dir, { path: 'notes.txt', line_offset: -2, max_lines: 1 }),
      '{"result":{"byte_capped_at":null,"content":"beta","lines":1,"next_byte_offset":12,' +
        `"path":${JSON.stringify(file)},"read_token":"${token}","start_byte":7,"variant":"tail"}}`,
    );
    // The byte cap drops a cut line and points at its start.
    const capped = JSON.parse(await read(session, dir, { path: 'notes.txt', max_bytes: 10 }));
    assert.equal(capped.result.content, 'alpha');
    assert.equal(capped.result.byte_capped_at, 10);
    assert.equal(capped.result.next_byte_offset, 7);
  });

  test('binary refusal, and unchanged while the read token holds', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-read-');
    const png = path.join(dir, 'pixel.dat');
    writeFileSync(png, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d]));
    const st = statSync(png, { bigint: true });
    assert.deepEqual(JSON.parse(await read(session, dir, { path: 'pixel.dat' })), {
      result: {
        variant: 'binary',
        path: png,
        size_bytes: 12,
        mtime_ns: Number(st.mtimeNs),
        mime_guess: 'image/png',
        read_token: tokenOf(png),
      },
    });
    const forced = JSON.parse(await read(session, dir, { path: 'pixel.dat', force_text: true }));
    assert.equal(forced.result.variant, 'text');
    assert.equal(forced.result.content, '\uFFFDPNG\n\u001a\n\u0000\u0000\u0000\r');

    const file = path.join(dir, 'a.txt');
    writeFileSync(file, 'one\n');
    const first = JSON.parse(await read(session, dir, { path: 'a.txt' }));
    const token = first.result.read_token;
    assert.equal(token, tokenOf(file));
    assert.equal(
      await read(session, dir, { path: 'a.txt', known_read_token: token }),
      `{"result":{"path":${JSON.stringify(file)},"read_token":"${token}","variant":"unchanged"}}`,
    );
    rmSync(file);
    writeFileSync(file, 'three\n');
    const changed = JSON.parse(await read(session, dir, { path: 'a.txt', known_read_token: token }));
    assert.equal(changed.result.variant, 'text');
    assert.equal(changed.result.content, 'three');
    assert.notEqual(changed.result.read_token, token);
  });

  test('missing paths, directories and invalid input', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-read-');
    mkdirSync(path.join(dir, 'sub'));
    const missing = path.join(dir, 'gone.txt');
    assert.equal(await read(session, dir, { path: 'gone.txt' }),
      `{"result":{"path":${JSON.stringify(missing)},"variant":"not_found"}}`);
    assert.equal(await read(session, dir, { path: 'gone.txt' }, 3), '{"result":{"variant":"not_found"}}');
    assert.equal(await read(session, dir, { path: 'sub' }),
      `{"result":{"path":${JSON.stringify(path.join(dir, 'sub'))},"variant":"not_a_file"}}`);
    assert.equal(await read(session, dir, { path: 'sub' }, 3), '{"result":{"variant":"not_a_file"}}');

    assert.equal(
      await read(session, dir, { path: 'gone.txt', line_offset: 1, byte_offset: 0 }),
      '{"error":{"code":"invalid_input","message":"line_offset and byte_offset are mutually exclusive"}}',
    );
    assert.equal(
      await read(session, dir, { line_offset: 1 }),
      '{"error":{"code":"invalid_input","message":"invalid fs.read input: missing field `path`"}}',
    );
    assert.equal(
      await read(session, dir, { path: 'x', max_lines: -1 }, 3),
      '{"error":{"code":"invalid_input","message":"invalid fs.read input: invalid value: integer `-1`, expected u32"}}',
    );
  });
});
