// A parent that stops reading the program's standard output or standard
// error holds nothing up: requests are answered, time limits and signals
// are acted on, events wait in order for the parent to read again, and log
// records beyond a bound are dropped and counted.

import assert from 'node:assert/strict';
import { readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, LOG_LINE, WAIT_MS, execute, gateway, now, sleep, spawnToolbox, tempDir } from './harness.mjs';

// How long the exit waits for a parent to take the last lines.
const EXIT_FLUSH_MS = 2000;
// More than a pipe holds unread, in one record.
const BIG = 'x'.repeat(1 << 20);

// A registered session of a program whose `stream` ('stdout' or 'stderr')
// nobody reads, and which has already written more there than the pipe
// holds: standard output the state.disconnected of a first session that
// the gateway ended with a long error, standard error the error records of
// messages with long texts (`errors` of them, codes E1, E2, ...).
async function stalled(t, stream, { errors = 3 } = {}) {
  const gw = await gateway(t);
  if (stream === 'stdout') gw.script((conn) => conn.send({ type: 'error', code: 'BUSY', message: BIG }));
  const tb = spawnToolbox(t, { unread: stream });
  tb.config(gw.url, 'tok');
  if (stream === 'stdout') {
    // The event of the first session's end is more than the pipe takes: the
    // program goes on to its next attempt all the same.
    await gw.nextConnection();
  }
  const conn = await gw.nextConnection();
  await conn.waitFor('tools.register');
  if (stream === 'stderr') {
    for (let i = 1; i <= errors; i++) conn.send({ type: 'error', code: `E${i}`, message: BIG.slice(0, 100_000) });
  }
  return { gw, tb, conn };
}

// A program whose `stream` nobody reads: requests are answered, a time
// limit is applied on time, and SIGTERM ends the program.
async function servesAndEnds(t, stream) {
  const session = await stalled(t, stream);
  const dir = tempDir(t, 'zorv-e2e-streams-');
  writeFileSync(path.join(dir, 'f.txt'), 'hello\n');
  const read = await execute(session, dir, 'fs.read', 4, { path: 'f.txt' });
  const readPost = await read.post();
  assert.equal(readPost.status, 200);
  assert.ok(readPost.json.result, readPost.body);

  const sent = now();
  const bash = await execute(session, dir, 'proc.bash', 2, { command: 'sleep 6', timeout_secs: 2 });
  const post = await bash.post();
  const took = now() - sent;
  assert.equal(post.json.result.variant, 'timed_out', post.body);
  assert.ok(took >= 2000 && took <= 2000 + LOAD_ROOM_MS, `the time limit fired after ${Math.round(took)} ms`);

  const killed = now();
  session.tb.kill('SIGTERM');
  const exit = await session.tb.waitExit();
  assert.equal(exit.code, 0);
  const tookToExit = exit.at - killed;
  assert.ok(tookToExit <= EXIT_FLUSH_MS + LOAD_ROOM_MS, `exited ${Math.round(tookToExit)} ms after SIGTERM`);
}

describe('standard output into a pipe nobody reads', () => {
  test('requests are answered, a time limit fires on time, SIGTERM ends the program', (t) =>
    servesAndEnds(t, 'stdout'));

  test('the events wait, whole and in order, until the parent reads again', async (t) => {
    const { tb } = await stalled(t, 'stdout');
    tb.resume();
    const types = [];
    for (;;) {
      const ev = await tb.nextEvent();
      types.push(ev.type);
      if (ev.type === 'state.disconnected') {
        assert.equal(ev.reason, `Error: BUSY: ${BIG}`);
      }
      if (ev.type === 'state.registered') break;
    }
    assert.deepEqual(types, ['hello', 'state.connecting', 'state.disconnected', 'state.connecting', 'state.registered']);
  });
});

describe('standard error into a pipe nobody reads', () => {
  test('requests are answered, a time limit fires on time, SIGTERM ends the program', (t) =>
    servesAndEnds(t, 'stderr'));

  test('records beyond the bound are dropped, and their count stands where they are missing', async (t) => {
    // 30 records of 100 kB: far more than the pipe and the bound hold.
    const errors = 30;
    const { tb, conn } = await stalled(t, 'stderr', { errors });
    // The session has logged every error record once it answers this.
    conn.send({ type: 'ping' });
    await conn.waitFor('pong');
    tb.resume();
    const notice = await tb.waitForLog(/Log records dropped while standard error was not read count=\d+$/);
    const dropped = Number(/count=(\d+)$/.exec(notice)[1]);
    // Whole records, in order, up to the gap.
    const before = tb.stderr.slice(0, tb.stderr.indexOf(notice)).split('\n').filter((l) => l !== '');
    const codes = before.map((l) => /Error from gateway code=(E\d+) /.exec(l)?.[1]).filter(Boolean);
    for (const l of before) assert.match(l, LOG_LINE);
    assert.deepEqual(codes, codes.map((_, i) => `E${i + 1}`));
    assert.ok(codes.length < errors, `${codes.length} of ${errors} error records kept`);
    assert.ok(dropped >= errors - codes.length, `dropped=${dropped} with ${codes.length} of ${errors} kept`);
    // Logging goes on behind the count.
    conn.send({ type: 'error', code: 'AFTER', message: 'm' });
    await tb.waitForLog(/Error from gateway code=AFTER message=m$/);
  });
});

// The parent closed standard descriptors before starting the program (a
// shell's `<&-`, `>&-`): those numbers are the null device's in the
// program, never the first descriptors it opens itself.
describe('standard descriptors left closed', () => {
  test('a closed standard input is an input at its end: the program exits', async (t) => {
    const tb = spawnToolbox(t, { wrapper: ['bash', '-c', 'exec "$0" "$@" <&-'] });
    const exit = await tb.waitExit();
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, tb.stderrTail());
    assert.ok(tb.logs().some((r) => r.message === 'Control channel closed (stdin EOF) \u2014 parent exited'), tb.stderr);
  });

  test('a closed standard output and error are the null device', async (t) => {
    const tb = spawnToolbox(t, { wrapper: ['bash', '-c', 'exec "$0" "$@" >&- 2>&-'] });
    // Once the runtime has its descriptors, the program has set up its own.
    const until = now() + WAIT_MS;
    const fdsOf = () => {
      try {
        return [1, 2, 3].map((fd) => readlinkSync(`/proc/${tb.pid}/fd/${fd}`));
      } catch {
        return null;
      }
    };
    let fds;
    while (!(fds = fdsOf()) || !fds[2].startsWith('anon_inode:')) {
      assert.ok(now() < until, `descriptors of the program: ${fds}`);
      await sleep(20);
    }
    assert.deepEqual(fds.slice(0, 2), ['/dev/null', '/dev/null']);
  });
});
