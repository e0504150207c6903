// proc.bash through the real program: the gateway sends operation.execute,
// reads the live operation.output frames and the result post, and detaches
// or cancels the running command.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOAD_ROOM_MS, execute, now, registered, sleep, tempDir } from './harness.mjs';

// Starts one proc.bash; `frames` reads this invocation's frames from the
// moment of the request, `result` resolves with the body of its post.
async function start(session, dir, input, version = 1) {
  const { id, frames, post } = await execute(session, dir, 'proc.bash', version, input, 'inv-bash');
  const { conn } = session;
  const mine = (type) => (f) => f.msg?.type === type && f.msg?.invocation_id === id;
  await frames.find(mine('operation.started'), undefined, 'started');
  return {
    id,
    frames,
    mine,
    result: async () => (await post()).body,
    // The output frames of this invocation until its result arrived.
    outputs: () => conn.frames.all.filter(mine('operation.output')),
    // The first output frame that carries exactly `text`.
    printed: (text) => frames.find((f) => mine('operation.output')(f) && f.msg.output === text, undefined, text),
  };
}

describe('proc.bash through the program', { concurrency: true }, () => {
  test('live output frames with their counters, then the result', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bash-');
    const run = await start(session, dir, { command: 'seq 1 20000; printf err >&2; exit 3' });
    const body = await run.result();

    let expected = '';
    for (let i = 1; i <= 20000; i += 1) expected += `${i}\n`;
    assert.equal(body, JSON.stringify({
      result: { exit_code: 3, stderr: { tail: 'err', total_bytes: 3 }, stdout: { tail: expected, total_bytes: expected.length }, variant: 'exited' },
    }));

    // The frames travel over the WebSocket and the result by HTTP: the last
    // frames may land just after the result.
    const last = (channel, total) => (f) => run.mine('operation.output')(f) && f.msg.channel === channel
      && f.msg.bytes_total === total;
    await session.conn.frames.reader().find(last('stdout', expected.length), undefined, 'the last stdout frame');
    await session.conn.frames.reader().find(last('stderr', 3), undefined, 'the last stderr frame');
    const frames = run.outputs();
    assert.ok(frames.length > 1, 'output streams in more than one frame');
    let offset = 0;
    const text = { stdout: '', stderr: '' };
    for (const { raw, msg } of frames) {
      // Members in their declared order, compact.
      assert.deepEqual(Object.keys(msg), ['type', 'invocation_id', 'output', 'channel', 'bytes_total', 'lines_total', 'offset']);
      assert.equal(raw, JSON.stringify(msg));
      assert.equal(msg.offset, offset);
      offset += Buffer.byteLength(msg.output);
      text[msg.channel] += msg.output;
      if (msg.channel === 'stdout') {
        assert.equal(msg.bytes_total, Buffer.byteLength(text.stdout));
        assert.equal(msg.lines_total, text.stdout.split('\n').length - 1);
      }
    }
    assert.deepEqual(text, { stdout: expected, stderr: 'err' });
  });

  test('children start with default signals: a pipeline ended by head is quiet', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bash-');
    const run = await start(session, dir, { command: 'yes | head -1' }, 2);
    assert.equal(await run.result(), JSON.stringify({
      result: {
        exit_code: 0,
        output: { segments: [{ channel: 'stdout', text: 'y\n' }], stderr_total_bytes: 0, stdout_total_bytes: 2, truncated: false },
        variant: 'exited',
      },
    }));
  });

  test('a detach re-arms the time limit and is announced each time', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bash-');
    // The command waits for the test, which lets it go once the first time
    // limit has passed: it can only end normally if the detach lifted it.
    // The limit leaves the detach room to arrive on a loaded machine.
    const limitMs = LOAD_ROOM_MS;
    const run = await start(session, dir, {
      command: 'echo ready; until [ -e go ]; do sleep 0.05; done; echo done',
      timeout_secs: limitMs / 1000,
    }, 2);
    // The limit was armed before the command could print.
    const ready = await run.printed('ready\n');
    session.conn.send({ type: 'operation.detach', invocation_id: run.id });
    assert.equal((await run.frames.find(run.mine('operation.detached'), undefined, 'first detached')).raw,
      `{"type":"operation.detached","invocation_id":"${run.id}"}`);
    session.conn.send({ type: 'operation.detach', invocation_id: run.id, timeout_secs: 10 });
    await run.frames.find(run.mine('operation.detached'), undefined, 'second detached');
    await sleep(ready.at + limitMs - now());
    writeFileSync(path.join(dir, 'go'), '');
    const body = JSON.parse(await run.result());
    assert.equal(body.result.variant, 'exited');
    assert.deepEqual(body.result.output.segments, [{ channel: 'stdout', text: 'ready\ndone\n' }]);

    // A later cap that fires reports the budget of the detach.
    const capped = await start(session, dir, { command: 'echo start; sleep 30', timeout_secs: 30 }, 2);
    await capped.printed('start\n');
    session.conn.send({ type: 'operation.detach', invocation_id: capped.id, timeout_secs: 0.5 });
    assert.equal(await capped.result(), JSON.stringify({
      result: {
        after_secs: 0.5,
        output: { segments: [{ channel: 'stdout', text: 'start\n' }], stderr_total_bytes: 0, stdout_total_bytes: 6, truncated: false },
        variant: 'timed_out',
      },
    }));
  });

  test('the time limit, and a cancel that lets the command clean up', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bash-');
    const began = now();
    const timed = await start(session, dir, { command: 'echo $$; sleep 30', timeout_secs: 0.5 });
    const body = JSON.parse(await timed.result());
    const took = now() - began;
    assert.equal(body.result.variant, 'timed_out');
    assert.equal(body.result.after_secs, 0.5);
    assert.ok(took >= 500 && took <= 500 + LOAD_ROOM_MS, `the result came after ${Math.round(took)} ms`);
    // Killed and reaped: no process, no zombie.
    const pid = Number.parseInt(body.result.stdout.tail, 10);
    assert.throws(() => readFileSync(`/proc/${pid}/stat`));

    const run = await start(session, dir, { command: "trap 'echo bye; exit 0' TERM; echo ready; sleep 30 & wait" });
    await run.printed('ready\n');
    session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
    assert.equal(await run.result(), JSON.stringify({
      result: { stderr: { tail: '', total_bytes: 0 }, stdout: { tail: 'ready\nbye\n', total_bytes: 10 }, variant: 'cancelled' },
    }));
  });

  test('refused input and commands that cannot start', async (t) => {
    const session = await registered(t);
    const dir = tempDir(t, 'zorv-e2e-bash-');
    const cases = [
      [{ command: 5 }, { code: 'invalid_input', message: 'invalid proc.bash input: invalid type: integer `5`, expected a string' }],
      [{ command: 'ls', timeout_secs: 0 }, { code: 'invalid_input', message: 'invalid proc.bash input: timeout_secs must be a positive finite number, got 0' }],
      [{ command: 'echo a\u0000b' }, { code: 'spawn_failed', message: 'failed to spawn bash: nul byte found in provided data' }],
    ];
    for (const [input, error] of cases) {
      const run = await start(session, dir, input);
      assert.equal(await run.result(), JSON.stringify({ error }));
    }
  });

  test('the workload control group, the OOM score and the environment of a command', async (t) => {
    const group = tempDir(t, 'zorv-e2e-cgroup-');
    writeFileSync(path.join(group, 'cgroup.procs'), '');
    const session = await registered(t, {
      toolbox: {
        env: {
          ZORV_WORKLOAD_CGROUP: group,
          ZORV_TOOLBOX_LOG: 'info',
          ZORV_WORKER_IDENTITY: 'worker-7',
          FLY_REGION: 'ams',
          PRIMARY_REGION: 'ams',
        },
      },
    });
    // A raised score, as a supervisor may give the toolbox: its commands
    // must start from 0 all the same.
    writeFileSync(`/proc/${session.tb.pid}/oom_score_adj`, '300');
    const dir = tempDir(t, 'zorv-e2e-bash-');
    const run = await start(session, dir, {
      command: 'echo $$; cat /proc/self/oom_score_adj; echo "${ZORV_TOOLBOX_LOG-unset} ${ZORV_WORKER_IDENTITY-unset} ${FLY_REGION-unset} ${PRIMARY_REGION-unset}"',
    });
    const body = JSON.parse(await run.result());
    const [pid, score, env] = body.result.stdout.tail.split('\n');
    assert.equal(readFileSync(path.join(group, 'cgroup.procs'), 'utf8'), `${pid}\n`);
    const root = execFileSync('id', ['-u']).toString().trim() === '0';
    assert.equal(score, root ? '0' : '300');
    assert.equal(env, 'unset worker-7 unset unset');
  });
});
