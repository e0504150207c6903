// A proc.bash run whose start waits on a file system that stalls (a workdir
// that takes seconds to enter, a PATH entry whose look-up hangs) holds only
// that run: the host's other runs are served, its cancel answers at once,
// and neither a cancel nor the host's exit lets the command run once the
// file system answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { childrenOf, gone, passthroughMount } from '../../../apps/toolbox/tests/e2e/stalled_mount.mjs';
import { LOAD_ROOM_MS, runChild, tempDir } from './helpers.mjs';

// The other run and the cancel are due at once: each gets LOAD_ROOM_MS. The
// stall lasts that and as much again for the test to see the start stall
// and tell the host to go on, and two seconds more: an answer the stall
// held cannot pass for one on time.
const STALL_S = Math.ceil((2 * LOAD_ROOM_MS + 2000) / 1000);

const stalls = [
  { name: 'a workdir that takes seconds to enter', kind: 'access', mount: { stall: { access: STALL_S } } },
  {
    name: 'a PATH entry whose look-up stalls',
    kind: 'lookup',
    mount: { stall: { lookup: STALL_S }, stallName: 'bash' },
  },
];

// Child code: starts the command, waits for the test's word that its start
// is stalled (the file `go`), then does `then`.
const startStalled = (workdir, marker, go, then) => `
  const inv = new addon.Invocation();
  const ran = runOp(inv, { operation: 'proc.bash', version: 1, workdir: ${JSON.stringify(workdir)},
                           input: { command: ${JSON.stringify(`echo ran > ${marker}`)} } });
  const fs = await import('node:fs');
  fs.writeFileSync(${JSON.stringify(go + '.pid')}, String(process.pid));
  while (!fs.existsSync(${JSON.stringify(go)})) await new Promise((r) => setTimeout(r, 20));
  ${then}
`;

async function setUp(t, s) {
  const backing = tempDir(t);
  const mount = await passthroughMount(t, backing, s.mount);
  if (!mount) return null;
  const plain = tempDir(t);
  fs.writeFileSync(path.join(plain, 'f.txt'), 'plain');
  const workdir = s.kind === 'access' ? path.join(mount.dir, 'w') : plain;
  if (s.kind === 'access') fs.mkdirSync(workdir);
  const env = s.kind === 'lookup' ? { PATH: `${mount.dir}:${process.env.PATH}` } : {};
  return { mount, plain, workdir, env, marker: path.join(plain, 'marker'), go: path.join(plain, 'go') };
}

// Starts the child, tells it to go on once the start has stalled, and waits
// for its end and for the stalled call to be answered.
async function run(set, s, body) {
  const child = runChild(body, { env: set.env, timeoutMs: 60_000 });
  await set.mount.stalled(s.kind);
  while (!fs.existsSync(`${set.go}.pid`)) await new Promise((resolve) => setTimeout(resolve, 20));
  // The host writes its pid before it waits for the word to go on.
  const starts = childrenOf(Number(fs.readFileSync(`${set.go}.pid`, 'utf8')));
  fs.writeFileSync(set.go, '');
  const r = await child;
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stderr);
  await set.mount.answered(s.kind, STALL_S * 1000 + 30_000);
  // What the start had made, gone: it ran the command or was killed.
  await gone(starts);
  assert.equal(fs.existsSync(set.marker), false, 'the command ran');
  return r;
}

describe('a proc.bash run whose start stalls', { concurrency: true }, () => {
  for (const s of stalls) {
    test(`${s.name}: other runs served, the cancel answered at once`, async (t) => {
      const set = await setUp(t, s);
      if (!set) return;
      const { reported: v } = await run(set, s, startStalled(set.workdir, set.marker, set.go, `
        const asked = Date.now();
        const stat = await runOp(new addon.Invocation(),
          { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(set.plain)}, input: { path: 'f.txt' } });
        const statMs = Date.now() - asked;
        const cancelled = Date.now();
        inv.cancel();
        const end = await ran;
        report({ stat: stat.result.file_type, statMs, variant: end.result?.variant ?? end.error?.code,
                 cancelMs: Date.now() - cancelled });
      `));
      assert.equal(v.stat, 'file');
      assert.equal(v.variant, 'cancelled');
      // Both before the start's stall could have ended.
      assert.ok(v.statMs <= LOAD_ROOM_MS, `fs.stat took ${v.statMs} ms (${LOAD_ROOM_MS} ms of room)`);
      assert.ok(v.cancelMs <= LOAD_ROOM_MS, `the cancel took ${v.cancelMs} ms (${LOAD_ROOM_MS} ms of room)`);
    });

    test(`${s.name}: the host's exit leaves nothing to run`, async (t) => {
      const set = await setUp(t, s);
      if (!set) return;
      await run(set, s, startStalled(set.workdir, set.marker, set.go, 'process.exit(0);'));
    });
  }
});
