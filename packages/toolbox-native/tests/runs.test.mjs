import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, childValue, tempDir } from './helpers.mjs';

const bash = (workdir, command) => ({ operation: 'proc.bash', version: 2, workdir, input: { command } });

test('output frames reach onFrame in order, all of them before the promise settles', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    const inv = new addon.Invocation();
    const frames = [];
    const settled = await runOp(inv, ${JSON.stringify(bash(dir, 'for i in $(seq 1 200); do echo line$i; done; echo done >&2'))},
      (f) => frames.push(f));
    const seenAtSettle = frames.length;
    await settleTurn();
    const parsed = frames.map((f) => JSON.parse(f));
    report({
      settled: settled.result.variant,
      seenAtSettle,
      total: frames.length,
      types: [...new Set(parsed.map((f) => f.type))],
      ids: [...new Set(parsed.map((f) => f.invocation_id))],
      stdout: parsed.filter((f) => f.channel === 'stdout').map((f) => f.output).join(''),
      stderr: parsed.filter((f) => f.channel === 'stderr').map((f) => f.output).join(''),
    });
  `);
  let lines = '';
  for (let i = 1; i <= 200; i++) lines += `line${i}\n`;
  assert.equal(v.settled, 'exited');
  assert.equal(v.seenAtSettle, v.total, 'every frame was delivered before the promise settled');
  assert.deepEqual(v.types, ['operation.output']);
  assert.deepEqual(v.ids, ['local']);
  assert.equal(v.stdout, lines);
  assert.equal(v.stderr, 'done\n');
});

// The limit counts every process and thread of a uid: the host runs as a
// uid of its own, which nothing else on the machine uses (the program's
// tests take theirs from 41000 up).
const asUser = (uid) => ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--'];
const root = process.getuid() === 0;
const hostUid = 40000 + (process.pid % 500) * 2;
// A build under a private directory (a checkout in a mktemp -d one) is out
// of another user's reach.
const reachable = root && spawnSync(asUser(hostUid)[0], [...asUser(hostUid).slice(1), 'test', '-r', addonPath]).status === 0;

test('a first run that cannot start the runtime\'s thread is rejected with why, and the host lives on',
  { skip: (!root && 'needs root to run the host as another user') || (!reachable && 'the add-on is out of another user\'s reach here') }, async () => {
    const v = await childValue(`
      const { execFileSync } = await import('node:child_process');
      const { readdirSync } = await import('node:fs');
      // No room for one more thread of this user.
      execFileSync('prlimit', ['--pid=' + process.pid, '--nproc=' + readdirSync('/proc/self/task').length]);
      const stat = { operation: 'fs.stat', version: 4, workdir: '/', input: { path: '.' } };
      const settled = await new addon.Invocation().run(JSON.stringify(stat), () => {})
        .then((frame) => ({ frame }), (e) => ({ message: e.message, code: e.code }));
      report(settled);
    `, { wrapper: asUser(hostUid) });
    assert.deepEqual(v, {
      message: 'cannot start the run: Resource temporarily unavailable (os error 11)',
      code: 'GenericFailure',
    });
  });

// A run's workdir is checked on the blocking pool: a pool that cannot start
// a thread is the operation's internal error, as the program answers it,
// and says nothing of the directory.
test('a run whose workdir check cannot get a thread is answered as an internal error saying why',
  { skip: (!root && 'needs root to run the host as another user') || (!reachable && 'the add-on is out of another user\'s reach here') }, async () => {
    const cases = [['fs.stat', 4, { path: '.' }], ['proc.bash', 2, { command: 'echo hi' }]];
    const v = await childValue(`
      const { execFileSync } = await import('node:child_process');
      const { readdirSync } = await import('node:fs');
      // A refused request starts the runtime's threads and takes none of the
      // blocking pool's; then no room is left for one more thread of this
      // user.
      const refused = await runOp(new addon.Invocation(), '{}');
      execFileSync('prlimit', ['--pid=' + process.pid, '--nproc=' + readdirSync('/proc/self/task').length]);
      const answers = [refused.error.code];
      for (const [operation, version, input] of ${JSON.stringify(cases)}) {
        answers.push((await runOp(new addon.Invocation(), { operation, version, workdir: '/', input })).error);
      }
      report(answers);
    `, { wrapper: asUser(hostUid) });
    assert.equal(v[0], 'invalid_input');
    for (const [i, [operation]] of cases.entries()) {
      assert.equal(v[i + 1]?.code, 'internal_error', JSON.stringify(v[i + 1]));
      assert.match(v[i + 1].message,
        new RegExp(`^${operation.replace('.', '\\.')} failed: task \\d+ could not start a thread: Resource temporarily unavailable \\(os error 11\\)$`));
    }
  });

test('a search that can start only some of its threads is answered whole, and the host lives on',
  { skip: (!root && 'needs root to run the host as another user') || (!reachable && 'the add-on is out of another user\'s reach here') }, async (t) => {
    const dir = tempDir(t);
    fs.chmodSync(dir, 0o755);
    for (let d = 0; d < 4; d++) {
      fs.mkdirSync(path.join(dir, `d${d}`));
      for (let f = 0; f < 10; f++) fs.writeFileSync(path.join(dir, `d${d}`, `f${f}.txt`), 'filler\nmatch here\n'.repeat(50), { mode: 0o644 });
    }
    const v = await childValue(`
      const { execFileSync } = await import('node:child_process');
      const { readdirSync } = await import('node:fs');
      const grep = { operation: 'fs.grep', version: 2, workdir: ${JSON.stringify(dir)}, input: { pattern: 'match', context: 0, output_mode: 'count' } };
      const stat = { operation: 'fs.stat', version: 4, workdir: '/', input: { path: '.' } };
      // The runtime's thread and a thread of the blocking pool are there:
      // room for one more thread of this user, none for the rest.
      const whole = await runOp(new addon.Invocation(), grep);
      execFileSync('prlimit', ['--pid=' + process.pid, '--nproc=' + (readdirSync('/proc/self/task').length + 1)]);
      const limited = await runOp(new addon.Invocation(), grep);
      const after = await runOp(new addon.Invocation(), stat);
      report({ same: JSON.stringify(limited) === JSON.stringify(whole), variant: whole.result?.variant ?? whole, after: after.result?.variant });
    `, { wrapper: asUser(hostUid + 1) });
    assert.deepEqual(v, { same: true, variant: 'matches', after: 'stat' });
  });

test('an operation without frames never calls onFrame', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    let calls = 0;
    const f = await runOp(new addon.Invocation(), { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: '.' } },
      () => calls++);
    await settleTurn();
    report({ variant: f.result.variant, calls });
  `);
  assert.deepEqual(v, { variant: 'stat', calls: 0 });
});

// A cancel right after run returned races the body's start on the
// runtime's threads, so only a cancel before run is pinned here.
test('cancel before run, and every later run of that object: operations that check first end as cancelled', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    const stat = { operation: 'fs.stat', version: 4, workdir: ${JSON.stringify(dir)}, input: { path: '.' } };
    const state = { operation: 'git.state', version: 1, workdir: ${JSON.stringify(dir)}, input: { path: '.' } };
    const before = new addon.Invocation();
    before.cancel();
    report({ before: (await runOp(before, stat)).error, again: (await runOp(before, state)).error });
  `);
  assert.deepEqual(v, {
    before: { code: 'cancelled', message: 'fs.stat was cancelled before it started' },
    again: { code: 'cancelled', message: 'git.state was cancelled before it started' },
  });
});

test('one cancel stops every run of its object and no run of another', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    const shared = new addon.Invocation();
    const other = new addon.Invocation();
    const long = (tag) => JSON.stringify(${JSON.stringify(bash(dir, 'echo TAG; exec sleep 30'))}).replace('TAG', tag);
    const frames = { a: [], b: [], c: [] };
    // Each run's first frame: the cancel waits until both runs of the shared
    // object have printed, whatever the other object's run does meanwhile.
    const printed = {};
    const firstFrame = {};
    for (const tag of ['a', 'b', 'c']) printed[tag] = new Promise((resolve) => { firstFrame[tag] = resolve; });
    const onFrame = (tag) => (f) => { frames[tag].push(JSON.parse(f).output); firstFrame[tag](); };
    const t0 = Date.now();
    const runs = [
      shared.run(long('a'), onFrame('a')),
      shared.run(long('b'), onFrame('b')),
      other.run(JSON.stringify(${JSON.stringify(bash(dir, 'echo c; sleep 0.2'))}), onFrame('c')),
    ];
    await Promise.all([printed.a, printed.b]);
    shared.cancel();
    const done = (await Promise.all(runs)).map((t) => JSON.parse(t).result.variant);
    report({ done, frames, fast: Date.now() - t0 < 15000 });
  `);
  assert.deepEqual(v, {
    done: ['cancelled', 'cancelled', 'exited'],
    frames: { a: ['a\n'], b: ['b\n'], c: ['c\n'] },
    fast: true,
  });
});

test('the event loop keeps turning while operations run, and node still reaps its own children', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    import { spawn } from 'node:child_process';
    import fs from 'node:fs';
    const caught = () => fs.readFileSync('/proc/self/status', 'utf8').match(/^SigCgt:\\s*(\\S+)/m)[1];
    // node installs its own SIGCHLD handler with its first child.
    const first = await new Promise((resolve) => spawn('sh', ['-c', 'exit 0']).on('exit', resolve));
    const before = caught();
    let ticks = 0;
    const timer = setInterval(() => ticks++, 10);
    const inv = new addon.Invocation();
    const runs = [];
    for (let i = 0; i < 12; i++) runs.push(runOp(inv, ${JSON.stringify(bash(dir, 'sleep 0.3; exit 3'))}));
    const nodeChild = new Promise((resolve) => spawn('sh', ['-c', 'sleep 0.1; exit 7']).on('exit', (code) => resolve(code)));
    const codes = (await Promise.all(runs)).map((f) => f.result.exit_code);
    clearInterval(timer);
    report({ first, codes: [...new Set(codes)], nodeChild: await nodeChild, ticked: ticks >= 5, sameHandlers: caught() === before });
  `);
  assert.deepEqual(v, { first: 0, codes: [3], nodeChild: 7, ticked: true, sameHandlers: true });
});
