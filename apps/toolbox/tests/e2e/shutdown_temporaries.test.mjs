// What is still downloading or copying when the program is stopped is
// cancelled where the drain stops waiting for it, and takes its temporary
// files with it: a stop leaves none behind, also on a file system where
// they cannot be unnamed.

import assert from 'node:assert/strict';
import { readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, openFilesIn, registered, sleep, tempDir } from './harness.mjs';
import { passthroughMount } from './stalled_mount.mjs';

const DRAIN_MS = 15_000;
// How much a copy moves between two looks at its cancellation.
const PIECE = 8 << 20;

// Answers with the head of a body announced much longer, then sends
// nothing more.
function halfSent(req, res) {
  res.on('error', () => {});
  req.resume();
  res.writeHead(200, { 'Content-Length': String(1 << 20) });
  res.write(Buffer.alloc(64 * 1024, 7));
}

const ways = [
  { name: 'SIGTERM', stop: (tb) => tb.kill('SIGTERM') },
  { name: 'end of stdin', stop: (tb) => tb.closeStdin() },
];

describe('downloads and copies in flight when the program stops', { concurrency: true }, () => {
  for (const w of ways) {
    test(`${w.name}: each is cancelled as the drain gives up, and leaves nothing on disk`, async (t) => {
      // Where the files go is looked at directly: through the mount, where
      // there is one, whose file system has no unnamed files, and which holds
      // the copy's last write of its first piece until the program has
      // cancelled it, then takes the rest slowly: too slowly to end by itself
      // within the drain. The mount goes first at the end, so that a program
      // still waiting on it can exit.
      const backing = tempDir(t, 'zorv-e2e-stop-files-');
      const mount = await passthroughMount(t, backing, { holdWriteAt: PIECE, pace: 4 << 20, optional: true });
      if (mount.unavailable) t.diagnostic(`the copy is left out: ${mount.unavailable}`);
      const target = mount.unavailable ? backing : mount.dir;
      const session = await registered(t);
      const { gw, conn, tb } = session;

      gw.serveRaw('/api/transfers/st/download', halfSent);
      gw.serveRaw('/api/blobs/b1', halfSent);
      gw.serveRaw('/api/transfers/s1/manifest', (req, res) => {
        req.resume();
        req.on('end', () => res.writeHead(200).end());
      });
      gw.serveRaw('/api/transfers/s1/bundle', halfSent);

      const store = await execute(session, target, 'fs.store', 1, {
        download_url: '/api/transfers/st/download', download_token: 't', instance_id: 'i', dest_path: 'stored.bin',
        name: 'stored.bin',
      });
      conn.send({ type: 'blob.fetch', fetch_id: 'f1', blob_id: 'b1', dest_path: 'blob.bin', name: 'blob.bin',
        workdir: target });
      conn.send({ type: 'transfer.sync', sync_id: 's1', role: 'dest', local_path: 'synced', exclude: [],
        delete_extraneous: false, manifest_url: '/api/transfers/s1/manifest', manifest_token: 'mt',
        bundle_url: '/api/transfers/s1/bundle', bundle_token: 'bt', instance_id: 'i', workdir: target });
      let copy = null;
      if (!mount.unavailable) {
        const source = path.join(tempDir(t, 'zorv-e2e-stop-src-'), 'big.bin');
        writeFileSync(source, Buffer.alloc(5 * PIECE, 1));
        copy = await execute(session, target, 'fs.copy', 2, { source, destination: 'copied.bin' });
        await mount.held();
      }
      const filling = () => openFilesIn(tb.pid, target).filter((f) => f.size > 0).length;
      for (const until = Date.now() + 20_000; filling() < (copy ? 4 : 3);) {
        assert.ok(Date.now() < until, `the downloads never got under way\n${tb.stderrTail()}`);
        await sleep(20);
      }

      // Named from the start where the file system has no unnamed files,
      // each is still its owner's alone while it fills.
      for (const name of readdirSync(backing)) {
        const st = statSync(path.join(backing, name));
        if (!st.isFile()) continue;
        const mode = st.mode & 0o777;
        assert.equal(mode & 0o077, 0, `${name} is open to others while it fills (mode ${mode.toString(8)})`);
      }

      const stopped = Date.now();
      w.stop(tb);
      if (copy) {
        // A program that never cancels fails below, on what it left.
        await tb.waitForLog(/Cancelling in-flight operations count=\d+$/, DRAIN_MS + LOAD_ROOM_MS).catch(() => {});
        mount.releaseWrite();
      }
      const exit = await tb.waitExit(DRAIN_MS + 25_000);
      assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
      assert.deepEqual(readdirSync(backing), [], tb.stderr);
      // Each ended on the cancel, not at the drain's bound.
      assert.ok(!tb.stderr.includes('Operation drain timed out'), tb.stderr);
      assert.ok(Date.now() - stopped >= DRAIN_MS - 3000, 'cancelled before the drain gave up waiting');

      const cancelled = (op) => ({ code: 'cancelled', message: `${op} was cancelled while it was running` });
      assert.deepEqual(JSON.parse((await store.post()).body).error,
        { ...cancelled('fs.store'), message: `${cancelled('fs.store').message}; nothing was stored` });
      if (copy) assert.deepEqual(JSON.parse((await copy.post()).body).error, cancelled('fs.copy'));
    });
  }
});
