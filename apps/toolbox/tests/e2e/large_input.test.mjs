// A large gateway message is decoded without holding up the rest of the
// program, in memory proportional to its size, whichever member holds its
// bulk: the operation's input, a member nothing reads, or one inside a
// member that is read.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';

import { LOAD_ROOM_MS, registered, tempDir } from './harness.mjs';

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
