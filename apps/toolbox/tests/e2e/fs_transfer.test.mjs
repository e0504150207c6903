// fs.store, fs.fetch and the gateway's blob fetch through the real program:
// the fake gateway serves the transfer legs and blob downloads and records
// every request it gets.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, registered, tempDir } from './harness.mjs';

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
    return conn.frames.find((f) => f.msg?.fetch_id === (fields.fetch_id ?? 'f-1'), 5000, 'blob report');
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
