// A command whose start waits on a file system that stalls (a PATH entry
// whose look-up hangs, a workdir that takes seconds to enter) holds only its
// own invocation: pings, other operations and commands, its cancel and
// SIGTERM are served meanwhile, and what the start makes after a cancel or
// the program's end never runs the command.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, now, registered, tempDir } from './harness.mjs';
import { childrenOf, gone, passthroughMount } from './stalled_mount.mjs';

const STALL_S = 8;
const DRAIN_MS = 15_000;
const GRACE_MS = 3_000;
// A start stalled long, and one stalled briefly beside it; commands sent
// on each side of the long one.
const LONG_S = 20;
const SIDE_S = 3;
const AROUND = 60;

// Where the start stalls. Each gives the mount's options, the program's
// environment and the command's workdir.
const stalls = [
  {
    name: 'a workdir that takes seconds to enter',
    kind: 'access',
    mount: (secs) => ({ stall: { access: secs } }),
    env: () => ({}),
    workdir: (mnt) => {
      mkdirSync(path.join(mnt, 'w'));
      return path.join(mnt, 'w');
    },
  },
  {
    name: 'a PATH entry whose look-up stalls',
    kind: 'lookup',
    mount: (secs, program) => ({ stall: { lookup: secs }, stallName: program }),
    env: (mnt) => ({ PATH: `${mnt}:${process.env.PATH}` }),
    workdir: (mnt, plain) => plain,
  },
];

// What is started: proc.bash writes the marker; git is found on PATH only
// (it enters its repository itself), and its hook-free `git.state` of a
// directory that is no repository needs no setup.
const commands = [
  {
    name: 'proc.bash',
    program: 'bash',
    where: ['access', 'lookup'],
    run: (session, workdir, marker) =>
      execute(session, workdir, 'proc.bash', 1, { command: `echo ran > ${marker}` }, 'inv-stalled'),
    cancelled: (body) => assert.equal(body.result?.variant, 'cancelled', JSON.stringify(body)),
  },
  {
    name: 'git',
    program: 'git',
    where: ['lookup'],
    run: (session, workdir) => execute(session, workdir, 'git.state', 1, { path: '.' }, 'inv-stalled'),
    cancelled: (body) => assert.equal(body.error?.code, 'cancelled', JSON.stringify(body)),
  },
];

// After the stall: what the start had made is gone, having run the command
// or not, so the marker tells whether it ran.
async function outcomeOfStart(starts, marker) {
  await gone(starts);
  assert.equal(existsSync(marker), false, 'the command ran after it was stopped');
}

async function setUp(t, s, c, secs) {
  const backing = tempDir(t, 'zorv-e2e-stall-back-');
  const mount = await passthroughMount(t, backing, s.mount(secs, c.program));
  if (!mount) return null;
  const plain = tempDir(t, 'zorv-e2e-stall-plain-');
  const session = await registered(t, { toolbox: { env: s.env(mount.dir) } });
  const marker = path.join(plain, 'marker');
  return { mount, plain, session, marker, workdir: s.workdir(mount.dir, plain) };
}

// A directory on a mount where entering it takes `secs`; null where there
// is no mount (the test is skipped).
async function stallingWorkdir(t, secs) {
  const backing = tempDir(t, 'zorv-e2e-stall-back-');
  const mount = await passthroughMount(t, backing, stalls[0].mount(secs));
  return mount && { mount, workdir: stalls[0].workdir(mount.dir) };
}

describe('a command whose start stalls on a file system', { concurrency: true }, () => {
  for (const s of stalls) {
    for (const c of commands.filter((x) => x.where.includes(s.kind))) {
      test(`${c.name}, ${s.name}: served meanwhile, cancelled at once, nothing runs later`, async (t) => {
        const set = await setUp(t, s, c, STALL_S);
        if (!set) return;
        const { mount, plain, session, marker, workdir } = set;
        const { conn } = session;
        const run = await c.run(session, workdir, marker);
        await mount.stalled(s.kind);
        const starts = childrenOf(session.tb.pid);

        const frames = conn.frames.reader();
        const pinged = now();
        conn.send({ type: 'ping' });
        await frames.find((f) => f.msg?.type === 'pong', 2000 + LOAD_ROOM_MS, 'pong');
        const stat = await execute(session, plain, 'fs.stat', 4, { path: '.' });
        assert.equal(JSON.parse((await stat.post(2000 + LOAD_ROOM_MS)).body).result.variant, 'stat');
        assert.ok(now() - pinged < STALL_S * 1000 - 1000, `served ${now() - pinged} ms into the stall`);

        const cancelled = now();
        conn.send({ type: 'operation.cancel', invocation_id: run.id });
        c.cancelled(JSON.parse((await run.post(1000 + LOAD_ROOM_MS)).body));
        assert.ok(now() - cancelled < STALL_S * 1000 - 2000, `cancel answered after ${now() - cancelled} ms`);

        // Once the file system answers, the start would go on.
        await mount.answered(s.kind, STALL_S * 1000 + 30_000);
        await outcomeOfStart(starts, marker);
      });
    }
  }

  test('proc.bash, a workdir that takes seconds to enter: the time limit counts the start', async (t) => {
    const s = stalls[0];
    const set = await setUp(t, s, commands[0], STALL_S);
    if (!set) return;
    const { mount, session, marker, workdir } = set;
    const sent = now();
    const run = await execute(session, workdir, 'proc.bash', 1, { command: `echo ran > ${marker}`, timeout_secs: 1 },
      'inv-limited');
    await mount.stalled(s.kind);
    const starts = childrenOf(session.tb.pid);
    const body = JSON.parse((await run.post(1000 + 2000 + LOAD_ROOM_MS)).body);
    assert.equal(body.result?.variant, 'timed_out', JSON.stringify(body));
    assert.equal(body.result.after_secs, 1);
    assert.ok(now() - sent >= 1000, `timed out ${now() - sent} ms after the request`);
    await mount.answered(s.kind, STALL_S * 1000 + 30_000);
    await outcomeOfStart(starts, marker);
  });

  // A child stalled entering its workdir was made with a copy of the
  // program's descriptors, the pipes of every other start under way among
  // them; one that kept them while it waits would keep those commands'
  // output from ending, and their answers, until its own stall ends. The
  // long stall is ended early here (the mount released, the start fails).
  test('proc.bash beside a start stalled far longer, made while it started: answered at its own pace, with its own status', async (t) => {
    const quick = await stallingWorkdir(t, SIDE_S);
    const slow = quick && (await stallingWorkdir(t, LONG_S));
    if (!slow) return;
    const session = await registered(t);
    const sent = now();
    const run = await execute(session, quick.workdir, 'proc.bash', 1, { command: 'echo T; exit 7' }, 'inv-quick');
    await quick.mount.stalled('access');
    // Made while the first start waits, its pipes open in the program.
    const beside = await execute(session, slow.workdir, 'proc.bash', 1, { command: 'echo never' }, 'inv-slow');
    await slow.mount.stalled('access');

    const body = JSON.parse((await run.post(SIDE_S * 1000 + 2000 + LOAD_ROOM_MS)).body);
    assert.deepEqual(body.result, {
      exit_code: 7, stderr: { tail: '', total_bytes: 0 }, stdout: { tail: 'T\n', total_bytes: 2 }, variant: 'exited',
    });
    assert.ok(now() - sent < LONG_S * 1000 - 5000, `answered ${now() - sent} ms after the request`);

    await slow.mount.release();
    const failed = JSON.parse((await beside.post()).body);
    assert.equal(failed.error?.code, 'spawn_failed', JSON.stringify(failed));
  });

  // Starts run side by side on the pool: which of them are under way as the
  // stalled one makes its child depends on the moment, so there are many.
  test('proc.bash commands sent around a start stalled entering its workdir: all answered while it waits', async (t) => {
    const slow = await stallingWorkdir(t, LONG_S);
    if (!slow) return;
    const session = await registered(t);
    const plain = tempDir(t, 'zorv-e2e-stall-plain-');
    const sent = now();
    const send = (n, prefix) =>
      Array.from({ length: n }, (_, i) => execute(session, plain, 'proc.bash', 1, { command: `echo ${i}` }, prefix));
    const before = send(AROUND, 'inv-before');
    const stalled = execute(session, slow.workdir, 'proc.bash', 1, { command: 'echo never' }, 'inv-stalled');
    const after = send(AROUND, 'inv-after');
    await slow.mount.stalled('access');

    const runs = await Promise.all([...before, ...after]);
    const bound = LONG_S * 1000 - 5000 - (now() - sent);
    const bodies = await Promise.all(runs.map(async (run) => JSON.parse((await run.post(bound)).body)));
    bodies.forEach((body, i) => assert.equal(body.result?.stdout?.tail, `${i % AROUND}\n`, JSON.stringify(body)));

    await slow.mount.release();
    assert.equal(JSON.parse((await (await stalled).post()).body).error?.code, 'spawn_failed');
  });

  // Stalled beyond the drain: the program goes while the start waits. (A
  // PATH look-up that a FUSE server has read holds its thread, and so the
  // process's exit, until answered, however killed: the kernel's rule for
  // such mounts. A child stalled entering its workdir is a process apart.)
  test('proc.bash, a workdir that takes seconds to enter: SIGTERM ends the program when its drain ends, and the command never runs', async (t) => {
    const s = stalls[0];
    const secs = DRAIN_MS / 1000 + 10;
    const set = await setUp(t, s, commands[0], secs);
    if (!set) return;
    const { mount, session, marker, workdir } = set;
    const { tb } = session;
    await commands[0].run(session, workdir, marker);
    await mount.stalled(s.kind);
    const starts = childrenOf(tb.pid);
    assert.ok(starts.length > 0, 'no child stalled entering the workdir');
    const stopped = now();
    tb.kill('SIGTERM');
    const exit = await tb.waitExit(DRAIN_MS + 20_000);
    assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
    const took = exit.at - stopped;
    // The drain cancels what still runs a grace before its bound; the
    // cancelled start answers at once.
    assert.ok(took >= DRAIN_MS - GRACE_MS - 100 && took < DRAIN_MS + 2000 + LOAD_ROOM_MS,
      `exited ${took} ms after SIGTERM\n${tb.stderr}`);

    await mount.answered(s.kind, secs * 1000 + 30_000);
    await outcomeOfStart(starts, marker);
  });
});
