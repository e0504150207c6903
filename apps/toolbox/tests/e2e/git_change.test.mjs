// git.fetch, git.push and git.pull through the real program, against bare
// repositories on disk used as remotes and an HTTP remote that wants a
// password; and a pull cancelled while git fetches.

import assert from 'node:assert/strict';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';

import { buildRemote, gitEnv, processGone } from './git_env.mjs';
import { LOAD_ROOM_MS, WAIT_MS, awaitMarked, execute, firstLine, marked, now, registered, sleep } from './harness.mjs';

async function call(session, dir, operation, input) {
  const run = await execute(session, dir, operation, 1, input, 'inv-gitc');
  return (await run.post()).body;
}

const q = JSON.stringify;

let seq = 0;

// git's transport (its ssh) deaf to SIGTERM, with a child of its own, both
// sleeping a length no other process on the machine sleeps: the mark.
// Whatever of them a failed test leaves is killed when it ends.
function deafTransport(t, { base, git, a }) {
  const mark = `1000.${process.pid}${++seq}${Date.now() % 100000}`;
  const ssh = path.join(base, 'deaf-ssh');
  writeFileSync(ssh, `#!/bin/bash\ntrap '' TERM\n(exec sleep ${mark}) &\nexec sleep ${mark}\n`);
  chmodSync(ssh, 0o755);
  git(a, 'config', 'core.sshCommand', ssh);
  git(a, 'remote', 'set-url', 'origin', 'ssh://zorv.invalid/repo.git');
  t.after(() => {
    for (const pid of marked(mark)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  });
  return ['sleep', mark];
}

describe('changing git repositories through the program', { concurrency: true }, () => {
  test('fetch, pull and push against a bare remote on disk', async (t) => {
    const { base, home, git, remote, a, advance, first } = buildRemote(t);
    const session = await registered(t, { toolbox: { env: gitEnv(home) } });

    const next = advance('two\n');
    assert.equal(await call(session, base, 'git.fetch', { path: 'a', prune: true }),
      `{"result":{"remote":"origin","root":${q(a)},"variant":"fetched"}}`);
    assert.equal(git(a, 'rev-parse', 'origin/main'), next);
    assert.equal(git(a, 'rev-parse', 'HEAD'), first);

    assert.equal(await call(session, base, 'git.pull', { path: 'a' }),
      `{"result":{"branch":"main","from_oid":"${first}","remote":"origin","root":${q(a)},"to_oid":"${next}","variant":"pulled"}}`);
    assert.equal(readFileSync(path.join(a, 'f.txt'), 'utf8'), 'two\n');
    assert.equal(await call(session, a, 'git.pull', { path: '.' }),
      `{"result":{"branch":"main","remote":"origin","root":${q(a)},"variant":"up_to_date"}}`);
    assert.equal(git(a, 'for-each-ref', 'refs/zorv/'), '');

    git(a, 'checkout', '-q', '-b', 'feat');
    writeFileSync(path.join(a, 'feat.txt'), 'x\n');
    git(a, 'add', '-A');
    git(a, 'commit', '-q', '-m', 'feat');
    assert.equal(await call(session, a, 'git.push', { path: '.' }),
      `{"result":{"branch":"feat","remote":"origin","root":${q(a)},"variant":"no_upstream"}}`);
    assert.equal(await call(session, a, 'git.push', { path: '.', set_upstream: true }),
      `{"result":{"branch":"feat","remote":"origin","root":${q(a)},"variant":"pushed"}}`);
    assert.equal(git(remote, 'rev-parse', 'feat'), git(a, 'rev-parse', 'HEAD'));

    assert.equal(await call(session, base, 'git.fetch', { path: 'a', remote: '--upload-pack=x' }),
      '{"error":{"code":"invalid_input","message":"remote is not a valid remote name"}}');
    assert.equal(await call(session, base, 'git.pull', {}),
      '{"error":{"code":"invalid_input","message":"invalid git.pull input: missing field `path`"}}');
    assert.equal(await call(session, base, 'git.push', { path: 'home' }), '{"result":{"variant":"not_a_repo"}}');
  });

  test('a remote that wants a password fails at once with git\'s own text', async (t) => {
    const { home, git, a } = buildRemote(t);
    let requests = 0;
    const server = http.createServer((req, res) => {
      requests += 1;
      res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="repo"' });
      res.end();
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    t.after(() => server.close());
    git(a, 'remote', 'set-url', 'origin', `http://127.0.0.1:${server.address().port}/repo.git`);
    const session = await registered(t, { toolbox: { env: gitEnv(home) } });

    for (const [op, variant] of [['git.fetch', 'fetch_failed'], ['git.push', 'push_failed'], ['git.pull', 'fetch_failed']]) {
      const began = Date.now();
      const { result } = JSON.parse(await call(session, a, op, { path: '.' }));
      assert.ok(Date.now() - began < 10_000, op);
      assert.equal(result.variant, variant, op);
      assert.equal(result.exit_code, 128, op);
      assert.equal(result.remote, 'origin', op);
      assert.match(result.stderr, /terminal prompts disabled$/, op);
      assert.equal('branch' in result, op === 'git.push', op);
    }
    assert.ok(requests > 0);
    assert.equal(git(a, 'for-each-ref', 'refs/zorv/'), '');
  });

  test('a pull cancelled while git fetches answers at once and leaves nothing behind', async (t) => {
    const { base, home, git, a, advance } = buildRemote(t);
    advance('two\n');
    // The remote's upload-pack, started by git, hangs.
    const helper = path.join(base, 'hang-upload-pack');
    const pidFile = path.join(base, 'helper-pid');
    writeFileSync(helper, `#!/bin/bash\necho $$ > ${pidFile}\nexec sleep 60\n`);
    chmodSync(helper, 0o755);
    git(a, 'config', 'remote.origin.uploadpack', helper);
    const session = await registered(t, { toolbox: { env: gitEnv(home) } });

    const run = await execute(session, a, 'git.pull', 1, { path: '.' }, 'inv-gitc');
    const pid = Number.parseInt(await firstLine(pidFile), 10);
    const cancelled = session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
    assert.equal((await run.post()).body,
      '{"error":{"code":"cancelled","message":"git operation was cancelled while git was running"}}');
    assert.ok(now() - cancelled <= LOAD_ROOM_MS, `the result came ${Math.round(now() - cancelled)} ms after the cancel`);
    // git's own child is gone as well (a zombie no one reaps counts as gone).
    for (const until = now() + LOAD_ROOM_MS; !processGone(pid) && now() < until;) await sleep(10);
    assert.ok(processGone(pid));
    assert.equal(git(a, 'for-each-ref', 'refs/zorv/'), '');
  });

  // The program may end within the grace a cancelled git's group has
  // before SIGKILL, or while git still runs: either way what git started
  // goes with it.
  const stops = [
    ['cancelled, then the program stopped at once', true],
    ['the program stopped while git fetches', false],
  ];
  for (const [name, cancelFirst] of stops) {
    test(`a transport deaf to SIGTERM is gone once the program has exited: ${name}`, async (t) => {
      const remote = buildRemote(t);
      const sleeper = deafTransport(t, remote);
      const session = await registered(t, { toolbox: { env: gitEnv(remote.home) } });
      const run = await execute(session, remote.a, 'git.fetch', 1, { path: '.' }, 'inv-gitc');
      await awaitMarked(sleeper[1], 2, WAIT_MS, sleeper);
      if (cancelFirst) {
        session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
        assert.match((await run.post()).body, /^{"error":{"code":"cancelled",/);
      }
      session.tb.closeStdin();
      const exit = await session.tb.waitExit(15_000 + WAIT_MS);
      assert.deepEqual([exit.code, exit.signal], [0, null], session.tb.stderr);
      // SIGKILL has been sent by the time the program is gone; the kernel
      // ends the processes a moment later.
      await awaitMarked(sleeper[1], 0, LOAD_ROOM_MS, sleeper);
    });
  }
});
