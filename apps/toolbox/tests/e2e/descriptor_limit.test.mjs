// Running out of descriptors with work in flight: every invocation is still
// answered, once, and what ran short is named in the answers and the log, so
// that an operator can act on it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { WAIT_MS, registered, tempDir } from './harness.mjs';

const NAMED = 'Too many open files (os error 24)';

// Sets the program's limit on open descriptors (soft limit only).
const limitDescriptors = (pid, n) => execFileSync('prlimit', [`--pid=${pid}`, `--nofile=${n}:`]);

test('no descriptor left: every id answered once when they free up, the shortage named', async (t) => {
  const { gw, conn, tb } = await registered(t);
  const dir = tempDir(t, 'zorv-e2e-nofile-');
  writeFileSync(path.join(dir, 'f.txt'), 'hello\n');

  // A limit at the lowest free descriptor leaves the session as it is and
  // no room for anything new: not for the work, and not for the first
  // result post, which is when the program makes its HTTP client.
  const open = new Set(readdirSync(`/proc/${tb.pid}/fd`).map(Number));
  let lowestFree = 0;
  while (open.has(lowestFree)) lowestFree += 1;
  limitDescriptors(tb.pid, lowestFree);

  const ids = [];
  const send = (operation, version, input) => {
    const id = `nofile-${ids.length}`;
    ids.push(id);
    conn.send({ type: 'operation.execute', invocation_id: id, operation, version, input, context: { workdir: dir } });
  };
  for (let i = 0; i < 10; i++) send('proc.bash', 1, { command: 'echo ok' });
  for (let i = 0; i < 5; i++) send('fs.read', 4, { path: 'f.txt' });

  // The posts that cannot be made are retried, and the log says why; once
  // descriptors are free again every answer goes out. The limit is raised
  // only after every invocation has run and failed its first post: one
  // still queued then would find descriptors free.
  const lines = tb.logLines.reader();
  const firstFailures = new Set();
  while (firstFailures.size < ids.length) {
    const failed = await lines.find((l) => /Operation result delivery attempt 1 failed invocation_id=nofile-/.test(l),
      WAIT_MS, 'first failed post of every invocation');
    assert.ok(failed.includes(NAMED), failed);
    firstFailures.add(/invocation_id=(nofile-\d+)/.exec(failed)[1]);
  }
  limitDescriptors(tb.pid, 1024);

  const posts = gw.posts.reader();
  const answered = new Map();
  while (answered.size < ids.length) {
    const post = await posts.next(WAIT_MS);
    assert.ok(!answered.has(post.id), `${post.id} answered twice`);
    answered.set(post.id, post.json);
  }
  assert.deepEqual([...answered.keys()].sort(), [...ids].sort());
  for (const [id, body] of answered) {
    assert.ok(body.error?.message.includes(NAMED), `${id}: ${JSON.stringify(body)}`);
  }
  assert.deepEqual(tb.logs().filter((r) => r.level === 'ERROR'), []);
  assert.deepEqual(await posts.quiet(500), []);
});
