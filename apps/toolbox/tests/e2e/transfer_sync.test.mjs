// transfer.sync between two toolbox programs through the fake gateway, which
// joins each leg's upload to its download as the bytes stream: as
// operations, as the gateway's own transfer.sync message, and with an upload
// the gateway refuses.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, symlinkSync, utimesSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, gateway, openFilesIn, registeredOn, sleep, tempDir } from './harness.mjs';

const TOKEN = 'tok-e2e';

// A toolbox registered on `gw`, with its session's frames from then on.
async function connect(t, gw) {
  const { tb, conn } = await registeredOn(t, gw, TOKEN);
  const put = (rel, content, mode = 0o644) => {
    const file = path.join(tb.home, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, content, { mode });
    return file;
  };
  return { gw, tb, conn, put, at: (rel) => path.join(tb.home, rel) };
}

let legSeq = 0;
// One sync's legs (sync number `n`), for both roles: each role gets its own tokens.
function legs(n, role, extra = {}) {
  return {
    sync_id: `sync-${n}`,
    role,
    manifest_url: `/api/transfers/${n}/manifest`,
    manifest_token: `${role}-mt`,
    bundle_url: `/api/transfers/${n}/bundle`,
    bundle_token: `${role}-bt`,
    instance_id: 'gw-7',
    ...extra,
  };
}

describe('transfer.sync', { concurrency: true }, () => {
  test('operations on two machines mirror a tree, then ship nothing the second time', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await connect(t, gw);
    const dst = await connect(t, gw);
    src.put('tree/a.txt', 'alpha', 0o640);
    src.put('tree/deep/b.bin', Buffer.alloc(200_000, 7));
    src.put('tree/skip.log', 'excluded');
    utimesSync(src.at('tree/a.txt'), 1_600_000_000, 1_600_000_000);
    dst.put('copy/stale.txt', 'gone after the sync');
    dst.put('copy/local.log', 'excluded, so it stays');

    const once = async () => {
      const n = ++legSeq;
      const common = { exclude: ['*.log'], delete_extraneous: true };
      const d = await execute(dst, dst.tb.home, 'transfer.sync', 1, { ...legs(n, 'dest', common), local_path: 'copy' });
      const s = await execute(src, src.tb.home, 'transfer.sync', 1, { ...legs(n, 'source', common), local_path: 'tree' });
      const [dp, sp] = await Promise.all([d.post(), s.post()]);
      assert.equal(sp.body, '{"result":{"variant":"sent"}}');
      return JSON.parse(dp.body).result;
    };

    const first = await once();
    assert.deepEqual({ ...first, bytes: undefined },
      { bytes: undefined, files_changed: 2, files_deleted: 1, variant: 'applied' });
    assert.equal(first.bytes, 512 * (2 + 2 + 1 + Math.ceil(200_000 / 512) + 2));
    assert.equal(readFileSync(dst.at('copy/a.txt'), 'utf8'), 'alpha');
    assert.equal(statSync(dst.at('copy/a.txt')).mode & 0o777, 0o640);
    assert.equal(statSync(dst.at('copy/a.txt')).mtimeMs, 1_600_000_000_000);
    assert.deepEqual(readFileSync(dst.at('copy/deep/b.bin')), Buffer.alloc(200_000, 7));
    assert.ok(!existsSync(dst.at('copy/stale.txt')));
    assert.ok(!existsSync(dst.at('copy/skip.log')));
    assert.equal(readFileSync(dst.at('copy/local.log'), 'utf8'), 'excluded, so it stays');
    assert.deepEqual(readdirSync(dst.tb.home).filter((n) => n.endsWith('.tar.tmp')), []);

    const second = await once();
    assert.equal(second.files_changed, 0);
    assert.equal(second.files_deleted, 0);

    // Each side used its own tokens, and every leg carried the instance id.
    const seen = gw.syncLegs.reader();
    for (let i = 0; i < 8; i += 1) {
      const leg = await seen.next();
      const role = leg.headers.authorization.startsWith('Bearer dest') ? 'dest' : 'source';
      const uploads = (leg.path.endsWith('/manifest') && role === 'dest') || (leg.path.endsWith('/bundle') && role === 'source');
      assert.equal(leg.method, uploads ? 'PUT' : 'GET', `${leg.path} ${role}`);
      assert.equal(leg.headers.authorization, `Bearer ${role}-${leg.path.endsWith('/manifest') ? 'mt' : 'bt'}`);
      assert.equal(leg.headers['fly-force-instance-id'], 'gw-7');
      if (leg.method === 'PUT') {
        assert.equal(leg.headers['content-type'], leg.path.endsWith('/bundle') ? 'application/x-tar' : 'application/octet-stream');
      }
    }
  });

  test('the gateway\'s transfer.sync: the destination reports transfer.synced, the source nothing', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await connect(t, gw);
    const dst = await connect(t, gw);
    src.put('notes.txt', 'one file');
    const n = ++legSeq;
    const dstFrames = dst.conn.frames.reader();
    const srcFrames = src.conn.frames.reader();
    dst.conn.send({ type: 'transfer.sync', ...legs(n, 'dest'), local_path: 'inbox/notes.txt', workdir: dst.tb.home });
    src.conn.send({ type: 'transfer.sync', ...legs(n, 'source'), local_path: 'notes.txt', workdir: src.tb.home });
    const synced = await dstFrames.find((f) => f.msg?.type?.startsWith('transfer.'), undefined, 'transfer report');
    assert.equal(synced.raw,
      `{"type":"transfer.synced","sync_id":"sync-${n}","files_changed":1,"files_deleted":0,"bytes":3072}`);
    assert.equal(readFileSync(dst.at('inbox/notes.txt'), 'utf8'), 'one file');
    await src.tb.waitForLog(new RegExp(`Sync source done sync_id=sync-${n} bundle_bytes=8`));
    assert.deepEqual((await srcFrames.quiet(300)).filter((f) => f.msg?.type?.startsWith('transfer.')), []);
  });

  test('a source that cannot finish its bundle cuts the upload off, and the destination applies nothing', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await connect(t, gw);
    const dst = await connect(t, gw);
    const n = ++legSeq;
    const d = await execute(dst, dst.tb.home, 'transfer.sync', 1, { ...legs(n, 'dest'), local_path: 'copy' });
    // Its reads fail (nothing is mapped at address 0): it cannot be archived.
    const s = await execute(src, src.tb.home, 'transfer.sync', 1,
      { ...legs(n, 'source'), local_path: `/proc/${src.tb.pid}/mem` });
    const [dp, sp] = await Promise.all([d.post(), s.post()]);
    assert.equal(sp.body, JSON.stringify({
      error: { code: 'io_error', message: 'Failed to build tar archive: Input/output error (os error 5)' },
    }));
    assert.equal(JSON.parse(dp.body).error.code, 'download_error');
    assert.ok(!existsSync(dst.at('copy')));
    assert.deepEqual(readdirSync(dst.tb.home).filter((name) => name.includes('.tar.tmp')), []);
    const upload = (await gw.syncLegs.quiet(0)).find((l) => l.method === 'PUT' && l.path.endsWith('/bundle'));
    for (const until = Date.now() + 5000; upload.complete === undefined && Date.now() < until;) await sleep(10);
    assert.equal(upload.complete, false);
  });

  test('a destination killed mid-sync is retried under the same sync id to success, leaving nothing behind', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const dir = tempDir(t, 'zorv-e2e-retry-');
    const dest = path.join(dir, 'copy');
    const first = await connect(t, gw);
    const n = ++legSeq;
    // Half the bundle comes, then nothing more.
    gw.serveRaw(`/api/transfers/${n}/bundle`, (req, res) => {
      res.on('error', () => {});
      res.writeHead(200, { 'Content-Length': String(1 << 20) });
      res.write(Buffer.alloc(256 * 1024));
    });
    // The source's end of the manifest leg, played by hand.
    const manifest = fetch(`http://127.0.0.1:${gw.port}/api/transfers/${n}/manifest`);
    await execute(first, first.tb.home, 'transfer.sync', 1, { ...legs(n, 'dest'), local_path: dest });
    await (await manifest).arrayBuffer();
    const filling = () => openFilesIn(first.tb.pid, dir).some((f) => f.size > 0);
    for (const until = Date.now() + 10_000; !filling();) {
      assert.ok(Date.now() < until, 'the bundle download never got under way');
      await sleep(10);
    }
    first.tb.kill('SIGKILL');
    await first.tb.exited;
    // Its bundle had no name, where the file system allows; elsewhere it is
    // left under the name of this sync's bundle, which the retry removes.
    const left = readdirSync(dir);
    assert.ok(left.length === 0 || (left.length === 1 && /^\.zorv-sync-[0-9a-f]{16}\.tar\.tmp$/.test(left[0])),
      `left behind: ${left}`);

    const src = await connect(t, gw);
    const dst = await connect(t, gw);
    src.put('tree/a.txt', 'alpha');
    const m = ++legSeq;
    const again = { sync_id: `sync-${n}` };
    const d = await execute(dst, dst.tb.home, 'transfer.sync', 1, { ...legs(m, 'dest', again), local_path: dest });
    const s = await execute(src, src.tb.home, 'transfer.sync', 1, { ...legs(m, 'source', again), local_path: 'tree' });
    const [dp, sp] = await Promise.all([d.post(), s.post()]);
    assert.equal(sp.body, '{"result":{"variant":"sent"}}');
    assert.equal(JSON.parse(dp.body).result?.variant, 'applied', dp.body);
    assert.deepEqual(readdirSync(dir), ['copy']);
    assert.deepEqual(readdirSync(dest), ['a.txt']);
    assert.equal(readFileSync(path.join(dest, 'a.txt'), 'utf8'), 'alpha');
  });

  // The refusal quotes the destination's real path, whose name is not
  // UTF-8: both kinds of sync are still answered, and nothing is written
  // through the link.
  test('a bundle that would unpack through a link, where the real path is not UTF-8, is answered with an error', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await connect(t, gw);
    const dst = await connect(t, gw);
    src.put('tree/sub/file.txt', 'would land outside');
    const outside = tempDir(t, 'zorv-e2e-outside-');
    const real = Buffer.concat([Buffer.from(`${dst.tb.home}/`), Buffer.from([0xff]), Buffer.from('-real')]);
    mkdirSync(real);
    symlinkSync(outside, Buffer.concat([real, Buffer.from('/sub')]));
    symlinkSync(Buffer.concat([Buffer.from([0xff]), Buffer.from('-real')]), dst.at('copy'));
    const refusal = {
      code: 'io_error',
      message: `Failed to extract tar archive: trying to unpack outside of destination path: ${dst.tb.home}/\ufffd-real`,
    };

    let n = ++legSeq;
    const d = await execute(dst, dst.tb.home, 'transfer.sync', 1, { ...legs(n, 'dest'), local_path: 'copy' });
    const s = await execute(src, src.tb.home, 'transfer.sync', 1, { ...legs(n, 'source'), local_path: 'tree' });
    const [dp, sp] = await Promise.all([d.post(), s.post()]);
    assert.equal(sp.body, '{"result":{"variant":"sent"}}');
    assert.deepEqual(dp.json, { error: refusal });
    assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(dp.bytes));

    n = ++legSeq;
    const dstFrames = dst.conn.frames.reader();
    dst.conn.send({ type: 'transfer.sync', ...legs(n, 'dest'), local_path: 'copy', workdir: dst.tb.home });
    src.conn.send({ type: 'transfer.sync', ...legs(n, 'source'), local_path: 'tree', workdir: src.tb.home });
    const report = await dstFrames.find((f) => f.msg?.type?.startsWith('transfer.'), undefined, 'transfer report');
    assert.deepEqual(report.msg, { type: 'transfer.failed', transfer_id: `sync-${n}`, error: refusal.message });
    // The log record of the failure quotes it too, as UTF-8.
    await dst.tb.waitForLog(new RegExp(`Transfer sync failed sync_id=sync-${n} role=Dest error=.*/\ufffd-real$`));
    assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(dst.tb.stderrBytes)));
    assert.deepEqual(readdirSync(outside), []);
  });

  test('an upload the gateway refuses early is reported with its status, not the broken pipe', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await connect(t, gw);
    src.put('big/blob', Buffer.alloc(4 << 20, 1));
    const input = { ...legs(++legSeq, 'source'), local_path: 'big' };
    gw.legRefusals.set(input.bundle_url, 413);
    // The destination's end of the manifest leg, played by hand: nothing there yet.
    const manifest = fetch(`http://127.0.0.1:${gw.port}${input.manifest_url}`, { method: 'PUT', body: '' });
    const s = await execute(src, src.tb.home, 'transfer.sync', 1, input);
    await manifest;
    const post = await s.post(20_000);
    assert.equal(post.body, JSON.stringify({
      error: { code: 'upload_error', message: 'Upload failed with status 413 Payload Too Large: refused by the fake gateway' },
    }));
  });
});
