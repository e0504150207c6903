// A download into a directory whose file system answers closes seconds late
// (a flush that waits on a server) holds only its own invocation: pings are
// answered meanwhile, a failed download is reported without waiting for the
// close of its temporary file, whose name is gone by then and stays gone,
// and a download that succeeds ends up whole in its place.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, now, registered, sleep, tempDir } from './harness.mjs';
import { passthroughMount } from './stalled_mount.mjs';

const STALL_S = 10;
const CAP = 16;
const PONG_MS = 2000 + LOAD_ROOM_MS;

// The ways a body fails part-way, each with what the failure says.
const bodies = [
  {
    name: 'a body over the size cap',
    serve: (req, res) => {
      // No length declared: the cap is only met while reading.
      res.writeHead(200);
      res.end('x'.repeat(4 * CAP));
    },
    says: new RegExp(`exceeded ${CAP}-byte cap`),
  },
  {
    name: 'a body the gateway cuts off',
    serve: (req, res) => {
      res.writeHead(200, { 'Content-Length': String(CAP) });
      res.write('x'.repeat(CAP / 2));
      setTimeout(() => res.socket?.destroy(), 100);
    },
    says: /./,
  },
];

// What downloads into the mount: each starts the request in `dir` with the
// body served by `serve`, and gives a wait for its report as
// {ok, message, report}.
const downloads = [
  {
    name: 'fs.store',
    async start(session, dir, serve, n) {
      const url = `/api/transfers/store-${n}/download`;
      session.gw.serveRaw(url, serve);
      const input = { download_url: url, download_token: 'dl', instance_id: 'i-1', dest_path: '', name: 'out.bin' };
      const run = await execute(session, dir, 'fs.store', 1, input, 'inv-close');
      return async (ms) => {
        const body = JSON.parse((await run.post(ms)).body);
        return { ok: !!body.result, message: body.error?.message, report: body };
      };
    },
  },
  {
    name: 'blob.fetch',
    async start(session, dir, serve, n) {
      const { conn, gw } = session;
      gw.serveRaw(`/api/blobs/b-${n}`, serve);
      const frames = conn.frames.reader();
      const id = `f-${n}`;
      conn.send({ type: 'blob.fetch', fetch_id: id, blob_id: `b-${n}`, dest_path: '.', name: 'out.bin', workdir: dir });
      return async (ms) => {
        const f = await frames.find((x) => x.msg?.fetch_id === id, ms, 'blob report');
        return { ok: f.msg.type === 'blob.fetched', message: f.msg.error, report: f.msg };
      };
    },
  },
  {
    name: 'transfer.sync (destination)',
    async start(session, dir, serve, n) {
      const legs = {
        sync_id: `sync-close-${n}`,
        role: 'dest',
        manifest_url: `/api/transfers/m-${n}/manifest`,
        manifest_token: 'mt',
        bundle_url: `/api/transfers/b-${n}/bundle`,
        bundle_token: 'bt',
        instance_id: 'i-1',
      };
      session.gw.serve(legs.manifest_url, () => ({ status: 200 }));
      session.gw.serveRaw(legs.bundle_url, serve);
      const run = await execute(session, dir, 'transfer.sync', 1, { ...legs, local_path: 'copy' }, 'inv-close');
      return async (ms) => {
        const body = JSON.parse((await run.post(ms)).body);
        return { ok: !!body.result, message: body.error?.message, report: body };
      };
    },
  },
];

async function pongWithin(conn, ms) {
  const frames = conn.frames.reader();
  const sent = now();
  conn.send({ type: 'ping' });
  await frames.find((f) => f.msg?.type === 'pong', ms, 'pong');
  return now() - sent;
}

let seq = 0;

describe('a close that stalls on the file system', { concurrency: true }, () => {
  for (const d of downloads) {
    for (const b of bodies) {
      test(`${d.name}, ${b.name}: pings answered, the failure told at once, no temporary file left`, async (t) => {
        const backing = tempDir(t, 'zorv-e2e-close-back-');
        const mount = await passthroughMount(t, backing, { stall: { flush: STALL_S } });
        if (!mount) return;
        const session = await registered(t, { toolbox: { env: { ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES: String(CAP) } } });

        const asked = now();
        const report = await d.start(session, mount.dir, b.serve, ++seq);
        await sleep(Math.max(0, 500 - (now() - asked)));
        await pongWithin(session.conn, PONG_MS);

        const got = await report(STALL_S * 1000 + 30_000);
        const told = now() - asked;
        assert.equal(got.ok, false, JSON.stringify(got.report));
        assert.match(got.message ?? '', b.says, JSON.stringify(got.report));
        assert.ok(told < 2000 + LOAD_ROOM_MS, `failure told ${told} ms after the request`);
        assert.deepEqual(readdirSync(backing), [], 'the temporary file is still there');

        // The close does come, and leaves nothing behind either.
        await mount.stalled('flush');
        await mount.answered('flush', STALL_S * 1000 + 30_000);
        await sleep(500);
        assert.deepEqual(readdirSync(backing), []);
        assert.ok((await pongWithin(session.conn, PONG_MS)) < PONG_MS);
      });
    }
  }

  test('fs.store succeeds into it, whole, with pings answered all along', async (t) => {
    const backing = tempDir(t, 'zorv-e2e-close-back-');
    const mount = await passthroughMount(t, backing, { stall: { flush: STALL_S } });
    if (!mount) return;
    const session = await registered(t);
    const content = 'line of stored content\n'.repeat(1000);
    const serve = (req, res) => {
      res.writeHead(200, { 'Content-Length': String(content.length) });
      res.end(content);
    };
    const asked = now();
    const report = await downloads[0].start(session, mount.dir, serve, ++seq);
    let done = null;
    const waiting = report(4 * STALL_S * 1000 + 30_000).then((r) => {
      done = r;
    });
    await sleep(Math.max(0, 500 - (now() - asked)));
    // Every close of the file waits on the file system; none holds the
    // program's thread, before the answer or after it.
    while (done === null) {
      await pongWithin(session.conn, PONG_MS);
      await sleep(500);
    }
    await waiting;
    assert.equal(done.ok, true, JSON.stringify(done.report));
    assert.deepEqual(done.report, {
      result: { bytes: content.length, path: path.join(mount.dir, 'out.bin'), variant: 'written' },
    });
    assert.equal(readFileSync(path.join(backing, 'out.bin'), 'utf8'), content);
    assert.deepEqual(readdirSync(backing), ['out.bin']);
    const after = now();
    while (now() - after < 2000) {
      await pongWithin(session.conn, PONG_MS);
      await sleep(250);
    }
  });
});
