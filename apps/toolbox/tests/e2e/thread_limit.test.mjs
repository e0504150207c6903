// A limit on the processes and threads of the program's user that leaves
// no room for another thread: at start-up the program says so in one line
// and exits; once it runs, work that needs a thread of the blocking pool is
// answered with the reason and logged. A limit that lets some of a search's
// threads start and refuses the next (on threads, or on address space)
// leaves the search to those that started.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { link } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, LOG_LINE, execute, expectEvent, now, registered, sleep, spawnToolbox, tempDir } from './harness.mjs';

// The limit counts every process and thread of a uid: each test runs the
// program as a uid of its own, which nothing else on the machine uses (the
// other tests' uids start at 43000).
const uidBase = 41000 + (process.pid % 500) * 4;
const asUser = (uid) => ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--'];

const NO_THREAD = 'could not start a thread: Resource temporarily unavailable (os error 11)';

const root = process.getuid() === 0;

describe('a thread limit with no room left', { skip: !root && 'needs root to run the program as another user' }, () => {
  test('at start-up: one line on stderr and exit 101', async (t) => {
    // Room for the main thread and the runtime's, not for the reader of
    // standard input.
    const tb = spawnToolbox(t, { wrapper: ['prlimit', '--nproc=2', '--', ...asUser(uidBase)] });
    const exit = await tb.waitExit();
    assert.deepEqual([exit.code, exit.signal], [101, null], tb.stderr);
    assert.equal(tb.stdout, '');
    assert.match(tb.stderr, /^Failed starting the control channel reader: cannot start a thread: Resource temporarily unavailable \(os error 11\); the limit on processes and threads of this user \(ulimit -u\) is too low\n$/);
  });

  test('later: operations are answered with the reason, and it is logged', async (t) => {
    // Room for the main thread, the runtime's, the reader of standard input
    // and the resolver's, none for the blocking pool.
    const session = await registered(t, { toolbox: { wrapper: ['prlimit', '--nproc=4', '--', ...asUser(uidBase + 1)] } });
    const { tb } = session;
    const dir = tempDir(t, 'zorv-e2e-nproc-');
    chmodSync(dir, 0o755);
    writeFileSync(path.join(dir, 'f.txt'), 'hello\n');

    // One that runs on the pool, one that only checks its workdir there.
    const cases = [
      ['fs.read', 4, { path: 'f.txt' }],
      ['proc.bash', 1, { command: 'echo hi' }],
    ];
    for (const [operation, version, input] of cases) {
      const before = tb.logs().length;
      const run = await execute(session, dir, operation, version, input);
      const { error } = JSON.parse((await run.post()).body);
      assert.equal(error.code, 'internal_error', operation);
      assert.match(error.message, new RegExp(`^${operation.replace('.', '\\.')} failed: task \\d+ ${NO_THREAD.replace(/[()]/g, '\\$&')}$`));
      const refused = tb.logs().slice(before).filter((r) => r.message.startsWith('Blocking pool cannot start a thread'));
      assert.deepEqual(refused.map((r) => [r.level, r.message]),
        [['ERROR', `Blocking pool cannot start a thread; task not run error=${NO_THREAD.slice(NO_THREAD.indexOf(': ') + 2)}`]]);
    }

    // A blob fetch and a sync check their workdir on the pool too: their
    // reports name the task's failure, not the directory.
    const { conn } = session;
    const failure = new RegExp(`^Background task panicked: task \\d+ ${NO_THREAD.replace(/[()]/g, '\\$&')}$`);
    const reports = [
      [{ type: 'blob.fetch', fetch_id: 'f-1', blob_id: 'b', dest_path: '.', name: 'n', workdir: dir },
        (f) => f.msg?.fetch_id === 'f-1', 'blob.fetch.failed', 'Blob fetch failed fetch_id=f-1'],
      [{ type: 'transfer.sync', sync_id: 's-1', role: 'dest', local_path: 'x', workdir: dir, instance_id: 'i',
        manifest_url: '/m', manifest_token: 'mt', bundle_url: '/b', bundle_token: 'bt' },
      (f) => f.msg?.transfer_id === 's-1', 'transfer.failed', 'Transfer sync failed sync_id=s-1 role=Dest'],
    ];
    for (const [message, ours, type, logged] of reports) {
      conn.send(message);
      const report = (await conn.frames.find(ours, undefined, `${message.type} report`)).msg;
      assert.equal(report.type, type, JSON.stringify(report));
      assert.match(report.error, failure);
      const record = await tb.waitForLog(new RegExp(`\\] ${logged} error=`));
      assert.equal(LOG_LINE.exec(record)?.[4], `${logged} error=${report.error}`, record);
    }
  });
});

// A tree for the searches: several files for fs.grep's threads, a level of
// 300 directories for fs.search's.
function searchTree(t, prefix) {
  const dir = tempDir(t, prefix);
  chmodSync(dir, 0o755);
  for (let d = 0; d < 300; d++) {
    mkdirSync(path.join(dir, `d${d}`), { mode: 0o755 });
    if (d < 40) writeFileSync(path.join(dir, `d${d}`, 'f.txt'), 'filler\nmatch here\n'.repeat(200), { mode: 0o644 });
  }
  return dir;
}

const SEARCHES = [
  ['fs.grep', 2, { pattern: 'match', context: 0, output_mode: 'count' }],
  ['fs.search', 1, { path: '.', pattern: 'f.txt', max_entries: 1000 }],
];

async function resultOf(session, dir, operation, version, input) {
  const run = await execute(session, dir, operation, version, input);
  return JSON.parse((await run.post()).body);
}

describe('a thread limit that lets some threads start', { skip: !root && 'needs root to run the program as another user' }, () => {
  test('searches are answered whole by the threads that started, and the program serves on', async (t) => {
    const dir = searchTree(t, 'zorv-e2e-nproc-some-');
    writeFileSync(path.join(dir, 'f.txt'), 'hello\n', { mode: 0o644 });
    // The answers without a limit, and the threads of the program at rest.
    const free = await registered(t);
    const wholes = [];
    for (const [operation, version, input] of SEARCHES) wholes.push(await resultOf(free, dir, operation, version, input));
    const atRest = readdirSync(`/proc/${free.tb.pid}/task`).length - 1;  // less the pool's, idle now
    // Room for a thread of the blocking pool and one more, none for the
    // rest of a search's threads.
    const session = await registered(t, { toolbox: { wrapper: ['prlimit', `--nproc=${atRest + 2}`, '--', ...asUser(uidBase + 2)] } });
    const { tb } = session;
    for (const [i, [operation, version, input]] of SEARCHES.entries()) {
      assert.ok(wholes[i].result, JSON.stringify(wholes[i]));
      assert.deepEqual(await resultOf(session, dir, operation, version, input), wholes[i], operation);
    }
    // Said once, not at every search while the limit holds. With one
    // processor online a search wants no thread of its own.
    const warned = tb.logs().filter((r) => r.message.startsWith('Cannot start every thread'));
    assert.deepEqual(warned.map((r) => [r.level, r.message.replace(/ started=.*/, '')]),
      os.cpus().length > 1 ? [['WARN', 'Cannot start every thread; the work goes on with those that started what=fs.grep']] : [],
      tb.stderrTail());
    // A command's output is read on the runtime's thread when its own
    // cannot start. Its process needs the room the searches' second thread
    // of the pool may hold (a search that came while the thread of the one
    // before was not idle yet): an idle one ends within seconds.
    const tasks = () => readdirSync(`/proc/${tb.pid}/task`).length;
    for (const until = Date.now() + 30_000; tasks() > atRest + 1 && Date.now() < until;) await sleep(100);
    const bash = await resultOf(session, dir, 'proc.bash', 2, { command: 'echo hi' });
    assert.equal(bash.result?.exit_code, 0, JSON.stringify(bash));
    const read = await resultOf(session, dir, 'fs.read', 4, { path: 'f.txt' });
    assert.ok(read.result, JSON.stringify(read));
  });
});

// Neither a new session nor a message large enough to be decoded off the
// runtime's thread waits for a thread of the pool: what holds the pool may
// be the very work that the messages behind it cancel, and the session
// must go on hearing the gateway whatever the pool is doing.
describe('a new session and a large message while searches hold every thread', { skip: !root && 'needs root to run the program as another user' }, () => {
  test('neither waits, nor holds the cancels of the searches, the executes and the ping behind it', async (t) => {
    // 24 GB to search, as hard links to one 6 MB file: far more work than
    // the bounds below allow.
    const dir = tempDir(t, 'zorv-e2e-nproc-large-');
    chmodSync(dir, 0o755);
    writeFileSync(path.join(dir, 'f0.txt'), 'match\n'.repeat(1_000_000), { mode: 0o644 });
    await Promise.all(Array.from({ length: 3999 }, (_, i) => link(path.join(dir, 'f0.txt'), path.join(dir, `f${i + 1}.txt`))));
    // The program's threads at rest, and room for about one thread more:
    // the first search runs on a thread of the pool, and the second on
    // another or behind it, every thread they ask for refused.
    const free = await registered(t);
    assert.ok((await resultOf(free, dir, 'fs.stat', 4, { path: 'f0.txt' })).result);
    const atRest = readdirSync(`/proc/${free.tb.pid}/task`).length - 1;
    const session = await registered(t, { toolbox: { wrapper: ['prlimit', `--nproc=${atRest + 1}`, '--', ...asUser(uidBase + 3)] } });
    const { gw, tb } = session;

    const grep = { pattern: 'match', context: 0, output_mode: 'count' };
    const running = await execute(session, dir, 'fs.grep', 2, grep, 'inv-hold');
    await running.frames.find((f) => f.msg?.type === 'operation.started' && f.msg?.invocation_id === running.id,
      undefined, 'started');
    const waiting = await execute(session, dir, 'fs.grep', 2, grep, 'inv-hold');
    const greps = [running, waiting];

    // A session that starts meanwhile registers as any other: the searches
    // go on, and what follows goes through the new session.
    const kicked = tb.kick('manual');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    await expectEvent(tb, { type: 'state.connecting' });
    const conn = await gw.nextConnection();
    await conn.frames.next();
    const up = await expectEvent(tb, { type: 'state.registered' });
    assert.ok(up.at - kicked <= LOAD_ROOM_MS, `registered ${Math.round(up.at - kicked)} ms after the kick`);

    const frames = conn.frames.reader();
    const acks = conn.frames.reader();
    const posts = gw.posts.reader();
    // 300 KiB, its bulk in a member nothing reads.
    conn.send({ type: 'operation.execute', invocation_id: 'large', operation: 'fs.stat', version: 4,
      input: { path: 'f0.txt', padding: 'x'.repeat(300 * 1024) }, context: { workdir: dir } });
    const cancelled = now();
    for (const run of greps) conn.send({ type: 'operation.cancel', invocation_id: run.id });
    const small = Array.from({ length: 70 }, (_, i) => `small-${i}`);
    for (const id of small) {
      conn.send({ type: 'operation.execute', invocation_id: id, operation: 'fs.stat', version: 4,
        input: { path: 'f0.txt' }, context: { workdir: dir } });
    }
    const pinged = conn.send({ type: 'ping' });

    const pong = await frames.find((f) => f.msg?.type === 'pong', 2000 + LOAD_ROOM_MS, 'pong');
    assert.ok(pong.at - pinged <= 2000 + LOAD_ROOM_MS, `the pong came ${Math.round(pong.at - pinged)} ms after the ping`);
    for (const run of greps) {
      const post = await run.post(2 * LOAD_ROOM_MS);
      const took = now() - cancelled;
      assert.equal(post.json.error?.code, 'cancelled', post.body);
      assert.match(post.json.error.message, /^fs\.grep was cancelled (while it was running|before it started)$/);
      assert.ok(took <= 2 * LOAD_ROOM_MS, `${run.id} ended ${Math.round(took)} ms after its cancel`);
    }
    // Every execute acknowledged in the order sent, and answered once the
    // searches gave the thread back.
    const ids = ['large', ...small];
    const acked = [];
    while (acked.length < ids.length) {
      const ack = await acks.find((f) => f.msg?.type === 'operation.ack' && ids.includes(f.msg.invocation_id),
        LOAD_ROOM_MS, `ack ${acked.length + 1}`);
      acked.push(ack.msg.invocation_id);
    }
    assert.deepEqual(acked, ids);
    // In whatever order they come.
    const answered = new Map();
    while (answered.size < ids.length) {
      const post = await posts.find((p) => ids.includes(p.id) && !answered.has(p.id), undefined, `result ${answered.size + 1}`);
      answered.set(post.id, post);
    }
    for (const id of ids) assert.equal(answered.get(id).json.result?.variant, 'stat', `${id}: ${answered.get(id).body}`);
    assert.equal(tb.child.exitCode, null, tb.stderrTail());
  });
});

// Thread stacks and the C library's per-thread heaps reserve address space:
// under this limit ten searches at once run out of it part way through
// starting their threads. On a busy machine more of them overlap, and one
// may then also find no memory for its work: it fails, saying so, and the
// program serves on.
test('ten searches at once under a limit on address space are all answered', async (t) => {
  const session = await registered(t, { toolbox: { wrapper: ['prlimit', '--as=2147483648', '--'] } });
  const dir = searchTree(t, 'zorv-e2e-as-');
  const [operation, version, input] = SEARCHES[0];
  const whole = await resultOf(session, dir, operation, version, input);
  assert.ok(whole.result, JSON.stringify(whole));
  const runs = [];
  for (let i = 0; i < 10; i++) runs.push(execute(session, dir, operation, version, input));
  for (const run of await Promise.all(runs)) {
    const answer = JSON.parse((await run.post()).body);
    if (answer.error) {
      assert.equal(answer.error.code, 'internal_error', JSON.stringify(answer));
      assert.match(answer.error.message, /^fs\.grep (panicked|failed): task \d+ (panicked with message "std::bad_alloc"|could not start a thread: )/);
    } else {
      assert.deepEqual(answer, whole);
    }
  }
  const stat = await resultOf(session, dir, 'fs.stat', 4, { path: 'd0' });
  assert.ok(stat.result, JSON.stringify(stat));
});
