// A worker thread is a host environment that can go away while the add-on
// still holds its thread-safe functions: what the add-on sends afterwards
// must be dropped, not delivered into freed memory. Whatever a run started
// ends with its environment, and with the host: nothing else could end it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, childValue, runChild, tempDir } from './helpers.mjs';

const workerPrelude = `
  const { parentPort } = require('node:worker_threads');
  const addon = require(${JSON.stringify(addonPath)});
`;
const bashRequest = (dir, command) =>
  JSON.stringify({ operation: 'proc.bash', version: 2, workdir: dir, input: { command } });

test('log records after the logging environment ended are dropped', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  const v = await childValue(
    `
    import { Worker } from 'node:worker_threads';
    const worker = new Worker(${JSON.stringify(workerPrelude + "addon.initLogging(() => {}); parentPort.postMessage('installed');")}, { eval: true, execArgv: [] });
    // Listened for from the start: a worker that is done at once can emit
    // its exit right behind its message, before a later listener exists.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    await new Promise((resolve) => worker.once('message', resolve));
    await exited;
    // Records from here on have nowhere to go.
    const f = await runOp(new addon.Invocation(), { operation: 'fs.copy', version: 1, workdir: ${JSON.stringify(dir)},
      input: { source: 'src', destination: 'dst', exclude: ['['] } });
    report(f.result.variant);
  `,
    { env: { ZORV_TOOLBOX_LOG: 'trace' } },
  );
  assert.equal(v, 'synced_tree');
});

test('a run cancelled by its environment\'s end is heard by its command, and sends into the void', async (t) => {
  const dir = tempDir(t);
  const marker = path.join(dir, 'trapped');
  const v = await childValue(`
    import { Worker } from 'node:worker_threads';
    import fs from 'node:fs';
    const request = ${JSON.stringify(bashRequest(dir, `trap 'echo bye; touch ${marker}; exit' TERM; echo started; while :; do sleep 0.05; echo more; done`))};
    const worker = new Worker(${JSON.stringify(workerPrelude)} + 'new addon.Invocation().run(' + JSON.stringify(request) + ', () => parentPort.postMessage("frame"));', { eval: true, execArgv: [] });
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    // The teardown waited for the command: its trap has run, and its last
    // frames went nowhere.
    const trapped = fs.existsSync(${JSON.stringify(marker)});
    const f = await runOp(new addon.Invocation(), { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: 'trapped' } });
    report({ trapped, variant: f.result.variant });
  `);
  assert.deepEqual(v, { trapped: true, variant: 'stat' });
});

// A worker ended while its runs stream: the frames still queued for it come
// back from node after the run's thread-safe function was finalized, and
// must be dropped without a look at what the finalizer freed. The C
// library's fill of freed memory turns such a look into a crash.
test('workers ended at random moments while their runs stream output read nothing freed', async (t) => {
  const dir = tempDir(t);
  const r = await runChild(`
    import { Worker } from 'node:worker_threads';
    const code = ${JSON.stringify(`${workerPrelude}
      const request = require('node:worker_threads').workerData;
      let first = true;
      for (let i = 0; i < 8; i++) {
        new addon.Invocation().run(request, () => {
          if (first) parentPort.postMessage('streaming');
          first = false;
        });
      }
    `)};
    for (let i = 0; i < 30; i++) {
      const worker = new Worker(code, { eval: true, execArgv: [], workerData: ${JSON.stringify(bashRequest(dir, 'yes streaming'))} });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      await new Promise((resolve) => worker.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, Math.random() * 30));
      await worker.terminate();
      await exited;
    }
    report('lived');
  `, { env: { MALLOC_PERTURB_: '165' }, timeoutMs: 120000 });
  assert.deepEqual({ code: r.code, signal: r.signal, reported: r.reported }, { code: 0, signal: null, reported: 'lived' },
    r.stderr.slice(-2000));
});

// The add-on's runtime and blocking pool serve the whole process: their
// threads go on in its code after the environment that loaded it has ended,
// and node unloads a module when the last environment that loaded it ends.
// A host whose main thread never loads the add-on must keep it all the
// same: a worker ended while its one run is in flight, streaming or quiet,
// leaves the module mapped and the host alive, and a later worker loads it
// afresh. Each repetition is a host of its own: only a host's first such
// end could unload the module.
// The stream is long enough to be flowing still when the worker ends (a
// tenth of it took 150 ms on a quiet machine); the end stops it.
const ALONE_CASES = [
  ['streaming output', 'yes | head -c 1000000000', true],
  ['a quiet command', 'sleep 5', false],
];
const ALONE_HOSTS = 3;

for (const [what, command, streams] of ALONE_CASES) {
  test(`a worker that alone loaded the add-on, ended during a run with ${what}, leaves the host running`, async (t) => {
    const dir = tempDir(t);
    const hosts = [];
    for (let i = 0; i < ALONE_HOSTS; i++) {
      const marker = path.join(dir, `started-${i}`);
      hosts.push(runChild(`
        import { Worker } from 'node:worker_threads';
        import fs from 'node:fs';
        const module = ${JSON.stringify(fs.realpathSync(addonPath))};
        const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8').includes(module);
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const loadedBefore = mapped();
        const worker = new Worker(${JSON.stringify(`${workerPrelude}
          let first = true;
          new addon.Invocation().run(require('node:worker_threads').workerData, () => {
            if (first) parentPort.postMessage('frame');
            first = false;
          }).then(() => parentPort.postMessage('settled'));
        `)}, { eval: true, execArgv: [], workerData: ${JSON.stringify(bashRequest(dir, `: > ${marker}; ${command}`))} });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        let settled = false;
        const framed = new Promise((resolve) => worker.on('message', (m) => {
          if (m === 'frame') resolve();
          if (m === 'settled') settled = true;
        }));
        // The command is running (and, streaming, its output reaches the
        // worker) before the worker is given its 300 ms.
        while (!fs.existsSync(${JSON.stringify(marker)})) await sleep(5);
        if (${streams}) await framed;
        await sleep(300);
        const inFlight = !settled;
        await worker.terminate();
        await exited;
        const keptLoaded = mapped();
        // The host goes on: a timer turns, and a second worker loads the
        // add-on and runs an operation.
        await sleep(50);
        const again = new Worker(${JSON.stringify(`${workerPrelude}
          new addon.Invocation().run(JSON.stringify({ operation: 'fs.stat', version: 4, workdir: '/', input: { path: '.' } }), () => {})
            .then((f) => parentPort.postMessage(JSON.parse(f).result.variant));
        `)}, { eval: true, execArgv: [] });
        // Listened for from the start: its exit can come right behind its
        // message.
        const againExited = new Promise((resolve) => again.once('exit', resolve));
        const variant = await new Promise((resolve) => again.once('message', resolve));
        await againExited;
        report({ loadedBefore, inFlight, keptLoaded, variant });
      `, { mainLoads: false }));
    }
    for (const r of await Promise.all(hosts)) {
      assert.deepEqual({ code: r.code, signal: r.signal, reported: r.reported },
        { code: 0, signal: null, reported: { loadedBefore: false, inFlight: true, keptLoaded: true, variant: 'stat' } },
        r.stderr.slice(-3000));
    }
  });
}

// Commands are told apart by the name their two members of the group run
// under; bash waits for both, and all of them hold the command's pipes.
// `prefix` may set a trap first.
const uncapped = (marker, prefix = '') =>
  `${prefix}echo up; (exec -a ${marker} sleep 1000) & (exec -a ${marker} sleep 1000) & wait`;

// The processes running under `marker`, as pids. Also run inside children.
function markedProcesses(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0] === marker) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

let markers = 0;
// A name for this test's commands; whatever still runs under it when the
// test ends is killed, so that a failure leaves nothing behind.
function commandMarker(t) {
  const marker = `zorv-native-cmd-${process.pid}-${++markers}`;
  t.after(() => {
    for (const pid of markedProcesses(marker)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  });
  return marker;
}

// Child code: resolves once `count` processes run under `marker`.
const awaitMarked = `
  const markedProcesses = ${markedProcesses.toString()};
  const awaitMarked = async (marker, count) => {
    while (markedProcesses(marker).length < count) await new Promise((resolve) => setTimeout(resolve, 10));
  };
`;

test('workers ended with uncapped commands running leave no process, descriptor or thread behind', async (t) => {
  const dir = tempDir(t);
  const marker = commandMarker(t);
  const other = commandMarker(t);
  const v = await childValue(`
    import { Worker } from 'node:worker_threads';
    import fs from 'node:fs';
    ${awaitMarked}
    const figures = () => ({
      fds: fs.readdirSync('/proc/self/fd').length,
      threads: fs.readdirSync('/proc/self/task').length,
    });
    // Four commands; the worker ends when told, by itself or by terminate().
    // Each starts once the one before is up: a run's workdir is checked on
    // the blocking pool, and one thread of it, made by the first cycle, then
    // serves all.
    const cycle = async (ending) => {
      const worker = new Worker(${JSON.stringify(`${workerPrelude}
        const request = require('node:worker_threads').workerData;
        let up = 0;
        const next = () => new addon.Invocation().run(request, () => (++up < 4 ? next() : parentPort.postMessage('up')));
        next();
        parentPort.once('message', () => process.exit(0));
      `)}, { eval: true, execArgv: [], workerData: ${JSON.stringify(bashRequest(dir, uncapped(marker)))} });
      const exited = new Promise((resolve) => worker.once('exit', resolve));
      await new Promise((resolve) => worker.once('message', resolve));
      await awaitMarked(${JSON.stringify(marker)}, 8);
      if (ending === 'terminated') await worker.terminate();
      else worker.postMessage('exit');
      await exited;
      return markedProcesses(${JSON.stringify(marker)}).length;
    };
    // A command of the main thread's runs through all of it.
    const inv = new addon.Invocation();
    let settled = false;
    const main = runOp(inv, ${JSON.stringify(bashRequest(dir, uncapped(other)))}).finally(() => (settled = true));
    await awaitMarked(${JSON.stringify(other)}, 2);
    // The first worker makes what node keeps for every later one.
    const left = [await cycle('terminated')];
    const start = figures();
    for (let i = 0; i < 5; i++) left.push(await cycle(i % 2 ? 'ending by itself' : 'terminated'));
    // The commands are gone when the worker is; what the host held for them
    // may be given back a moment later.
    const until = Date.now() + 15000;
    const back = (f) => f.fds <= start.fds && f.threads <= start.threads;
    let end = figures();
    while (!back(end) && Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      end = figures();
    }
    const otherRunning = !settled && markedProcesses(${JSON.stringify(other)}).length === 2;
    inv.cancel();
    report({ left, start, end, otherRunning, other: (await main).result.variant });
  `, { timeoutMs: 60000 });
  assert.deepEqual(v.left, [0, 0, 0, 0, 0, 0], 'processes left after each worker');
  const { start, end } = v;
  assert.ok(end.fds <= start.fds && end.threads <= start.threads, `the host's descriptors and threads: ${JSON.stringify({ start, end })}`);
  assert.deepEqual({ otherRunning: v.otherRunning, other: v.other }, { otherRunning: true, other: 'cancelled' });
});

// The host's main environment is not torn down on these endings: its exit
// itself ends the commands, SIGTERM first, so that their traps run, and
// SIGKILL after a cancel's grace for one deaf to it.
const HOST_ENDINGS = [
  ['process.exit (one command deaf to SIGTERM)', 'process.exit(0);', 0, true],
  ['an uncaught exception', "throw new Error('host gives up');", 1, false],
];

for (const [ending, code, status, deaf] of HOST_ENDINGS) {
  test(`a host ending by ${ending} leaves none of its commands running`, async (t) => {
    const dir = tempDir(t);
    const marker = commandMarker(t);
    const trapped = path.join(dir, 'trapped');
    const prefixes = [`trap 'touch ${trapped}; exit' TERM; `, deaf ? "trap '' TERM; " : '', '', ''];
    const requests = prefixes.map((prefix) => bashRequest(dir, uncapped(marker, prefix)));
    const r = await runChild(`
      import fs from 'node:fs';
      ${awaitMarked}
      const inv = new addon.Invocation();
      let up = 0;
      const started = new Promise((resolve) => {
        for (const r of ${JSON.stringify(requests)}) inv.run(r, () => ++up === 4 && resolve());
      });
      await started;
      await awaitMarked(${JSON.stringify(marker)}, 8);
      ${code}
    `);
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: status, signal: null }, r.stderr);
    assert.deepEqual(markedProcesses(marker), []);
    assert.ok(fs.existsSync(trapped), 'the trap of SIGTERM ran');
  });
}

// A git cancelled just before the host exits is still in the grace its
// group has before SIGKILL: what it started (here a transport deaf to
// SIGTERM, with a child of its own) goes with the host all the same.
test('a host exiting right after a cancelled git.fetch leaves none of what git started running', async (t) => {
  const dir = tempDir(t);
  const marker = commandMarker(t);
  const env = { HOME: dir, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' };
  const git = (...args) => execFileSync('git', args, { cwd: dir, env: { ...process.env, ...env } });
  const ssh = path.join(dir, 'deaf-ssh');
  fs.writeFileSync(ssh, `#!/bin/bash\ntrap '' TERM\n(exec -a ${marker} sleep 1000) &\nexec -a ${marker} sleep 1000\n`);
  fs.chmodSync(ssh, 0o755);
  git('init', '-q');
  git('remote', 'add', 'origin', 'ssh://zorv.invalid/repo.git');
  git('config', 'core.sshCommand', ssh);
  const request = { operation: 'git.fetch', version: 1, workdir: dir, input: { path: '.' } };
  const r = await runChild(`
    ${awaitMarked}
    const inv = new addon.Invocation();
    const fetching = runOp(inv, ${JSON.stringify(request)});
    await awaitMarked(${JSON.stringify(marker)}, 2);
    inv.cancel();
    report((await fetching).error?.code);
    process.exit(0);
  `, { env });
  assert.deepEqual({ code: r.code, signal: r.signal, reported: r.reported }, { code: 0, signal: null, reported: 'cancelled' },
    r.stderr);
  // SIGKILL is sent by the time the host is gone; the kernel ends the
  // processes a moment later.
  const until = Date.now() + 3000;
  while (markedProcesses(marker).length !== 0 && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(markedProcesses(marker), []);
});
