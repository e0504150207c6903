// FUSE mounts served by stalled_mount.py, shared by the program's tests and
// the add-on's. stalledMount(): a directory whose server never answers, so
// that a file call under it waits in the kernel (killably: its process can
// still exit) until release(), which fails the waiting calls (ENOTCONN) and
// detaches the mount. passthroughMount(): a directory that passes calls on
// to another one. Each needs root, /dev/fuse and python3; where one is
// missing, it skips the test with the reason and gives null.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('./stalled_mount.py', import.meta.url));

// Starts the helper on a new mount point with `args` after it. Where it
// cannot mount, skips the test with the reason and gives null, or with
// `optional`, gives {unavailable: reason}. Else gives the mount point, a
// wait for a line the helper prints, a way to write it a line, and
// release().
async function mountHelper(t, args = [], { optional = false } = {}) {
  const missing = (reason) => {
    if (optional) return { unavailable: reason };
    t.skip(reason);
    return null;
  };
  if (process.getuid?.() !== 0) return missing('a FUSE mount needs root');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-stalled-'));
  const child = spawn('python3', [script, dir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {});
  const lines = [];
  let wake = () => {};
  let ended = null;
  const exited = new Promise((resolve) => {
    child.on('error', (e) => {
      ended = `python3 could not start: ${e.message}`;
      resolve();
    });
    child.on('close', () => {
      ended ??= 'the mount helper ended';
      resolve();
    });
  });
  exited.then(() => wake());
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    wake();
  });
  // The first line that `pred` accepts, waiting up to `ms` for it: a
  // loaded machine may take many seconds to start python and mount.
  const next = async (pred, what, ms = 60_000) => {
    const until = Date.now() + ms;
    for (;;) {
      const found = lines.find(pred);
      if (found !== undefined) return found;
      if (ended) throw new Error(`${what}: ${ended}`);
      const left = until - Date.now();
      if (left <= 0) throw new Error(`${what}: nothing after ${ms} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  };
  let released = null;
  const release = () => {
    released ??= (async () => {
      child.stdin.end();
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    })();
    return released;
  };
  t.after(release);
  let first;
  try {
    first = await next((l) => l === 'ready' || l.startsWith('unavailable'), 'mounting');
  } catch (e) {
    if (!ended?.startsWith('python3')) throw e;
    first = `unavailable ${ended}`;
  }
  if (first !== 'ready') {
    await release();
    return missing(`no FUSE mount here (${first.replace(/^unavailable /, '')})`);
  }
  return { dir, next, tell: (line) => child.stdin.write(`${line}\n`), release };
}

// With `allowOther`, calls of other users than root wait too.
export async function stalledMount(t, { allowOther = false } = {}) {
  const mount = await mountHelper(t, allowOther ? ['--allow-other'] : []);
  return mount && { dir: mount.dir, release: mount.release };
}

// A directory on a FUSE mount that passes every call on to `backing` and
// has no unnamed temporary files (O_TMPFILE), as many FUSE and network file
// systems have none. With `holdWriteAt`, the first write that reaches that
// offset of a file is held unanswered until releaseWrite(); held() resolves
// once it is. From then on, with `pace`, writes go at that many bytes a
// second. With `stall` ({access, lookup, flush}: seconds), every request of
// that kind is answered that long after it came (entering a directory, a
// name's look-up, limited to `stallName` if given, a close), the others
// served meanwhile; stalled(kind) resolves once the first such request has
// come, answered(kind) once it has been answered. With `pathLocks`, an
// unlink or rename of a name whose file has such a request under way (a
// stalled flush) waits until it is answered, as on a server that locks a
// file's path for each operation on it (libfuse's path-based interface).
// Where there is none, skips the test as stalledMount() does, or with
// `optional`, gives {unavailable: reason}.
export async function passthroughMount(t, backing,
  { holdWriteAt, pace, stall = {}, stallName, pathLocks = false, optional } = {}) {
  const args = ['--passthrough', backing];
  if (pathLocks) args.push('--path-locks');
  if (holdWriteAt !== undefined) args.push('--hold-write-at', String(holdWriteAt));
  if (pace !== undefined) args.push('--pace', String(pace));
  for (const [kind, secs] of Object.entries(stall)) args.push('--stall', kind, String(secs));
  if (stallName !== undefined) args.push('--stall-name', stallName);
  const mount = await mountHelper(t, args, { optional });
  if (!mount || mount.unavailable) return mount;
  return {
    dir: mount.dir,
    held: () => mount.next((l) => l === 'held', 'a held write'),
    releaseWrite: () => mount.tell('release'),
    stalled: (kind) => mount.next((l) => l === `stalled ${kind}`, `a stalled ${kind}`),
    answered: (kind, ms) => mount.next((l) => l === `answered ${kind}`, `a stalled ${kind} answered`, ms),
    release: mount.release,
  };
}

// Resolves once a thread of the process `pid` waits in a call on such a
// mount (the kernel shows where in /proc), so a test knows the call has
// begun and cannot end by itself.
export async function stuckInMount(pid, ms = 60_000) {
  const until = Date.now() + ms;
  for (;;) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      // gone: nothing more will wait
    }
    for (const task of tasks) {
      let wchan = '';
      try {
        wchan = fs.readFileSync(`/proc/${pid}/task/${task}/wchan`, 'utf8');
      } catch {
        // the thread ended meanwhile
      }
      if (wchan.startsWith('fuse_')) return;
    }
    if (Date.now() > until) throw new Error(`no thread of ${pid} waits on the mount after ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The children of the process `pid` now: a command's start stalled entering
// its workdir has made one, which executes the command unless killed.
export function childrenOf(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const listed = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      out.push(...listed.split(' ').filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// Resolves once every process of `pids` is gone: what a stalled start made
// has then run its command or been killed, so the command's traces tell
// which.
export async function gone(pids, ms = 30_000) {
  const until = Date.now() + ms;
  while (pids.some((pid) => fs.existsSync(`/proc/${pid}`))) {
    if (Date.now() > until) throw new Error(`${pids} still there after ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
