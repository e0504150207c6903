// Starts the real zorv-toolbox binary with a controlled environment, writes
// control lines to its stdin, reads its stdout events line by line and
// collects its stderr.

import { deepStrictEqual, strictEqual } from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Feed } from './feed.mjs';
import { startGateway } from './fake_gateway.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export const VERSION = '0.3.3179+5cb2972';
export const HELLO_LINE = `{"type":"hello","version":"${VERSION}","control_protocol":1}`;

export function toolboxBinary() {
  return process.env.ZORV_TOOLBOX_BIN || path.resolve(here, '../../../../build/apps/toolbox/zorv-toolbox');
}

// One log line: "[2026-01-05T09:30:12Z INFO  zorv_toolbox::supervisor] message"
export const LOG_LINE = /^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$/;

// The environment the toolbox runs under: the test runner's, without any
// ZORV_ setting, proxy or extra trust anchor it may carry, plus `extra`
// (an undefined value removes a variable).
export function toolboxEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith('ZORV_')) continue;
    if (/_proxy$/i.test(k)) continue;
    if (k === 'SSL_CERT_FILE' || k === 'SSL_CERT_DIR') continue;
    env[k] = v;
  }
  env.NO_PROXY = env.no_proxy = '127.0.0.1,localhost';
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

export class Toolbox {
  constructor({ args = [], env = {}, argv0 } = {}) {
    this.home = mkdtempSync(path.join(os.tmpdir(), 'zorv-e2e-home-'));
    this.stdout = '';
    this.stderr = '';
    // Raw stdout lines, and the same lines parsed (an unparsable line shows
    // up as {type: '<not json>', line}).
    this.lines = [];
    this.events = new Feed('toolbox stdout events', () => this.stderrTail());
    this.logLines = new Feed('toolbox stderr lines', () => this.stderrTail());
    this.child = spawn(toolboxBinary(), args, {
      env: toolboxEnv({ HOME: this.home, ...env }),
      stdio: ['pipe', 'pipe', 'pipe'],
      ...(argv0 ? { argv0 } : {}),
    });
    this.pid = this.child.pid;
    this.startedAt = Date.now();
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        this.events.end('toolbox exited');
        this.logLines.end('toolbox exited');
        resolve({ code, signal, at: Date.now() });
      });
      this.child.on('error', (err) => {
        this.spawnError = err;
        this.events.end(`spawn failed: ${err.message}`);
        this.logLines.end('spawn failed');
        resolve({ code: null, signal: null, error: err, at: Date.now() });
      });
    });
    this.running = true;
    this.exited.then(() => {
      this.running = false;
    });
    let outBuf = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.stdout += chunk;
      outBuf += chunk;
      let nl;
      while ((nl = outBuf.indexOf('\n')) >= 0) {
        const line = outBuf.slice(0, nl);
        outBuf = outBuf.slice(nl + 1);
        this.lines.push(line);
        let ev;
        try {
          ev = JSON.parse(line);
        } catch {
          ev = { type: '<not json>', line };
        }
        ev.at = Date.now();
        Object.defineProperty(ev, 'at', { enumerable: false });
        this.events.push(ev);
      }
    });
    let errBuf = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      errBuf += chunk;
      let nl;
      while ((nl = errBuf.indexOf('\n')) >= 0) {
        this.logLines.push(errBuf.slice(0, nl));
        errBuf = errBuf.slice(nl + 1);
      }
    });
  }

  stderrTail(n = 40) {
    return `stderr (last ${n} lines):\n${this.stderr.split('\n').slice(-n).join('\n')}\nstdout:\n${this.stdout}`;
  }

  // One control line: an object is written as JSON, a string as it is.
  send(cmd, { newline = true } = {}) {
    const text = typeof cmd === 'string' ? cmd : JSON.stringify(cmd);
    this.child.stdin.write(newline ? `${text}\n` : text);
  }

  config(gatewayUrl, token) {
    this.send({ type: 'config.set', gateway_url: gatewayUrl, token });
  }

  kick(reason = 'manual') {
    this.send({ type: 'kick', reason });
  }

  park(reason = 'suspend') {
    this.send({ type: 'park', reason });
  }

  closeStdin() {
    this.child.stdin.end();
  }

  kill(signal = 'SIGTERM') {
    this.child.kill(signal);
  }

  // Parsed log records (lines that do not have the log layout are left out).
  logs() {
    return this.stderr
      .split('\n')
      .map((l) => LOG_LINE.exec(l))
      .filter(Boolean)
      .map(([, time, level, target, message]) => ({ time, level: level.trim(), target, message }));
  }

  // A stderr line matching `re`, printed so far or coming within the limit.
  waitForLog(re, timeoutMs = 5000) {
    return this.logLines.reader().find((l) => re.test(l), timeoutMs, `log line ${re}`);
  }

  nextEvent(timeoutMs = 5000) {
    return this.events.next(timeoutMs);
  }

  fdCount() {
    return readdirSync(`/proc/${this.pid}/fd`).length;
  }

  // Resolves with the exit, or rejects after `timeoutMs`.
  waitExit(timeoutMs = 5000) {
    let timer;
    return Promise.race([
      this.exited.finally(() => clearTimeout(timer)),
      new Promise((_, reject) => {
        timer = setTimeout(
          () => reject(new Error(`toolbox still running after ${timeoutMs} ms\n${this.stderrTail()}`)),
          timeoutMs,
        );
      }),
    ]);
  }

  async dispose() {
    if (this.running) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// A toolbox that is disposed of when the test ends.
export function spawnToolbox(t, opts) {
  const tb = new Toolbox(opts);
  t.after(() => tb.dispose());
  return tb;
}

// A toolbox that has said hello.
export async function startToolbox(t, opts) {
  const tb = spawnToolbox(t, opts);
  const hello = await tb.nextEvent(10_000);
  if (hello.type !== 'hello') throw new Error(`first event is not hello: ${JSON.stringify(hello)}`);
  return tb;
}

export async function gateway(t, opts) {
  const gw = await startGateway(opts);
  t.after(() => gw.close());
  return gw;
}

// A gateway and a toolbox with a registered session on it. The
// registration frame has been read from conn.frames.
export async function registered(t, { gw: gwOpts, toolbox: tbOpts, token = 'tok-e2e' } = {}) {
  const gw = await gateway(t, { token, ...gwOpts });
  const tb = await startToolbox(t, tbOpts);
  tb.config(gw.url, token);
  await expectEvent(tb, { type: 'state.connecting' });
  const conn = await gw.nextConnection(10_000);
  const registration = await conn.frames.next(10_000);
  await expectEvent(tb, { type: 'state.registered' }, 10_000);
  return { gw, tb, conn, registration };
}

// The next stdout event, compared in full with `expected`.
export async function expectEvent(tb, expected, timeoutMs = 5000) {
  const ev = await tb.nextEvent(timeoutMs);
  deepStrictEqual({ ...ev }, expected, `unexpected event\n${tb.stderrTail()}`);
  return ev;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A temporary directory of the test's own, removed when it ends.
export function tempDir(t, prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The read token the toolbox gives `file`: "{mtime_ns}:{size}:{ino}".
export function readTokenOf(file) {
  const st = statSync(file, { bigint: true });
  return `${st.mtimeNs}:${st.size}:${st.ino}`;
}

let invocationSeq = 0;

// Sends one operation.execute and checks that the first frame about it is
// its acknowledgement. `frames` reads the session's frames from the moment
// of the request; `post()` resolves with the invocation's result post.
export async function execute({ gw, conn }, workdir, operation, version, input, idPrefix = 'inv') {
  const id = `${idPrefix}-${++invocationSeq}`;
  const frames = conn.frames.reader();
  const posts = gw.posts.reader();
  conn.send({ type: 'operation.execute', invocation_id: id, operation, version, input, context: { workdir } });
  strictEqual((await frames.find((f) => f.msg?.invocation_id === id, 5000, 'ack')).raw,
    `{"type":"operation.ack","invocation_id":"${id}"}`);
  return { id, frames, post: (timeoutMs = 10_000) => posts.find((p) => p.id === id, timeoutMs, `result of ${id}`) };
}
