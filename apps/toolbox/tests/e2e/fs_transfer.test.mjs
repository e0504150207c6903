// fs.store, fs.fetch and the gateway's blob fetch through the real program:
// the fake gateway serves the transfer legs and blob downloads and records
// every request it gets.

import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, truncateSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, readTokenOf as tokenOf, registered, tempDir } from './harness.mjs';

const q = JSON.stringify;

async function call(session, dir, operation, version, input) {
  const run = await execute(session, dir, operation, version, input, 'inv-xfer');
  return (await run.post()).body;
}

function storeInput(extra) {
  return {
    download_url: '/api/transfers/t1/download',
    download_token: 'dl-tok',
    instance_id: 'inst-7',
    dest_path: '',  // the workdir itself
    name: 'data.csv',
    ...extra,
  };
}

describe('fs.store through the program', { concurrency: true }, () => {
  test('stores into a directory under the safe name, or at a new path with its directories', async (t) => {
    const session = await registered(t);
    const { gw } = session;
    const dir = tempDir(t, 'zorv-e2e-store-');
    gw.serve('/api/transfers/t1/download', () => ({ body: 'a,b\n1,2\n' }));

    mkdirSync(path.join(dir, 'in'));
    const intoDir = await call(session, dir, 'fs.store', 1, storeInput({ dest_path: 'in', name: '../x.csv' }));
    assert.equal(intoDir, `{"result":{"bytes":8,"path":${q(path.join(dir, 'in', 'x.csv'))},"variant":"written"}}`);
    assert.equal(readFileSync(path.join(dir, 'in', 'x.csv'), 'utf8'), 'a,b\n1,2\n');
    const leg = await gw.legs.next();
    assert.equal(leg.method, 'GET');
    assert.equal(leg.url, '/api/transfers/t1/download');
    assert.equal(leg.headers.authorization, 'Bearer dl-tok');
    assert.equal(leg.headers['fly-force-instance-id'], 'inst-7');

    const nested = await call(session, dir, 'fs.store', 1, storeInput({ dest_path: 'new/deep/report.txt' }));
    assert.equal(nested,
      `{"result":{"bytes":8,"path":${q(path.join(dir, 'new', 'deep', 'report.txt'))},"variant":"written"}}`);
    assert.deepEqual(readdirSync(path.join(dir, 'new', 'deep')), ['report.txt']);
  });

  test('refusals: a status, a query in the path, a body over the cap, a directory in the way', async (t) => {
    const session = await registered(t, { toolbox: { env: { ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES: '10' } } });
    const { gw } = session;
    const dir = tempDir(t, 'zorv-e2e-store-');
    gw.serve('/api/transfers/gone/download', () => ({ status: 404, body: 'gone' }));
    gw.serve('/api/transfers/big/download', () => ({ body: '0123456789X' }));
    gw.serve('/api/transfers/t1/download', () => ({ body: 'fits' }));

    assert.equal(
      await call(session, dir, 'fs.store', 1,
        storeInput({ download_url: '/api/transfers/gone/download', dest_path: 'sub/out.txt' })),
      '{"error":{"code":"download_error","message":"Download failed with status 404 Not Found: gone"}}');
    assert.equal(existsSync(path.join(dir, 'sub')), false);

    assert.equal(
      await call(session, dir, 'fs.store', 1, storeInput({ download_url: '/api/transfers/t1/download?x=1' })),
      `{"error":{"code":"download_error","message":"Rejected transfer URL '/api/transfers/t1/download?x=1': query component not allowed"}}`);

    writeFileSync(path.join(dir, 'keep.txt'), 'old content');
    assert.equal(
      await call(session, dir, 'fs.store', 1,
        storeInput({ download_url: '/api/transfers/big/download', dest_path: 'keep.txt' })),
      '{"error":{"code":"download_error","message":"Download exceeded 10-byte cap (read at least 11 bytes)"}}');
    assert.equal(readFileSync(path.join(dir, 'keep.txt'), 'utf8'), 'old content');

    mkdirSync(path.join(dir, 'data.csv'));
    assert.equal(await call(session, dir, 'fs.store', 1, storeInput()),
      `{"error":{"code":"io_error","message":"Failed to write to '${path.join(dir, 'data.csv')}': Is a directory (os error 21)"}}`);
    // No temporary file survives any of them.
    assert.deepEqual(readdirSync(dir).sort(), ['data.csv', 'keep.txt']);
    // The refused path never reached the gateway.
    assert.deepEqual((await gw.legs.quiet(0)).map((l) => l.url), [
      '/api/transfers/gone/download', '/api/transfers/big/download', '/api/transfers/t1/download',
    ]);
  });
});

describe('blob.fetch through the program', { concurrency: true }, () => {
  function fetchBlob(conn, fields) {
    conn.send({ type: 'blob.fetch', fetch_id: 'f-1', blob_id: 'b1', dest_path: '.', name: 'n.bin', ...fields });
    return conn.frames.find((f) => f.msg?.fetch_id === (fields.fetch_id ?? 'f-1'), undefined, 'blob report');
  }

  test('downloads into place with only the bearer, and logs it', async (t) => {
    const session = await registered(t);
    const { gw, conn, tb } = session;
    const dir = tempDir(t, 'zorv-e2e-blob-');
    gw.serve('/api/blobs/b1', () => ({ body: 'blob bytes' }));

    mkdirSync(path.join(dir, 'inbox'));
    const report = await fetchBlob(conn, { workdir: dir, dest_path: 'inbox', name: 'docs/report.pdf' });
    assert.equal(report.raw, '{"type":"blob.fetched","fetch_id":"f-1","bytes":10}');
    assert.equal(readFileSync(path.join(dir, 'inbox', 'report.pdf'), 'utf8'), 'blob bytes');
    const leg = await gw.legs.next();
    assert.equal(leg.method, 'GET');
    assert.equal(leg.headers.authorization, 'Bearer tok-e2e');
    assert.equal(leg.headers['fly-force-instance-id'], undefined);
    await tb.waitForLog(/Blob fetch wrote 10 bytes to .*inbox\/report\.pdf/);

    // "~/" lands under the home directory, wherever the workdir is.
    const home = await fetchBlob(conn, { fetch_id: 'f-2', workdir: dir, dest_path: '~/got.bin' });
    assert.equal(home.msg.type, 'blob.fetched');
    assert.equal(readFileSync(path.join(tb.home, 'got.bin'), 'utf8'), 'blob bytes');
  });

  test('failures are reported and keep what was there', async (t) => {
    const session = await registered(t, { toolbox: { env: { ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES: '4' } } });
    const { gw, conn } = session;
    const dir = tempDir(t, 'zorv-e2e-blob-');
    gw.serve('/api/blobs/big', () => ({ body: 'too long' }));
    writeFileSync(path.join(dir, 'n.bin'), 'old');

    const over = await fetchBlob(conn, { blob_id: 'big', workdir: dir });
    assert.equal(over.raw,
      '{"type":"blob.fetch.failed","fetch_id":"f-1","error":"Download exceeded 4-byte cap (read at least 8 bytes)"}');
    assert.equal(readFileSync(path.join(dir, 'n.bin'), 'utf8'), 'old');
    assert.deepEqual(readdirSync(dir), ['n.bin']);

    const query = await fetchBlob(conn, { fetch_id: 'f-2', blob_id: 'a?b', workdir: dir });
    assert.equal(query.msg.error, "Rejected transfer URL '/api/blobs/a?b': query component not allowed");

    const noWorkdir = await fetchBlob(conn, { fetch_id: 'f-3', workdir: path.join(dir, 'missing') });
    assert.equal(noWorkdir.msg.error, 'Workdir unavailable: does not exist');
    assert.deepEqual((await gw.legs.quiet(0)).map((l) => l.url), ['/api/blobs/big']);
  });

  test('a refused cached bearer is retried once; other refusals are not', async (t) => {
    const session = await registered(t);
    const { gw, conn } = session;
    const dir = tempDir(t, 'zorv-e2e-blob-');
    gw.serve('/api/blobs/locked', () => ({ status: 401, body: 'expired' }));
    gw.serve('/api/blobs/forbidden', () => ({ status: 403, body: 'no' }));
    gw.serve('/api/blobs/absent', () => ({ status: 404, body: 'absent' }));
    for (const [id, status, text] of [['locked', 401, 'Unauthorized: expired'], ['forbidden', 403, 'Forbidden: no'],
      ['absent', 404, 'Not Found: absent']]) {
      const report = await fetchBlob(conn, { fetch_id: `f-${id}`, blob_id: id, workdir: dir });
      assert.equal(report.msg.error, `Download failed with status ${status} ${text}`);
      const tries = status === 404 ? 1 : 2;
      const legs = await gw.legs.quiet(0);
      assert.deepEqual(legs.map((l) => l.url), Array(tries).fill(`/api/blobs/${id}`));
    }
  });
});

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

function fetchInput(extra) {
  return {
    path: 'f.txt',
    encoding: { kind: 'identity' },
    upload_url: '/api/transfers/t2/upload',
    upload_token: 'up-tok',
    instance_id: 'inst-9',
    ...extra,
  };
}

// The result body and the one PUT the gateway got for it.
async function fetchOnce(session, dir, input) {
  const body = await call(session, dir, 'fs.fetch', 1, input);
  const legs = await session.gw.legs.quiet(0);
  return { body, legs };
}

describe('fs.fetch through the program', { concurrency: true }, () => {
  test('identity uploads the file with its sniffed type and read token', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-fetch-');
    session.gw.serve('/api/transfers/t2/upload', () => ({ status: 204 }));
    writeFileSync(path.join(dir, 'f.txt'), 'hello\n');
    writeFileSync(path.join(dir, 'empty'), '');
    writeFileSync(path.join(dir, 'blob.bin'), Buffer.from([1, 0, 2, 3]));
    writeFileSync(path.join(dir, 'dot.png'), PNG);
    mkdirSync(path.join(dir, 'sub'));
    symlinkSync(path.join(dir, 'f.txt'), path.join(dir, 'link.txt'));
    symlinkSync(path.join(dir, 'sub'), path.join(dir, 'link-dir'));
    symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));

    const cases = [
      { path: 'f.txt', type: 'text/plain', body: 'hello\n' },
      { path: 'link.txt', type: 'text/plain', body: 'hello\n', token: 'f.txt' },
      { path: 'empty', type: 'text/plain', body: '' },
      { path: 'blob.bin', type: 'application/octet-stream', body: Buffer.from([1, 0, 2, 3]).toString('latin1') },
      { path: 'dot.png', type: 'image/png', body: PNG.toString('latin1') },
    ];
    for (const c of cases) {
      const token = tokenOf(path.join(dir, c.token ?? c.path));
      const size = Buffer.byteLength(c.body, 'latin1');
      const { body, legs } = await fetchOnce(session, dir, fetchInput({ path: c.path }));
      assert.equal(body,
        `{"result":{"bytes_sent":${size},"outcome":"ok","read_token":"${token}","variant":"delivered"}}`, c.path);
      assert.equal(legs.length, 1);
      const [leg] = legs;
      assert.equal(leg.method, 'PUT');
      assert.equal(leg.url, '/api/transfers/t2/upload');
      assert.equal(leg.headers.authorization, 'Bearer up-tok');
      assert.equal(leg.headers['fly-force-instance-id'], 'inst-9');
      assert.equal(leg.headers['x-fs-outcome'], 'ok');
      assert.equal(leg.headers['content-type'], c.type);
      assert.equal(leg.headers['x-fs-read-token'], token);
      assert.equal(leg.headers['content-length'], String(size));
      assert.equal(leg.headers.expect, undefined);
      assert.equal(leg.body.toString('latin1'), c.body);
    }
  });

  test('a file whose size says nothing of its content is read to its end', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-fetch-');
    session.gw.serve('/api/transfers/t2/upload', () => ({ status: 204 }));
    // The program's own command line (0 bytes by its status) and a sysfs
    // attribute (4096 bytes by its status, whatever it holds); both hold
    // still between the program's read and this one.
    const files = [`/proc/${session.tb.pid}/cmdline`];
    const attribute = ['/sys/devices/system/cpu/online', '/sys/kernel/mm/transparent_hugepage/enabled']
      .find((f) => existsSync(f) && readFileSync(f).length !== statSync(f).size);
    if (attribute) files.push(attribute);
    else t.diagnostic('no readable sysfs attribute here: only the /proc file is fetched');
    for (const file of files) {
      const content = readFileSync(file);
      assert.ok(content.length > 0);
      const { body, legs } = await fetchOnce(session, dir, fetchInput({ path: file }));
      const { result } = JSON.parse(body);
      assert.equal(result.outcome, 'ok', file);
      assert.equal(result.bytes_sent, content.length, file);
      assert.equal(legs.length, 1);
      assert.equal(legs[0].headers['content-length'], undefined, file);
      assert.deepEqual(legs[0].body, content, file);
    }
  });

  test('outcomes without a body are headers-only PUTs', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-fetch-');
    session.gw.serve('/api/transfers/t2/upload', () => ({}));
    writeFileSync(path.join(dir, 'f.txt'), 'hello');
    mkdirSync(path.join(dir, 'sub'));
    symlinkSync(path.join(dir, 'sub'), path.join(dir, 'link-dir'));
    symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
    // Sparse: its length passes the image ceiling without the disk space.
    writeFileSync(path.join(dir, 'huge.png'), '');
    truncateSync(path.join(dir, 'huge.png'), 104857601);
    const current = tokenOf(path.join(dir, 'f.txt'));

    const cases = [
      { input: { path: 'missing', encoding: { kind: 'video' } }, outcome: 'unsupported_encoding' },
      { input: { path: 'missing' }, outcome: 'not_found' },
      { input: { path: 'dangling' }, outcome: 'not_found' },
      { input: { path: 'sub' }, outcome: 'not_a_file' },
      { input: { path: 'link-dir' }, outcome: 'not_a_file' },
      { input: { path: 'huge.png', encoding: { max_bytes: 10, kind: 'image', max_dimension_px: 10 } },
        outcome: 'too_large' },
      { input: { known_read_token: current }, outcome: 'unchanged', token: current },
      { input: { known_read_token: current, encoding: { kind: 'image', max_dimension_px: 1, max_bytes: 1 } },
        outcome: 'unchanged', token: current },
    ];
    for (const c of cases) {
      const { body, legs } = await fetchOnce(session, dir, fetchInput(c.input));
      const token = c.token ? `"${c.token}"` : 'null';
      assert.equal(body,
        `{"result":{"bytes_sent":0,"outcome":"${c.outcome}","read_token":${token},"variant":"delivered"}}`,
        JSON.stringify(c.input));
      assert.equal(legs.length, 1);
      const { headers } = legs[0];
      assert.equal(headers['x-fs-outcome'], c.outcome);
      assert.equal(headers['content-type'], undefined);
      assert.equal(headers['x-fs-read-token'], c.token);
      assert.equal(headers['content-length'], '0');
      assert.equal(legs[0].body.length, 0);
    }
    // A stale token fetches the file.
    const stale = await fetchOnce(session, dir, fetchInput({ known_read_token: '1:2:3' }));
    assert.equal(stale.legs[0].headers['x-fs-outcome'], 'ok');
    assert.equal(stale.legs[0].body.toString(), 'hello');
  });

  test('images pass through within the caps and fail with the preparation message', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-fetch-');
    session.gw.serve('/api/transfers/t2/upload', () => ({}));
    writeFileSync(path.join(dir, 'dot.png'), PNG);
    writeFileSync(path.join(dir, 'notes.txt'), 'not an image');

    const image = (p, maxBytes) => fetchInput({ path: p, encoding: { kind: 'image', max_dimension_px: 64, max_bytes: maxBytes } });
    const passed = await fetchOnce(session, dir, image('dot.png', 100000));
    assert.equal(passed.body,
      `{"result":{"bytes_sent":${PNG.length},"outcome":"ok","read_token":"${tokenOf(path.join(dir, 'dot.png'))}","variant":"delivered"}}`);
    assert.equal(passed.legs[0].headers['content-type'], 'image/png');
    assert.deepEqual(passed.legs[0].body, PNG);

    const tooSmall = await fetchOnce(session, dir, image('dot.png', 10));
    assert.equal(tooSmall.body, JSON.stringify({ error: { code: 'image_error',
      message: `${path.join(dir, 'dot.png')}: Image too large: still exceeds 10 byte limit after JPEG compression at quality 25` } }));
    const text = await fetchOnce(session, dir, image('notes.txt', 100));
    assert.equal(text.body, JSON.stringify({ error: { code: 'image_error',
      message: `${path.join(dir, 'notes.txt')}: Failed to detect an image format from content` } }));
    assert.deepEqual([...tooSmall.legs, ...text.legs], []);
  });

  test('refusals: a query in the upload path, a refused PUT, a cancel mid-transfer', async (t) => {
    const session = await registered(t);
    const { gw, conn } = session;
    const dir = tempDir(t, 'zorv-e2e-fetch-');
    writeFileSync(path.join(dir, 'f.txt'), 'hello');
    gw.serve('/api/transfers/full/upload', () => ({ status: 413, body: 'too big' }));

    const query = await fetchOnce(session, dir, fetchInput({ upload_url: '/api/transfers/t2/upload?sig=1' }));
    assert.equal(query.body, JSON.stringify({ error: { code: 'upload_error',
      message: "Rejected transfer URL '/api/transfers/t2/upload?sig=1': query component not allowed" } }));
    assert.deepEqual(query.legs, []);

    const refused = await fetchOnce(session, dir, fetchInput({ upload_url: '/api/transfers/full/upload' }));
    assert.equal(refused.body, JSON.stringify({ error: { code: 'upload_error',
      message: 'Upload failed with status 413 Payload Too Large: too big' } }));

    // The gateway takes the PUT's head and then reads nothing.
    writeFileSync(path.join(dir, 'big.bin'), '');
    truncateSync(path.join(dir, 'big.bin'), 64 << 20);
    gw.serveRaw('/api/transfers/slow/upload', (req) => req.pause());
    const run = await execute(session, dir, 'fs.fetch', 1,
      fetchInput({ path: 'big.bin', upload_url: '/api/transfers/slow/upload' }), 'inv-xfer');
    await gw.legs.find((l) => l.url === '/api/transfers/slow/upload', undefined, 'the slow PUT');
    conn.send({ type: 'operation.cancel', invocation_id: run.id });
    assert.equal((await run.post()).body,
      '{"error":{"code":"cancelled","message":"fs.fetch was cancelled mid-transfer"}}');
  });
});
