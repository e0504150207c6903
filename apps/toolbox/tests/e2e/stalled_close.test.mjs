// A download into a directory whose file system answers closes seconds late
// (a flush that waits on a server) holds only its own invocation: pings are
// answered meanwhile, a failed or cancelled download is reported without
// waiting for the close of its temporary file, whose name is gone by then
// and stays gone, and a download that succeeds ends up whole in its place.
// The file system also makes an unlink or rename wait for a flush under way
// on the same file, as a server that locks a file's path for each operation
// does: a name removed after a close was let go of would be removed, and the
// failure told, only once that close is answered.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, now, registered, sleep, tempDir } from './harness.mjs';
import { passthroughMount } from './stalled_mount.mjs';

const STALL_S = 10;
const CAP = 16;
const PONG_MS = 2000 + LOAD_ROOM_MS;
const AT_ONCE_MS = 2000 + LOAD_ROOM_MS;
const MOUNT = { stall: { flush: STALL_S }, pathLocks: true };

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
// body served by `serve`, and gives its id (the invocation's or the fetch's)
// and a wait for its report as {ok, message, report}.
const downloads = [
  {
    name: 'fs.store',
    async start(session, dir, serve, n) {
      const url = `/api/transfers/store-${n}/download`;
      session.gw.serveRaw(url, serve);
      const input = { download_url: url, download_token: 'dl', instance_id: 'i-1', dest_path: '', name: 'out.bin' };
      const run = await execute(session, dir, 'fs.store', 1, input, 'inv-close');
      return { id: run.id, report: (ms) => resultOf(run, ms) };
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
      const report = async (ms) => {
        const f = await frames.find((x) => x.msg?.fetch_id === id, ms, 'blob report');
        return { ok: f.msg.type === 'blob.fetched', message: f.msg.error, report: f.msg };
      };
      return { id, report };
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
      return { id: run.id, report: (ms) => resultOf(run, ms) };
    },
  },
];
const syncDest = downloads[2];

async function resultOf(run, ms) {
  const body = JSON.parse((await run.post(ms)).body);
  return { ok: !!body.result, message: body.error?.message, report: body };
}

// The report of `started`, and when it reached the test, whatever the test
// awaits meanwhile.
function arrival(started, ms) {
  const arrived = started.report(ms).then((got) => ({ got, at: now() }));
  arrived.catch(() => {});
  return arrived;
}

// A mount of `opts` over a fresh backing directory and a session whose
// downloads are capped at CAP bytes; null where there is no mount.
async function capped(t, opts) {
  const backing = tempDir(t, 'zorv-e2e-close-back-');
  const mount = await passthroughMount(t, backing, opts);
  if (!mount) return null;
  const session = await registered(t, { toolbox: { env: { ZORV_TOOLBOX_MAX_DOWNLOAD_BYTES: String(CAP) } } });
  return { backing, mount, session };
}

// Once the closes of the temporary file have come and been answered, the
// program still answers pings and nothing has come back at any name.
async function closesLeaveNothing(mount, backing, conn) {
  await mount.answered('flush', STALL_S * 1000 + 30_000);
  await sleep(500);
  assert.deepEqual(readdirSync(backing), []);
  assert.ok((await pongWithin(conn, PONG_MS)) < PONG_MS);
}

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
        const on = await capped(t, MOUNT);
        if (!on) return;
        const { backing, mount, session } = on;

        const asked = now();
        const reported = arrival(await d.start(session, mount.dir, b.serve, ++seq), STALL_S * 1000 + 30_000);
        // A close of the temporary file is stalled by now: it holds no thread
        // the session needs.
        await mount.stalled('flush');
        await pongWithin(session.conn, PONG_MS);

        const { got, at } = await reported;
        assert.equal(got.ok, false, JSON.stringify(got.report));
        assert.match(got.message ?? '', b.says, JSON.stringify(got.report));
        assert.ok(at - asked < AT_ONCE_MS, `failure told ${at - asked} ms after the request`);
        assert.deepEqual(readdirSync(backing), [], 'the temporary file is still there');
        await closesLeaveNothing(mount, backing, session.conn);
      });
    }
  }

  // The bundle is whole by the time its reading back waits on a flush: only
  // its name goes with the apply, and its descriptors' closes, which wait on
  // the file system again, come after the answer.
  test(`${syncDest.name}, a bundle that does not apply: told once the bundle's flush is answered, no temporary file left`,
    async (t) => {
      const on = await capped(t, MOUNT);
      if (!on) return;
      const { backing, mount, session } = on;
      const notTar = (req, res) => {
        res.writeHead(200, { 'Content-Length': String(CAP) });
        res.end('x'.repeat(CAP));
      };
      const asked = now();
      const reported = arrival(await syncDest.start(session, mount.dir, notTar, ++seq), STALL_S * 1000 + 30_000);
      await mount.stalled('flush');
      await pongWithin(session.conn, PONG_MS);

      const { got, at } = await reported;
      assert.equal(got.report.error?.code, 'io_error', JSON.stringify(got.report));
      assert.ok(at - asked >= STALL_S * 1000, `told ${at - asked} ms after the request, before its flush was answered`);
      assert.ok(at - asked < STALL_S * 1000 + AT_ONCE_MS, `told ${at - asked} ms after the request`);
      assert.deepEqual(readdirSync(backing), [], 'the temporary file is still there');
      await closesLeaveNothing(mount, backing, session.conn);
    });

  test(`${syncDest.name}, cancelled while the bundle downloads: cancelled at once, no temporary file left`, async (t) => {
    // The first write is held, so the test knows the temporary file is
    // there and written to before it cancels.
    const on = await capped(t, { ...MOUNT, holdWriteAt: 1 });
    if (!on) return;
    const { backing, mount, session } = on;
    const half = (req, res) => {
      // The rest of the body never comes.
      res.writeHead(200, { 'Content-Length': String(CAP) });
      res.write('x'.repeat(CAP / 2));
    };
    const started = await syncDest.start(session, mount.dir, half, ++seq);
    const reported = arrival(started, STALL_S * 1000 + 30_000);
    await mount.held();
    mount.releaseWrite();
    const asked = now();
    session.conn.send({ type: 'operation.cancel', invocation_id: started.id });
    await mount.stalled('flush');
    await pongWithin(session.conn, PONG_MS);

    const { got, at } = await reported;
    assert.equal(got.report.error?.code, 'cancelled', JSON.stringify(got.report));
    assert.ok(at - asked < AT_ONCE_MS, `cancel told ${at - asked} ms after it was asked`);
    assert.deepEqual(readdirSync(backing), [], 'the temporary file is still there');
    await closesLeaveNothing(mount, backing, session.conn);
  });

  test('fs.store succeeds into it, whole, with pings answered all along', async (t) => {
    const backing = tempDir(t, 'zorv-e2e-close-back-');
    const mount = await passthroughMount(t, backing, MOUNT);
    if (!mount) return;
    const session = await registered(t);
    const content = 'line of stored content\n'.repeat(1000);
    const serve = (req, res) => {
      res.writeHead(200, { 'Content-Length': String(content.length) });
      res.end(content);
    };
    const started = await downloads[0].start(session, mount.dir, serve, ++seq);
    let done = null;
    const waiting = started.report(4 * STALL_S * 1000 + 30_000).then((r) => {
      done = r;
    });
    await mount.stalled('flush');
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
