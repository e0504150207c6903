// A file call that never returns ties up one thread of the blocking pool and
// nothing else: the program goes on answering and serving, and shuts down
// within its drain bound without waiting for that thread.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { execute, registered, tempDir } from './harness.mjs';
import { stalledMount, stuckInMount } from './stalled_mount.mjs';

// Writes a file on a mount whose server never answers: once the call has
// begun, the pool thread that runs the fs.write waits in the
// kernel until `release()`, which fails it. Resolves with the run and
// `release` (null when the test was skipped: no mount here).
async function stuckWrite(t, session) {
  const mount = await stalledMount(t);
  if (!mount) return null;
  const dir = tempDir(t, 'zorv-e2e-stuck-');
  const run = await execute(session, dir, 'fs.write', 1,
    { path: path.join(mount.dir, 'x'), content: 'x', overwrite_unread: true }, 'inv-stuck');
  await stuckInMount(session.tb.pid);
  return { run, release: mount.release };
}

describe('a pool thread stuck in a file call', { concurrency: true }, () => {
  test('pings are answered and other operations served meanwhile', async (t) => {
    const session = await registered(t);
    const { gw, conn } = session;
    const stuck = await stuckWrite(t, session);
    if (!stuck) return;

    const frames = conn.frames.reader();
    conn.send({ type: 'ping' });
    await frames.find((f) => f.msg?.type === 'pong', 5000, 'pong');
    conn.ping('still there?');
    assert.equal(await conn.pongs.next(5000), 'still there?');

    // A blocking operation and one that runs on the runtime's own thread.
    const dir = tempDir(t, 'zorv-e2e-served-');
    writeFileSync(path.join(dir, 'f.txt'), 'hello\n');
    gw.serve('/api/transfers/b/upload', () => ({ status: 204 }));
    const stat = await execute(session, dir, 'fs.stat', 4, { path: 'f.txt' });
    const fetch = await execute(session, dir, 'fs.fetch', 1, {
      path: 'f.txt', encoding: { kind: 'identity' }, upload_url: '/api/transfers/b/upload', upload_token: 'u',
      instance_id: 'i',
    });
    assert.equal(JSON.parse((await stat.post()).body).result.variant, 'stat');
    assert.equal(JSON.parse((await fetch.post()).body).result.outcome, 'ok');
    assert.equal(gw.posts.all.some((p) => p.id === stuck.run.id), false, 'the stuck write has a result already');

    // The write fails once the mount's server goes, and its late outcome is
    // still delivered.
    await stuck.release();
    const late = JSON.parse((await stuck.run.post()).body);
    assert.equal(late.error.code, 'io_error');
    assert.match(late.error.message, /^Failed to write .*\/x: Transport endpoint is not connected \(os error 107\)/);
  });

  const ways = [
    { name: 'SIGTERM', stop: (tb) => tb.kill('SIGTERM') },
    { name: 'end of stdin', stop: (tb) => tb.closeStdin() },
  ];
  for (const w of ways) {
    test(`${w.name}: exit 0 once the 15 s drain gives up on it`, async (t) => {
      const session = await registered(t);
      const { tb } = session;
      if (!(await stuckWrite(t, session))) return;
      const stopped = Date.now();
      w.stop(tb);
      const exit = await tb.waitExit(40_000);
      const took = exit.at - stopped;
      assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
      // The drain waits its whole bound for the write, which never ends, and
      // then nothing else holds the exit.
      assert.ok(took >= 14_900 && took < 25_000, `exited ${took} ms after the stop`);
      assert.match(tb.stderr, /Draining in-flight operations count=1 timeout=15s/);
      assert.match(tb.stderr, /Operation drain timed out; abandoning 1 in-flight task\(s\)/);
      assert.equal(tb.logs().at(-1).message, 'Exiting supervised loop');
    });
  }
});

// Swaps `target` between a regular file and a FIFO as fast as renames go,
// until terminated; says so after the first round.
const swapper = `
  const { linkSync, renameSync, rmSync } = require('node:fs');
  const { parentPort, workerData: w } = require('node:worker_threads');
  for (let round = 0; ; ++round) {
    for (const from of [w.file, w.fifo]) {
      rmSync(w.tmp, { force: true });
      linkSync(from, w.tmp);
      renameSync(w.tmp, w.target);
    }
    if (round === 0) parentPort.postMessage('swapping');
  }
`;

test('fs.fetch of a path that flips between a file and a FIFO never hangs', async (t) => {
  const session = await registered(t);
  session.gw.serve('/api/transfers/flip/upload', () => ({ status: 204 }));
  const dir = tempDir(t, 'zorv-e2e-flip-');
  const keep = path.join(dir, 'keep');
  mkdirSync(keep);
  const file = path.join(keep, 'file');
  const fifo = path.join(keep, 'fifo');
  writeFileSync(file, 'hello\n');
  execFileSync('mkfifo', [fifo]);
  const target = path.join(dir, 'f');
  linkSync(file, target);
  const worker = new Worker(swapper, { eval: true, workerData: { file, fifo, tmp: path.join(dir, 'tmp'), target } });
  try {
    await once(worker, 'message');
    await flipped(session, dir);
  } finally {
    // Before the directory goes.
    await worker.terminate();
  }
});

// Fetches until both sides of the flip have been met (at least 40 times):
// each ends, with the file's bytes or as not_a_file.
async function flipped(session, dir) {
  const seen = new Set();
  const legs = session.gw.legs.reader();
  for (let i = 0; i < 40 || seen.size < 2; ++i) {
    assert.ok(i < 400, `only ${[...seen]} in ${i} fetches`);
    const run = await execute(session, dir, 'fs.fetch', 1, {
      path: 'f', encoding: { kind: 'identity' }, upload_url: '/api/transfers/flip/upload', upload_token: 'u',
      instance_id: 'i',
    });
    const { result } = JSON.parse((await run.post()).body);
    const leg = await legs.next(5000);
    seen.add(result.outcome);
    if (result.outcome === 'ok') {
      assert.equal(leg.body.toString(), 'hello\n');
    } else {
      assert.equal(result.outcome, 'not_a_file');
      assert.equal(leg.body.length, 0);
    }
  }
}
