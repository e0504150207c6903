// proc.bash through the real program and a loopback gateway, next to the
// same work done by a shell, in the same run:
// - 200 sequential `true` commands, each from operation.execute to its
//   result post, against 200 sequential `bash -c true` from a shell loop;
// - `yes | head -c 1G` with its frames going over the WebSocket to the
//   gateway, then again with a gateway that has stopped reading (frames are
//   dropped, not queued), against the same pipeline into /dev/null, with
//   the toolbox's peak memory before and after.
//
// Usage: node bench/proc_bench.mjs [path to zorv-toolbox]

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
start = process.hrtime.bigint();
execFileSync('bash', ['-c', 'yes | head -c 1G > /dev/null']);
const pipeFloor = seconds(start);

let frames = 0;
let frameBytes = 0;
const counter = conn.frames.reader();
const rssBefore = peakKiB(tb.pid);
start = process.hrtime.bigint();
const body = await run('yes | head -c 1G', 2, 600_000);
const pumped = seconds(start);
for (const f of await counter.quiet(0)) {
  if (f.msg?.type === 'operation.output') {
    frames += 1;
    frameBytes += f.raw.length;
  }
}
const rssAfter = peakKiB(tb.pid);
if (!body.includes('"stdout_total_bytes":1073741824')) throw new Error(body.slice(0, 300));

console.log(`yes | head -c 1G > /dev/null:            ${(GiB / pipeFloor / 1e6).toFixed(0)} MB/s`);
console.log(`yes | head -c 1G via the program:        ${(GiB / pumped / 1e6).toFixed(0)} MB/s ` +
  `(${frames} frames, ${(frameBytes / 2 ** 20).toFixed(0)} MiB of them reached the gateway)`);

// The gateway stops reading: the socket fills, then the session's queue,
// and from then on every frame is dropped.
conn.stopReading();
start = process.hrtime.bigint();
const stalledBody = await run('yes | head -c 1G', 2, 600_000);
const stalled = seconds(start);
const rssStalled = peakKiB(tb.pid);
if (!stalledBody.includes('"stdout_total_bytes":1073741824')) throw new Error(stalledBody.slice(0, 300));
console.log(`yes | head -c 1G, gateway not reading:   ${(GiB / stalled / 1e6).toFixed(0)} MB/s`);
console.log(`toolbox peak RSS: ${(rssBefore / 1024).toFixed(1)} MiB before, ${(rssAfter / 1024).toFixed(1)} MiB after ` +
  `the first 1 GiB, ${(rssStalled / 1024).toFixed(1)} MiB after the second`);

for (const fn of cleanups.reverse()) await fn();
