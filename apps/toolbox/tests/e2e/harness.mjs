// Starts the real zorv-toolbox binary with a controlled environment, writes
// control lines to its stdin, reads its stdout events line by line and
// collects its stderr.
//
// Timing on a loaded machine: events reach the test later than the program
// produced them, never sooner. So a delay the program waits is measured from
// an instant that cannot come after the program started its timer (a stamp
// the fake gateway or the test took before acting), its lower bound is
// exact, and its upper bound allows LOAD_ROOM_MS on top.

import { deepStrictEqual, ok, strictEqual } from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  closeSync, constants, createReadStream, existsSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync,
  rmSync, statSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

import { Feed, LOAD_ROOM_MS, WAIT_MS, now } from './feed.mjs';
import { startGateway } from './fake_gateway.mjs';

export { LOAD_ROOM_MS, WAIT_MS, now };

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
  // Reads the back-off records, for backoffLogged().
  #backoffs;
  // The stream left unread (see the constructor): its FIFO, and the
  // descriptor that keeps the FIFO open until resume().
  #unread;

  // `stackKiB` starts the program under that stack limit, through a shell
  // that sets it and execs the program (same pid): glibc sizes the stack of
  // every thread the program starts without a size of its own by it.
  // `fileKiB` does the same for the limit on the size of a file it writes.
  // `wrapper` is a command (setpriv, prlimit) that execs the program given
  // after its own arguments.
  // `unread` ('stdout' or 'stderr') gives the program that stream as a pipe
  // (a FIFO) which nothing reads until resume(): a parent that stopped
  // reading.
  constructor({ args = [], env = {}, argv0, stackKiB, fileKiB, wrapper, unread } = {}) {
    if ([argv0, stackKiB || fileKiB, wrapper].filter(Boolean).length > 1) {
      throw new Error('argv0, a limit and wrapper do not go together');
    }
    this.home = mkdtempSync(path.join(os.tmpdir(), 'zorv-e2e-home-'));
    this.stdout = '';
    this.stderr = '';
    // Raw stdout lines, and the same lines parsed (an unparsable line shows
    // up as {type: '<not json>', line}).
    this.lines = [];
    this.events = new Feed('toolbox stdout events', () => this.stderrTail());
    this.logLines = new Feed('toolbox stderr lines', () => this.stderrTail());
    const limits = [stackKiB && `ulimit -s ${stackKiB}`, fileKiB && `ulimit -f ${fileKiB}`].filter(Boolean);
    let [file, argv] = limits.length
      ? ['bash', ['-c', `${limits.join(' && ')} && exec "$0" "$@"`, toolboxBinary(), ...args]]
      : [toolboxBinary(), args];
    if (wrapper) [file, argv] = [wrapper[0], [...wrapper.slice(1), toolboxBinary(), ...args]];
    const stdio = ['pipe', 'pipe', 'pipe'];
    if (unread) {
      const dir = mkdtempSync(path.join(os.tmpdir(), 'zorv-e2e-fifo-'));
      const fifo = path.join(dir, unread);
      execFileSync('mkfifo', [fifo]);
      // Read and write: opening does not wait for a writer, and the pipe
      // has a reader (that never reads) for as long as this is open.
      const fd = openSync(fifo, constants.O_RDWR);
      this.#unread = { stream: unread, dir, fifo, fd };
      stdio[unread === 'stdout' ? 1 : 2] = fd;
    }
    this.child = spawn(file, argv, {
      env: toolboxEnv({ HOME: this.home, ...env }),
      stdio,
      ...(argv0 ? { argv0 } : {}),
    });
    this.pid = this.child.pid;
    this.startedAt = now();
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => {
        // An unread stream ends when resume() has read it to its end.
        if (unread !== 'stdout') this.events.end('toolbox exited');
        if (unread !== 'stderr') this.logLines.end('toolbox exited');
        resolve({ code, signal, at: now() });
      });
      this.child.on('error', (err) => {
        this.spawnError = err;
        this.events.end(`spawn failed: ${err.message}`);
        this.logLines.end('spawn failed');
        resolve({ code: null, signal: null, error: err, at: now() });
      });
    });
    this.running = true;
    this.exited.then(() => {
      this.running = false;
    });
    // What the program wrote, byte for byte, for checks of the bytes
    // themselves (the texts above show invalid UTF-8 as U+FFFD).
    this.stdoutBytes = [];
    this.stderrBytes = [];
    let outBuf = '';
    const outText = new StringDecoder('utf8');
    this.#onStdout = (bytes) => {
      this.stdoutBytes.push(bytes);
      const chunk = outText.write(bytes);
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
        ev.at = now();
        Object.defineProperty(ev, 'at', { enumerable: false });
        this.events.push(ev);
      }
    };
    let errBuf = '';
    const errText = new StringDecoder('utf8');
    this.#onStderr = (bytes) => {
      this.stderrBytes.push(bytes);
      const chunk = errText.write(bytes);
      this.stderr += chunk;
      errBuf += chunk;
      let nl;
      while ((nl = errBuf.indexOf('\n')) >= 0) {
        this.logLines.push(errBuf.slice(0, nl));
        errBuf = errBuf.slice(nl + 1);
      }
    };
    for (const [name, onData] of [['stdout', this.#onStdout], ['stderr', this.#onStderr]]) {
      if (name === unread) continue;
      this.child[name].on('data', onData);
    }
  }

  #onStdout;
  #onStderr;

  // The parent reads the unread stream again: what the program left in it,
  // then whatever comes, into the same feeds as the other stream's.
  resume() {
    const u = this.#unread;
    if (!u || u.reading) return;
    u.reading = true;
    const stream = createReadStream(u.fifo);
    stream.on('data', u.stream === 'stdout' ? this.#onStdout : this.#onStderr);
    const feed = u.stream === 'stdout' ? this.events : this.logLines;
    stream.on('end', () => feed.end('toolbox exited'));
    stream.on('error', () => feed.end('unread stream failed'));
    // Once this reader holds the pipe open, the program's exit ends it.
    stream.once('open', () => this.#dropUnreadFd());
  }

  #dropUnreadFd() {
    if (this.#unread?.fd == null) return;
    closeSync(this.#unread.fd);
    this.#unread.fd = null;
  }

  stderrTail(n = 40) {
    return `stderr (last ${n} lines):\n${this.stderr.split('\n').slice(-n).join('\n')}\nstdout:\n${this.stdout}`;
  }

  // One control line: an object is written as JSON, a string as it is.
  // Returns the instant before the write, which the program cannot act on
  // sooner.
  send(cmd, { newline = true } = {}) {
    const text = typeof cmd === 'string' ? cmd : JSON.stringify(cmd);
    const at = now();
    this.child.stdin.write(newline ? `${text}\n` : text);
    return at;
  }

  config(gatewayUrl, token) {
    return this.send({ type: 'config.set', gateway_url: gatewayUrl, token });
  }

  kick(reason = 'manual') {
    return this.send({ type: 'kick', reason });
  }

  park(reason = 'suspend') {
    return this.send({ type: 'park', reason });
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
  waitForLog(re, timeoutMs = WAIT_MS) {
    return this.logLines.reader().find((l) => re.test(l), timeoutMs, `log line ${re}`);
  }

  // The delay in ms of the next back-off the program announces after a
  // session that ended for `reason` ("Disconnected: {reason} backoff_ms={n}").
  // Each call reads on from the record the previous one took.
  async backoffLogged(reason, timeoutMs = WAIT_MS) {
    this.#backoffs ??= this.logLines.reader();
    const prefix = `Disconnected: ${reason} backoff_ms=`;
    const line = await this.#backoffs.find((l) => LOG_LINE.exec(l)?.[4].startsWith(prefix), timeoutMs,
      `back-off record after "${reason}"`);
    const delay = LOG_LINE.exec(line)[4].slice(prefix.length);
    ok(/^\d+$/.test(delay), line);
    return Number(delay);
  }

  nextEvent(timeoutMs = WAIT_MS) {
    return this.events.next(timeoutMs);
  }

  fdCount() {
    return readdirSync(`/proc/${this.pid}/fd`).length;
  }

  // Resolves with the exit, or rejects after `timeoutMs`.
  waitExit(timeoutMs = WAIT_MS) {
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
    this.#dropUnreadFd();
    if (this.#unread) {
      this.events.end('toolbox disposed');
      this.logLines.end('toolbox disposed');
      rmSync(this.#unread.dir, { recursive: true, force: true });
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
  const hello = await tb.nextEvent();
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
  return registeredOn(t, gw, token, tbOpts);
}

// The same on a gateway already running (one of several toolboxes on it).
export async function registeredOn(t, gw, token, tbOpts) {
  const tb = await startToolbox(t, tbOpts);
  tb.config(gw.url, token);
  await expectEvent(tb, { type: 'state.connecting' });
  const conn = await gw.nextConnection();
  const registration = await conn.frames.next();
  await expectEvent(tb, { type: 'state.registered' });
  return { gw, tb, conn, registration };
}

// The next stdout event, compared in full with `expected`.
export async function expectEvent(tb, expected, timeoutMs = WAIT_MS) {
  const ev = await tb.nextEvent(timeoutMs);
  deepStrictEqual({ ...ev }, expected, `unexpected event\n${tb.stderrTail()}`);
  return ev;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The back-off that follows the state.disconnected event `down`, from a
// base of `baseMs`: the delay the program announces is shortened by a
// jitter of less than half the base; the next event is state.connecting,
// no sooner than that delay after `since` (an instant before the program
// could have started its timer: when the fake gateway refused or closed, or
// when the test sent what ended the attempt) and at most LOAD_ROOM_MS later.
// Resolves with {delay, connecting}.
// `since` is an instant before the program could start its back-off; where
// much work lies between it and the session's end (a long message to read),
// `upperFrom`, an instant after the end, bounds the wait from above instead.
export async function backsOff(tb, down, since, baseMs, upperFrom = since) {
  strictEqual(down.type, 'state.disconnected', JSON.stringify(down));
  const delay = await tb.backoffLogged(down.reason);
  ok(delay > baseMs / 2 && delay <= baseMs, `back-off of ${delay} ms from a base of ${baseMs} ms`);
  const connecting = await expectEvent(tb, { type: 'state.connecting' }, delay + WAIT_MS);
  const gap = connecting.at - since;
  const upper = connecting.at - upperFrom;
  ok(gap >= delay && upper <= delay + LOAD_ROOM_MS,
    `reconnected ${Math.round(gap)} ms after the session ended (${Math.round(upper)} ms after the bound's start), ` +
    `with a back-off of ${delay} ms\n${tb.stderrTail()}`);
  return { delay, connecting };
}

// A temporary directory of the test's own, removed when it ends.
export function tempDir(t, prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The first line of `file`, once something (a test's helper script) has
// written it whole.
export async function firstLine(file, timeoutMs = WAIT_MS) {
  const until = now() + timeoutMs;
  for (;;) {
    const text = existsSync(file) ? readFileSync(file, 'utf8') : '';
    const nl = text.indexOf('\n');
    if (nl >= 0) return text.slice(0, nl);
    if (now() > until) throw new Error(`${file}: no complete line within ${timeoutMs} ms`);
    await sleep(10);
  }
}

// The regular files the process `pid` holds open right in `dir`, named or
// not (an unnamed one shows as "{dir}/#{inode} (deleted)"): [{shown, size}].
export function openFilesIn(pid, dir) {
  const found = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const shown = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (!shown.startsWith(`${dir}/`) || shown.indexOf('/', dir.length + 1) >= 0) continue;
      const st = statSync(`/proc/${pid}/fd/${fd}`);
      if (st.isFile()) found.push({ shown, size: st.size });
    } catch {
      // closed meanwhile
    }
  }
  return found;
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
export async function execute({ gw, conn, tb }, workdir, operation, version, input, idPrefix = 'inv') {
  const id = `${idPrefix}-${++invocationSeq}`;
  const frames = conn.frames.reader();
  const posts = gw.posts.reader();
  conn.send({ type: 'operation.execute', invocation_id: id, operation, version, input, context: { workdir } });
  let ack;
  try {
    ack = await frames.find((f) => f.msg?.invocation_id === id, WAIT_MS, 'ack');
  } catch (e) {
    // The program's log says why, when it closed the session itself.
    if (tb) e.message += `\n${tb.stderrTail()}`;
    throw e;
  }
  strictEqual(ack.raw, `{"type":"operation.ack","invocation_id":"${id}"}`);
  return { id, frames, post: (timeoutMs = WAIT_MS) => posts.find((p) => p.id === id, timeoutMs, `result of ${id}`) };
}

// A wrapper (Toolbox's `wrapper`) that runs the program as `uid`, with that
// gid and no supplementary groups.
export const asUser = (uid) => ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--'];

// Whether `uid` passes test(1)'s `check` (['-x', file]): a build in a
// private directory (a checkout in a mktemp -d one) is out of other users'
// reach.
export const reachableBy = (uid, ...check) =>
  spawnSync('setpriv', [...asUser(uid).slice(1), 'test', ...check]).status === 0;

// Pids of the live processes whose command line holds `mark`; with `only`,
// of those whose command line is exactly `only`.
export function marked(mark, only) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${name}/cmdline`, 'latin1');
    } catch {
      continue;  // gone meanwhile
    }
    if (only ? cmdline === `${only.join('\0')}\0` : cmdline.includes(mark)) found.push(Number(name));
  }
  return found;
}

// Polls until `marked(mark, only)` has `count` entries, or throws after `ms`.
export async function awaitMarked(mark, count, ms, only) {
  const until = Date.now() + ms;
  for (;;) {
    const pids = marked(mark, only);
    if (pids.length === count) return pids;
    if (Date.now() > until) throw new Error(`${pids.length} processes marked ${mark}, expected ${count}`);
    await sleep(50);
  }
}
