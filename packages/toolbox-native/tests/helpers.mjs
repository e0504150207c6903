// Every case that runs the add-on does so in a child node process with a
// time limit: a crash or a hang then fails that case instead of the whole
// test file, and the child's own exit shows that nothing the add-on left
// behind keeps a host alive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { LOAD_ROOM_MS as PROGRAM_LOAD_ROOM_MS } from '../../../apps/toolbox/tests/e2e/feed.mjs';

export const addonPath = process.env.ZORV_NATIVE_ADDON;
if (!addonPath) throw new Error('ZORV_NATIVE_ADDON must name the built zorv_toolbox_native.node');
// How many times longer than a plain build everything takes: under
// AddressSanitizer node's own allocations all go through the sanitizer.
const timeScale = Number(process.env.ZORV_NATIVE_TIME_SCALE) || 1;
// Room on an upper bound for a busy machine, as the program's end-to-end
// tests give it, stretched as everything is under the sanitizer.
export const LOAD_ROOM_MS = PROGRAM_LOAD_ROOM_MS * timeScale;

// Loads the add-on as `addon` (unless told not to: then the main thread
// never loads it) and offers `runOp(inv, request, onFrame)` (the request as
// an object or as text, the frame parsed back) and `settleTurn()`, which
// lets callbacks already queued by the add-on run.
const prelude = (load) => `
import { createRequire } from 'node:module';
${load ? `const addon = createRequire(import.meta.url)(${JSON.stringify(addonPath)});` : ''}
const text = (r) => (typeof r === 'string' ? r : JSON.stringify(r));
const runOp = async (inv, request, onFrame = () => {}) => JSON.parse(await inv.run(text(request), onFrame));
const settleTurn = () => new Promise((resolve) => setImmediate(resolve));
const report = (value) => process.stdout.write('\\n@@' + JSON.stringify(value) + '\\n');
`;

// Runs `body` (module code that may use the prelude's names) in a child
// node. Resolves with its exit, output and the value it passed to report().
// `env` entries set to undefined are removed from the child's environment.
// `stackKiB` starts the child under that stack limit, through a shell that
// sets it and execs node: glibc and libuv size the stack of every thread
// started without a size of its own by it, and V8 is told to stop its own
// stack at half the limit, before it overruns the main thread's.
// `wrapper` is a command (setpriv) that execs node given after its own
// arguments. `mainLoads` false leaves the add-on to the child's workers.
export function runChild(body, { env = {}, cwd, timeoutMs = 20000, stackKiB, wrapper, mainLoads = true } = {}) {
  const childEnv = { ...process.env };
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete childEnv[k];
    else childEnv[k] = v;
  }
  return new Promise((resolve, reject) => {
    const args = ['--input-type=module', '-e', prelude(mainLoads) + body];
    let [file, argv] = stackKiB
      ? ['bash', ['-c', `ulimit -s ${stackKiB} && exec "$0" "$@"`, process.execPath, `--stack-size=${stackKiB / 2}`, ...args]]
      : [process.execPath, args];
    if (wrapper) [file, argv] = [wrapper[0], [...wrapper.slice(1), file, ...argv]];
    const child = spawn(file, argv, {
      env: childEnv,
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: timeoutMs * timeScale,
      killSignal: 'SIGKILL',
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const marker = stdout.lastIndexOf('\n@@');
      const reported = marker >= 0 ? JSON.parse(stdout.slice(marker + 3).split('\n')[0]) : undefined;
      resolve({ code, signal, stdout, stderr, reported });
    });
  });
}

// The reported value of a child that must exit by itself with status 0.
export async function childValue(body, options) {
  const r = await runChild(body, options);
  assert.deepEqual(
    { code: r.code, signal: r.signal },
    { code: 0, signal: null },
    `child failed or hung:\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`,
  );
  return r.reported;
}

export function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zorv-native-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}
