// git.fetch, git.push and git.pull through the real program, against bare
// repositories on disk used as remotes and an HTTP remote that wants a
// password; and a pull cancelled while git fetches.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';

import { gitEnv } from './git_env.mjs';
import { LOAD_ROOM_MS, execute, firstLine, now, registered, sleep, tempDir } from './harness.mjs';

// A bare remote with one commit on main, the clone "a" tracking it, and
// "seed", from which the upstream's new commits are pushed.
function buildRemote(t) {
  const base = tempDir(t, 'zorv-e2e-gitc-');
  const home = path.join(base, 'home');
  mkdirSync(home);
  const git = (dir, ...args) =>
    execFileSync('git', args, { cwd: dir, env: { ...process.env, ...gitEnv(home) } }).toString().trim();
  const remote = path.join(base, 'remote.git');
  const seed = path.join(base, 'seed');
  mkdirSync(remote);
  mkdirSync(seed);
  git(remote, 'init', '-q', '--bare', '-b', 'main');
  git(seed, 'init', '-q', '-b', 'main');
  const advance = (content) => {
    writeFileSync(path.join(seed, 'f.txt'), content);
    git(seed, 'add', '-A');
    git(seed, 'commit', '-q', '-m', content);
    git(seed, 'push', '-q', remote, 'main');
    return git(seed, 'rev-parse', 'HEAD');
  };
  const first = advance('one\n');
  git(base, 'clone', '-q', remote, 'a');
  return { base, home, git, remote, a: path.join(base, 'a'), advance, first };
}

async function call(session, dir, operation, input) {
  const run = await execute(session, dir, operation, 1, input, 'inv-gitc');
  return (await run.post()).body;
}

const q = JSON.stringify;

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
    const gone = () => {
      try {
        return / Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return true;
      }
    };
    for (const until = now() + LOAD_ROOM_MS; !gone() && now() < until;) await sleep(10);
    assert.ok(gone());
    assert.equal(git(a, 'for-each-ref', 'refs/zorv/'), '');
  });
});
