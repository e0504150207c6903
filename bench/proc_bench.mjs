// proc.bash through the real program and a loopback gateway, next to the
// same work done by a shell, in the same run:
// - 200 sequential `true` commands, each from operation.execute to its
//   result post, against 200 sequential `bash -c true` from a shell loop;
// - `yes | head -c 1G` with its frames going over the WebSocket to the
//   gateway, then again with a gateway that has stopped reading (frames are
//   dropped, not queued), against the same pipeline into /dev/null measured
//   right before each round, with the toolbox's CPU time per round and its
//   peak memory before and after. Next to the floor, the same pipeline read
//   by `cat` into /dev/null: what a plain reader of head's output gets,
//   since head then writes every byte into a pipe instead of /dev/null.
//
// Usage: node bench/proc_bench.mjs [path to zorv-toolbox]
// ZORV_BENCH_ROUNDS sets the rounds of each kind (default 3).

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cpuSeconds } from './bench_session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv[2]) process.env.ZORV_TOOLBOX_BIN = path.resolve(process.argv[2]);
const { registered } = await import(path.join(here, '../apps/toolbox/tests/e2e/harness.mjs'));

const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const session = await registered(t);
const { gw, conn, tb } = session;
const posts = gw.posts.reader();

let seq = 0;
async function run(command, version = 1, timeoutMs = 120_000) {
  const id = `bench-${++seq}`;
  conn.send({ type: 'operation.execute', invocation_id: id, operation: 'proc.bash', version, input: { command }, context: { workdir: os.tmpdir() } });
  const post = await posts.find((p) => p.id === id, timeoutMs, `result of ${id}`);
  return post.body;
}

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function peakKiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

const N = 200;
await run('true');  // warm-up

let start = process.hrtime.bigint();
execFileSync('bash', ['-c', `for i in $(seq ${N}); do bash -c true; done`]);
const floor = seconds(start);

start = process.hrtime.bigint();
for (let i = 0; i < N; i += 1) {
  const body = await run('true');
  if (!body.includes('"exit_code":0')) throw new Error(body);
}
const through = seconds(start);

console.log(`${N} x bash -c true from a shell loop:   ${(floor * 1000 / N).toFixed(2)} ms each`);
console.log(`${N} x proc.bash true via the program: ${(through * 1000 / N).toFixed(2)} ms each`);
console.log(`overhead per command: ${((through - floor) * 1000 / N).toFixed(2)} ms`);

const GiB = 1024 ** 3;
const ROUNDS = Number(process.env.ZORV_BENCH_ROUNDS ?? 3);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function mbps(secs) {
  return (GiB / secs / 1e6).toFixed(0);
}

// The floor, then the same output through the program: the seconds of
// each, and the CPU seconds of the toolbox and of this process (the
// gateway, which parses and keeps every frame it reads).
async function timedRound() {
  let at = process.hrtime.bigint();
  execFileSync('bash', ['-c', 'yes | head -c 1G > /dev/null']);
  const pipeFloor = seconds(at);
  at = process.hrtime.bigint();
  execFileSync('bash', ['-c', 'yes | head -c 1G | cat > /dev/null']);
  const catReader = seconds(at);
  const cpu0 = cpuSeconds(tb.pid);
  const gateway0 = process.cpuUsage();
  at = process.hrtime.bigint();
  const body = await run('yes | head -c 1G', 2, 600_000);
  const pumped = seconds(at);
  const cpu = cpuSeconds(tb.pid) - cpu0;
  const gateway = process.cpuUsage(gateway0);
  if (!body.includes('"stdout_total_bytes":1073741824')) throw new Error(body.slice(0, 300));
  return { pipeFloor, catReader, pumped, cpu, gatewayCpu: (gateway.user + gateway.system) / 1e6 };
}

// One round: the floor, then the same output through the program with the
// gateway reading. On a shared machine the load changes from second to
// second, so the floor is measured next to each round.
const rounds = [];
const counter = conn.frames.reader();
const rssBefore = peakKiB(tb.pid);
for (let r = 0; r < ROUNDS; r += 1) {
  const { pipeFloor, catReader, pumped, cpu, gatewayCpu } = await timedRound();
  let frames = 0;
  let frameBytes = 0;
  for (const f of await counter.quiet(0)) {
    if (f.msg?.type === 'operation.output') {
      frames += 1;
      frameBytes += f.raw.length;
    }
  }
  rounds.push({ pipeFloor, catReader, pumped, cpu });
  console.log(`round ${r + 1}: yes | head -c 1G > /dev/null ${mbps(pipeFloor)} MB/s, | cat > /dev/null ` +
    `${mbps(catReader)} MB/s (${(pipeFloor / catReader * 100).toFixed(0)}%); via the program ` +
    `${mbps(pumped)} MB/s (${(pipeFloor / pumped * 100).toFixed(0)}% of the floor, ` +
    `${(catReader / pumped * 100).toFixed(0)}% of cat), toolbox CPU ${cpu.toFixed(2)} s, ` +
    `gateway CPU ${gatewayCpu.toFixed(2)} s, ${frames} frames, ${(frameBytes / 2 ** 20).toFixed(0)} MiB of them reached the gateway`);
}
const rssAfter = peakKiB(tb.pid);
const best = rounds.reduce((a, b) => (b.pipeFloor / b.pumped > a.pipeFloor / a.pumped ? b : a));
console.log(`yes | head -c 1G > /dev/null:            ${mbps(median(rounds.map((x) => x.pipeFloor)))} MB/s (median of ${ROUNDS})`);
console.log(`yes | head -c 1G | cat > /dev/null:      ${mbps(median(rounds.map((x) => x.catReader)))} MB/s (median), ` +
  `${median(rounds.map((x) => (x.pipeFloor / x.catReader) * 100)).toFixed(0)}% of the floor`);
console.log(`yes | head -c 1G via the program:        ${mbps(median(rounds.map((x) => x.pumped)))} MB/s (median), ` +
  `best round ${mbps(best.pumped)} MB/s against a floor of ${mbps(best.pipeFloor)} MB/s; ` +
  `toolbox CPU ${median(rounds.map((x) => x.cpu)).toFixed(2)} s per GiB (median); ` +
  `${median(rounds.map((x) => (x.pipeFloor / x.pumped) * 100)).toFixed(0)}% of the floor and ` +
  `${median(rounds.map((x) => (x.catReader / x.pumped) * 100)).toFixed(0)}% of cat (medians of the rounds' shares)`);

// The gateway stops reading: the socket fills, then the session's queue,
// and from then on every frame is dropped.
conn.stopReading();
// One round only: a session whose writes stay stuck ends at its write
// limit, and the commands sent after that would go nowhere.
const { pipeFloor: stalledFloor, catReader: stalledCat, pumped: stalled, cpu: stalledCpu } = await timedRound();
const rssStalled = peakKiB(tb.pid);
console.log(`yes | head -c 1G, gateway not reading:   ${mbps(stalled)} MB/s against a floor of ${mbps(stalledFloor)} MB/s ` +
  `(${(stalledFloor / stalled * 100).toFixed(0)}%; ${(stalledCat / stalled * 100).toFixed(0)}% of cat at ` +
  `${mbps(stalledCat)} MB/s), toolbox CPU ${stalledCpu.toFixed(2)} s`);
console.log(`toolbox peak RSS: ${(rssBefore / 1024).toFixed(1)} MiB before, ${(rssAfter / 1024).toFixed(1)} MiB after ` +
  `the rounds with frames flowing, ${(rssStalled / 1024).toFixed(1)} MiB after the round with the gateway not reading`);
console.log(`machine load (1, 5, 15 min): ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}`);

for (const fn of cleanups.reverse()) await fn();
