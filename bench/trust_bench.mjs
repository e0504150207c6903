// The time from a config to a registered session over wss when
// SSL_CERT_DIR holds N certificates (the gateway's CA among them), and the
// program's CPU time and peak memory by then, for each program given.
//
//   node bench/trust_bench.mjs [zorv-toolbox ...] [--counts=200,5000,20000] [--limit=60]
//
// Without a program, the build's (build/apps/toolbox/zorv-toolbox). A
// session not registered within --limit seconds is reported as such. The
// counts are run in turn, each program once per count, alternating.

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '../apps/toolbox/tests/e2e');
const { Toolbox, now } = await import(path.join(e2e, 'harness.mjs'));
const { makeTestCertificates, startGateway } = await import(path.join(e2e, 'fake_gateway.mjs'));
const { writeCertificateDir } = await import(path.join(e2e, 'cert_dir.mjs'));

const opts = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith('--')).map((a) => a.slice(2).split('=')));
const programs = process.argv.slice(2).filter((a) => !a.startsWith('--'));
if (programs.length === 0) programs.push(path.join(here, '../build/apps/toolbox/zorv-toolbox'));
const counts = (opts.counts ?? '200,5000,20000').split(',').map(Number);
const limitMs = Number(opts.limit ?? 60) * 1000;

// Peak resident memory of `pid` in MiB, and its CPU time in seconds.
function usage(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // utime and stime, in clock ticks (100 a second on Linux).
  const cpu = (Number(fields[11]) + Number(fields[12])) / 100;
  return { mib: m ? Number(m[1]) / 1024 : NaN, cpu };
}

async function opening(program, gw, env) {
  process.env.ZORV_TOOLBOX_BIN = path.resolve(program);
  const tb = new Toolbox({ env });
  try {
    const hello = await tb.nextEvent(10_000);
    if (hello.type !== 'hello') throw new Error(`no hello: ${JSON.stringify(hello)}`);
    const asked = tb.config(gw.url, 'tok-bench');
    const until = asked + limitMs;
    for (;;) {
      const ev = await tb.nextEvent(Math.max(1, until - now())).catch(() => null);
      if (!ev) return { ms: null, ...usage(tb.pid) };
      if (ev.type === 'state.registered') return { ms: ev.at - asked, ...usage(tb.pid) };
    }
  } finally {
    await tb.dispose();
  }
}

const work = mkdtempSync(path.join(os.tmpdir(), 'zorv-trust-bench-'));
try {
  const certs = await makeTestCertificates(work);
  const gw = await startGateway({ tls: certs, token: 'tok-bench' });
  try {
    console.log(`load average before: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    console.log('| certificates | program | session open (ms) | CPU by then (s) | peak RSS (MiB) |');
    console.log('| --- | --- | --- | --- | --- |');
    for (const n of counts) {
      const dir = path.join(work, `certs-${n}`);
      mkdirSync(dir);
      writeCertificateDir(dir, n - 1, [certs.caFile]);
      const env = { SSL_CERT_FILE: path.join(work, 'no-bundle.pem'), SSL_CERT_DIR: dir };
      for (const program of programs) {
        const { ms, cpu, mib } = await opening(program, gw, env);
        const shown = ms === null ? `not open after ${limitMs / 1000} s` : ms.toFixed(0);
        console.log(`| ${n} | ${program} | ${shown} | ${cpu.toFixed(2)} | ${mib.toFixed(1)} |`);
      }
      rmSync(dir, { recursive: true, force: true });
    }
    console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  } finally {
    await gw.close();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
