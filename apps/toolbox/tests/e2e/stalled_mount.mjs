// A directory on a FUSE mount whose server never answers: a file call under
// it waits in the kernel (killably: its process can still exit) until
// release(), which fails the waiting calls (ENOTCONN) and detaches the mount. Shared by the program's tests and the
// add-on's. Needs root, /dev/fuse and python3; where one is missing,
// stalledMount() skips the test with the reason and gives null.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('./stalled_mount.py', import.meta.url));

export async function stalledMount(t) {
  if (process.getuid?.() !== 0) {
    t.skip('a FUSE mount needs root');
    return null;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-stalled-'));
  const child = spawn('python3', [script, dir], { stdio: ['pipe', 'pipe', 'inherit'] });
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
    t.skip(`no FUSE mount here (${first.replace(/^unavailable /, '')})`);
    return null;
  }
  return { dir, release };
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
