// The request path through the real program: operation.execute over a
// loopback WebSocket, the result posted back by HTTP, against the fake
// gateway of the end-to-end tests.
//
//   node bench/request_bench.mjs [path/to/zorv-toolbox]
//
// (a) small fs.read round trips at concurrency 1 and 16: rate, p50/p99, and
//     the program's own CPU time per operation (from /proc); at concurrency
//     1 also the thread wake-ups (voluntary context switches of all the
//     program's threads) and, when strace is there, the system calls per
//     round trip, next to the same figures for a bare `ping` answered by
//     the session with a `pong`;
// (b) 8 MiB fs.read windows from a 1 GiB text file, forward from the middle
//     and as a tail, next to dd and tail -c reading the same bytes.

import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { cpuSeconds, drainFrames, registeredToolbox } from './bench_session.mjs';

if (process.argv[2]) process.env.ZORV_TOOLBOX_BIN = path.resolve(process.argv[2]);

const MiB = 1024 * 1024;
const work = mkdtempSync(path.join(os.tmpdir(), 'zorv-request-bench-'));
const { gw, tb, conn, close } = await registeredToolbox();
// Voluntary context switches summed over the program's threads: each is a
// thread that went to sleep and was woken up again.
function wakeUps(pid) {
  let sum = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const m = /voluntary_ctxt_switches:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch {
      // the thread ended meanwhile
    }
  }
  return sum;
}

// The system calls of the program's threads while `fn` runs (strace -c -f),
// or null without strace. The counts include strace's own slowing down of
// the program only in time, not in number.
async function syscallsDuring(pid, fn) {
  let strace;
  try {
    execFileSync('strace', ['-V'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  strace = spawn('strace', ['-c', '-f', '-p', String(pid)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  strace.stderr.on('data', (d) => {
    err += d.toString();
  });
  // strace reports each attached thread; the first one means it is in.
  const deadline = Date.now() + 10_000;
  while (!/attached/.test(err)) {
    if (Date.now() > deadline || strace.exitCode !== null) return null;
    await new Promise((r) => setTimeout(r, 20));
  }
  await new Promise((r) => setTimeout(r, 200));
  await fn();
  const ended = new Promise((r) => strace.on('close', r));
  strace.kill('SIGINT');
  await ended;
  const total = /\n\s*100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total/.exec(err);
  const futex = /\s(\d+)(?:\s+\d+)?\s+futex\n/.exec(err);
  return total ? { total: Number(total[1]), futex: futex ? Number(futex[1]) : 0 } : null;
}

try {
  // Results arrive as posts; route them to whoever waits for that id.
  const waiting = new Map();
  (async () => {
    for (;;) {
      let post;
      try {
        post = await gw.posts.next(600_000);
      } catch {
        return;
      }
      const w = waiting.get(post.id);
      if (w) {
        waiting.delete(post.id);
        w(post);
      }
    }
  })();
  // operation.ack / operation.started frames are not needed here.
  drainFrames(conn);

  let seq = 0;
  function run(operation, version, input) {
    const id = `b-${++seq}`;
    const done = new Promise((resolve) => waiting.set(id, resolve));
    conn.send({ type: 'operation.execute', invocation_id: id, operation, version, input, context: { workdir: work } });
    return done;
  }

  // ---------------------------------------------------------------- (a)
  writeFileSync(path.join(work, 'small.txt'), 'x'.repeat(63).concat('\n').repeat(64));
  const warm = await run('fs.read', 4, { path: 'small.txt' });
  if (warm.json?.result?.variant !== 'text') throw new Error(`fs.read failed: ${warm.body.slice(0, 300)}`);

  for (const concurrency of [1, 16]) {
    const total = 4000;
    const latencies = [];
    const cpu0 = cpuSeconds(tb.pid);
    const t0 = process.hrtime.bigint();
    let next = 0;
    async function worker() {
      while (next < total) {
        next += 1;
        const s = process.hrtime.bigint();
        const post = await run('fs.read', 4, { path: 'small.txt' });
        latencies.push(Number(process.hrtime.bigint() - s) / 1e3);
        if (post.json?.result?.variant !== 'text') throw new Error('unexpected result');
      }
    }
    await Promise.all(Array.from({ length: concurrency }, worker));
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = cpuSeconds(tb.pid) - cpu0;
    latencies.sort((a, b) => a - b);
    const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((latencies.length * p) / 100))];
    console.log(
      `fs.read 4 KiB, concurrency ${concurrency}: ${(total / secs).toFixed(0)} round trips/s, ` +
        `p50 ${pct(50).toFixed(0)} us, p99 ${pct(99).toFixed(0)} us, ` +
        `program CPU ${((cpu / total) * 1e6).toFixed(0)} us/operation`,
    );
  }

  // Per round trip at concurrency 1: CPU, wake-ups and system calls of a
  // small fs.read, next to a bare ping the session answers with a pong.
  const pongs = conn.frames.reader();
  async function ping() {
    conn.send({ type: 'ping' });
    await pongs.find((f) => f.msg?.type === 'pong', 10_000, 'pong');
  }
  async function readSmall() {
    const post = await run('fs.read', 4, { path: 'small.txt' });
    if (post.json?.result?.variant !== 'text') throw new Error('unexpected result');
  }
  async function repeat(n, fn) {
    for (let i = 0; i < n; i++) await fn();
  }
  for (const [label, fn] of [
    ['fs.read 4 KiB', readSmall],
    ['ping/pong', ping],
  ]) {
    const total = 4000;
    await repeat(100, fn);
    const cpu0 = cpuSeconds(tb.pid);
    const wake0 = wakeUps(tb.pid);
    await repeat(total, fn);
    const cpu = cpuSeconds(tb.pid) - cpu0;
    const wakes = wakeUps(tb.pid) - wake0;
    const traced = 500;
    const calls = await syscallsDuring(tb.pid, () => repeat(traced, fn));
    console.log(
      `${label} round trip, concurrency 1: program CPU ${((cpu / total) * 1e6).toFixed(0)} us, ` +
        `${(wakes / total).toFixed(1)} thread wake-ups, ` +
        (calls
          ? `${(calls.total / traced).toFixed(1)} system calls (${(calls.futex / traced).toFixed(1)} futex)`
          : 'system calls not measured (no strace)'),
    );
  }

  // ---------------------------------------------------------------- (b)
  const big = path.join(work, 'big.txt');
  const line = `${'0123456789abcdef'.repeat(4)}...........\n`; // 76 bytes
  const chunk = Buffer.from(line.repeat(Math.floor(8 * MiB / line.length)));
  const fd = openSync(big, 'w');
  for (let written = 0; written < 1024 * MiB; written += chunk.length) writeSync(fd, chunk);
  closeSync(fd);
  const size = Number(execFileSync('stat', ['-c', '%s', big]).toString());
  const middle = Math.floor(size / 2);

  function timeIt(reps, fn) {
    const times = [];
    for (let i = 0; i < reps; i++) {
      const s = process.hrtime.bigint();
      fn();
      times.push(Number(process.hrtime.bigint() - s) / 1e6);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }
  // The median round trip, and the program's mean CPU time per operation.
  async function timeOp(reps, input, check) {
    const times = [];
    let cpu = 0;
    for (let i = 0; i < reps; i++) {
      const c = cpuSeconds(tb.pid);
      const s = process.hrtime.bigint();
      const post = await run('fs.read', 4, input);
      times.push(Number(process.hrtime.bigint() - s) / 1e6);
      cpu += cpuSeconds(tb.pid) - c;
      check(post.json?.result);
    }
    times.sort((a, b) => a - b);
    return { ms: times[Math.floor(times.length / 2)], cpuMs: (cpu / reps) * 1e3 };
  }

  const reps = 9;
  const forward = await timeOp(reps, { path: 'big.txt', byte_offset: middle, max_bytes: 8 * MiB }, (r) => {
    if (r?.variant !== 'text' || r.byte_capped_at !== 8 * MiB) throw new Error('forward window not capped');
  });
  const tail = await timeOp(reps, { path: 'big.txt', line_offset: -1_000_000, max_bytes: 8 * MiB }, (r) => {
    if (r?.variant !== 'tail') throw new Error('not a tail window');
  });
  const dd = timeIt(reps, () =>
    execFileSync('dd', [`if=${big}`, 'of=/dev/null', 'iflag=skip_bytes,count_bytes', `skip=${middle}`, `count=${8 * MiB}`, 'bs=1M', 'status=none']),
  );
  const tailc = timeIt(reps, () => execFileSync('tail', ['-c', String(8 * MiB), big], { maxBuffer: 16 * MiB }));
  console.log(
    `fs.read 8 MiB forward from the middle of 1 GiB: ${forward.ms.toFixed(1)} ms round trip, ` +
      `program CPU ${forward.cpuMs.toFixed(0)} ms (dd same bytes: ${dd.toFixed(1)} ms)`,
  );
  console.log(
    `fs.read 8 MiB tail of 1 GiB: ${tail.ms.toFixed(1)} ms round trip, program CPU ${tail.cpuMs.toFixed(0)} ms ` +
      `(tail -c same bytes into a pipe: ${tailc.toFixed(1)} ms)`,
  );
} finally {
  await close();
  rmSync(work, { recursive: true, force: true });
}
