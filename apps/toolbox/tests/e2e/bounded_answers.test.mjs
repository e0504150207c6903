// Answers from the gateway's origin that never end or run to tens of MiB,
// with success and error statuses, on each path that reads an answer's
// body: the result post, the blob download and the transfer legs. The
// program reads no more than the head it quotes, drops the rest, ends each
// operation long before its time limit, and its peak resident memory stays
// near its idle figure.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, registered, tempDir } from './harness.mjs';

const MiB = 1 << 20;
// Far below the 30 s a result post may take, and the 300 s of a leg.
const PROMPT_MS = 20_000;
// What the program may grow by, all the floods together: a few MiB.
const GROWTH_ROOM = 16 * MiB;

// The program's peak resident memory so far, in bytes.
function peakRss(pid) {
  const m = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// Answers with `status` and a body of `length` bytes (declared), or one that
// never ends when `length` is null, written as fast as the program takes
// it. Resolves once the connection is gone.
function flood(res, status, length = null) {
  const headers = { 'Content-Type': 'text/plain' };
  if (length !== null) headers['Content-Length'] = String(length);
  res.on('error', () => {});
  res.writeHead(status, headers);
  const piece = Buffer.alloc(64 * 1024, 'z');
  let sent = 0;
  const more = () => {
    while (!res.destroyed) {
      if (length !== null && sent >= length) {
        res.end();
        return;
      }
      const n = length === null ? piece.length : Math.min(piece.length, length - sent);
      sent += n;
      if (!res.write(piece.subarray(0, n))) {
        res.once('drain', more);
        return;
      }
    }
  };
  more();
  return new Promise((resolve) => res.on('close', resolve));
}

// The request's whole body, then `answer(body)`.
function afterBody(req, answer) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => answer(Buffer.concat(chunks).toString('utf8')));
}

const QUOTED = 'z'.repeat(4096);

describe('bounded answers', { concurrency: true }, () => {
  test('answers to result posts: endless or huge, accepted or refused', async (t) => {
    const { gw, tb, conn } = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bounded-');
    const idle = peakRss(tb.pid);
    const cases = [
      { id: 'ok-endless', answer: (res) => flood(res, 200) },
      { id: 'refused-endless', answer: (res) => flood(res, 400), quoted: `${QUOTED}… [cut: more than 4096 bytes]` },
      { id: 'refused-huge', answer: (res) => flood(res, 422, 20 * MiB), quoted: `${QUOTED}… [cut: 20971520 bytes in all]` },
    ];
    for (const c of cases) {
      const posts = [];
      let dropped;
      const delivered = new Promise((resolve) => {
        gw.serveRaw(`/api/toolbox/operations/${c.id}/result`, (req, res) => afterBody(req, (body) => {
          posts.push(body);
          if (posts.length === 1) {
            dropped = c.answer(res);
            if (!c.quoted) resolve();
            return;
          }
          res.writeHead(200).end();
          resolve();
        }));
      });
      const started = Date.now();
      conn.send({
        type: 'operation.execute', invocation_id: c.id, operation: 'fs.stat', version: 1,
        input: { path: '.' }, context: { workdir: dir },
      });
      await delivered;
      await dropped;
      assert.ok(Date.now() - started < PROMPT_MS, `${c.id} took ${Date.now() - started} ms`);
      if (!c.quoted) {
        assert.equal(posts.length, 1, c.id);
        continue;
      }
      // The stand-in quotes the head of the refusal, and says how much there was.
      const standIn = JSON.parse(posts[1]);
      assert.equal(standIn.error.code, 'result_undeliverable', c.id);
      assert.ok(standIn.error.message.endsWith(`: ${c.quoted}`), c.id);
      assert.ok(posts[1].length < 16 * 1024, `${c.id}: a stand-in of ${posts[1].length} bytes`);
      const line = await tb.waitForLog(new RegExp(`refused by the gateway invocation_id=${c.id}:`));
      assert.ok(line.endsWith(c.quoted), c.id);
    }
    const growth = peakRss(tb.pid) - idle;
    assert.ok(growth < GROWTH_ROOM, `peak resident memory grew by ${growth} bytes`);
  });

  test('error answers to blob downloads and transfer legs', async (t) => {
    const session = await registered(t);
    const { gw, tb, conn } = session;
    const dir = tempDir(t, 'zorv-e2e-bounded-');
    writeFileSync(path.join(dir, 'a.txt'), 'alpha');
    const idle = peakRss(tb.pid);
    const drops = [];
    const floodWith = (status, length) => (req, res) => drops.push(flood(res, status, length));
    gw.serveRaw('/api/blobs/endless', floodWith(404, null));
    gw.serveRaw('/api/blobs/huge', floodWith(500, 30 * MiB));
    // A destination whose bundle download is refused without end.
    gw.serveRaw('/api/transfers/d/manifest', (req, res) => afterBody(req, () => res.writeHead(200).end()));
    gw.serveRaw('/api/transfers/d/bundle', floodWith(502, null));
    // A source whose bundle upload is refused at length.
    gw.serve('/api/transfers/s/manifest', () => ({ body: '' }));
    gw.serveRaw('/api/transfers/s/bundle', floodWith(413, 30 * MiB));

    const blob = async (id) => {
      conn.send({ type: 'blob.fetch', fetch_id: id, blob_id: id, dest_path: '.', name: 'n.bin', workdir: dir });
      return (await conn.frames.find((f) => f.msg?.fetch_id === id, undefined, 'blob report')).raw;
    };
    const sync = async (n, role) => {
      const run = await execute(session, dir, 'transfer.sync', 1, {
        sync_id: `sync-${n}`, role, local_path: role === 'dest' ? 'copy' : 'a.txt',
        manifest_url: `/api/transfers/${n}/manifest`, manifest_token: 'mt',
        bundle_url: `/api/transfers/${n}/bundle`, bundle_token: 'bt', instance_id: 'gw-7',
      });
      return JSON.parse((await run.post()).body).error;
    };

    const cases = [
      {
        what: 'an endless blob refusal', run: () => blob('endless'),
        expected: '{"type":"blob.fetch.failed","fetch_id":"endless","error":"Download failed with status 404 Not Found: '
          + `${QUOTED}… [cut: more than 4096 bytes]"}`,
      },
      {
        what: 'a huge blob refusal', run: () => blob('huge'),
        expected: '{"type":"blob.fetch.failed","fetch_id":"huge","error":"Download failed with status 500 Internal '
          + `Server Error: ${QUOTED}… [cut: 31457280 bytes in all]"}`,
      },
      {
        what: 'an endless bundle download refusal', run: () => sync('d', 'dest'),
        expected: { code: 'download_error', message: `Download failed with status 502 Bad Gateway: ${QUOTED}… [cut: more than 4096 bytes]` },
      },
      {
        what: 'a huge bundle upload refusal', run: () => sync('s', 'source'),
        expected: { code: 'upload_error', message: `Upload failed with status 413 Payload Too Large: ${QUOTED}… [cut: 31457280 bytes in all]` },
      },
    ];
    for (const c of cases) {
      const started = Date.now();
      assert.deepEqual(await c.run(), c.expected, c.what);
      assert.ok(Date.now() - started < PROMPT_MS, `${c.what} took ${Date.now() - started} ms`);
    }
    // Every flood ends with its connection dropped by the program.
    await Promise.all(drops);
    const growth = peakRss(tb.pid) - idle;
    assert.ok(growth < GROWTH_ROOM, `peak resident memory grew by ${growth} bytes`);
  });
});
