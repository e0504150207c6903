// A large gateway message is decoded without holding up the rest of the
// program, in memory proportional to its size, whichever member holds its
// bulk: the operation's input, a member nothing reads, or one inside a
// member that is read; and a stop does not wait for such messages. A
// control line that never ends is not held at all.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';

import { LOAD_ROOM_MS, expectEvent, now, registered, tempDir } from './harness.mjs';

// The peak resident size of `pid` in bytes since the last reset.
function peakRss(pid) {
  const kib = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
  return Number(kib) * 1024;
}

// 8 million items in 16 MB: the most items a message of that size holds.
const items = 8 * 1024 * 1024;
const bulk = `[${'0,'.repeat(items - 1)}0]`;

// Each message answers the same way: its input, bulky or not, is not an
// fs.read input.
const cases = [
  { name: 'the input', message: (dir) => execute({ input: bulk, workdir: dir }) },
  { name: 'an unknown member', message: (dir) => execute({ input: '[0]', extra: `"junk":${bulk},`, workdir: dir }) },
  {
    name: 'a member inside the context',
    message: (dir) => execute({ input: '[0]', workdir: dir, inContext: `,"x":${bulk}` }),
  },
];

function execute({ input, workdir, extra = '', inContext = '' }) {
  return (
    `{"type":"operation.execute","invocation_id":"big","operation":"fs.read","version":4,${extra}` +
    `"input":${input},"context":{"workdir":${JSON.stringify(workdir)}${inContext}}}`
  );
}

for (const { name, message: make } of cases) {
  test(`a 16 MB message whose bulk is ${name} neither holds a ping for seconds nor takes many times its size`,
    async (t) => {
      const { gw, tb, conn } = await registered(t);
      const dir = tempDir(t, 'zorv-e2e-large-');
      const message = make(dir);
      // From here on the peak counts this message's handling alone.
      writeFileSync(`/proc/${tb.pid}/clear_refs`, '5');
      const base = peakRss(tb.pid);
      const posts = gw.posts.reader();
      conn.sendRaw(message);
      const pinged = conn.send({ type: 'ping' });
      const pong = await conn.waitFor('pong');
      const waited = pong.at - pinged;
      assert.ok(waited <= 2000 + LOAD_ROOM_MS, `the pong came ${Math.round(waited)} ms after the ping`);

      const post = await posts.find((p) => p.id === 'big');
      assert.deepEqual(post.json, {
        error: { code: 'invalid_input', message: 'invalid fs.read input: invalid type: integer `0`, expected a string' },
      });
      const growth = peakRss(tb.pid) - base;
      assert.ok(growth <= 16 * message.length,
        `handling the message took ${Math.round(growth / 2 ** 20)} MiB more at its peak, for ${message.length >> 20} MiB`);
    });
}

test('a stop does not wait for the large messages received before it', async (t) => {
  const { tb, conn } = await registered(t);
  const dir = tempDir(t, 'zorv-e2e-large-');
  // Each takes a while to decode: an input of 2 million small objects.
  const input = `[${'{"a":0},'.repeat(2 * 1024 * 1024 - 1)}{"a":0}]`;
  const count = 6;
  for (let i = 0; i < count; i++) {
    conn.sendRaw(
      `{"type":"operation.execute","invocation_id":"big${i}","operation":"fs.read","version":4,` +
        `"input":${input},"context":{"workdir":${JSON.stringify(dir)}}}`,
    );
  }
  await tb.waitForLog(/Dispatching operation .*invocation_id=big0\b/, 120_000);
  const stopped = now();
  tb.kill('SIGTERM');
  const exit = await tb.waitExit(120_000);
  assert.equal(exit.code, 0);
  const dispatched = tb.logs().filter((r) => /^Dispatching operation .*invocation_id=big/.test(r.message)).length;
  // Those still waiting at the stop are dropped with the session, as those
  // still unread always were.
  assert.ok(dispatched < count, `${dispatched} of ${count} dispatched`);
  const took = exit.at - stopped;
  assert.ok(took <= 2000 + LOAD_ROOM_MS, `exited ${Math.round(took)} ms after SIGTERM`);
});

test('a control line that goes on without a line feed is dropped, not held, and the next line is obeyed', async (t) => {
  const { tb } = await registered(t);
  writeFileSync(`/proc/${tb.pid}/clear_refs`, '5');
  const base = peakRss(tb.pid);
  const chunk = ' '.repeat(1 << 20);
  for (let i = 0; i < 64; i++) {
    if (!tb.child.stdin.write(chunk)) await new Promise((resolve) => tb.child.stdin.once('drain', resolve));
  }
  tb.send('');
  tb.kick('manual');
  await tb.waitForLog(/Failed to parse control command error=line longer than 1048576 bytes/);
  await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
  const growth = peakRss(tb.pid) - base;
  assert.ok(growth <= 16 * 2 ** 20, `64 MiB of one line took ${Math.round(growth / 2 ** 20)} MiB more at the peak`);
  assert.equal(tb.logs().filter((r) => r.message.startsWith('Failed to parse control command')).length, 1, tb.stderr);
});
