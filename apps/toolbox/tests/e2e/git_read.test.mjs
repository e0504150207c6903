// git.state, git.refs, git.show_file and git.commit_info through the real
// program, against repositories built here with the installed git, and
// against a stand-in git on PATH where the runner itself is on trial.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DATE, gitEnv, processGone } from './git_env.mjs';
import { LOAD_ROOM_MS, execute, firstLine, now, registered, sleep, tempDir } from './harness.mjs';

function gitIn(dir, home, args, extra = {}) {
  return execFileSync('git', args, { cwd: dir, env: { ...process.env, ...gitEnv(home), ...extra } }).toString();
}

// A repository with two commits on main, an annotated tag on the first,
// a staged-then-edited file and an untracked one.
function buildRepo(t) {
  const base = tempDir(t, 'zorv-e2e-git-');
  const home = path.join(base, 'home');
  const repo = path.join(base, 'r');
  mkdirSync(home);
  mkdirSync(repo);
  const git = (...args) => gitIn(repo, home, args).trim();
  git('init', '-q', '-b', 'main');
  writeFileSync(path.join(repo, 'a.txt'), 'first\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'root commit\n\nwith a body');
  const c1 = git('rev-parse', 'HEAD');
  git('tag', '-a', '-m', 'release', 'v1');
  writeFileSync(path.join(repo, 'a.txt'), 'second\n');
  writeFileSync(path.join(repo, 'big.txt'), 'b'.repeat(900));
  git('add', '-A');
  gitIn(repo, home, ['commit', '-q', '-m', 'second'], { GIT_COMMITTER_DATE: '2024-02-01T00:00:00+00:00' });
  const c2 = git('rev-parse', 'HEAD');
  writeFileSync(path.join(repo, 'a.txt'), 'staged\n');
  git('add', 'a.txt');
  writeFileSync(path.join(repo, 'a.txt'), 'edited again\n');
  writeFileSync(path.join(repo, 'new.txt'), 'untracked\n');
  return { base, home, repo, c1, c2 };
}

async function call(session, dir, operation, input) {
  const run = await execute(session, dir, operation, 1, input, 'inv-git');
  return (await run.post()).body;
}

const q = JSON.stringify;

describe('reading git repositories through the program', { concurrency: true }, () => {
  test('git.state, git.refs, git.commit_info and git.show_file on one repository', async (t) => {
    const { base, home, repo, c1, c2 } = buildRepo(t);
    const session = await registered(t, { toolbox: { env: gitEnv(home) } });

    assert.equal(await call(session, base, 'git.state', { path: 'r' }),
      `{"result":{"branch":"main","head_oid":"${c2}","in_progress":null,"root":${q(repo)},"staged_count":1,`
      + '"unstaged_count":1,"untracked_count":1,"upstream":null,"variant":"state"}}');
    assert.equal(await call(session, base, 'git.state', ['home']), '{"result":{"variant":"not_a_repo"}}');
    // A repository of another user, which git refuses: its own words, not "no repository".
    if (process.getuid() === 0) {
      const foreign = path.join(base, 'foreign');
      mkdirSync(foreign);
      gitIn(foreign, home, ['init', '-q']);
      execFileSync('chown', ['-R', '4242:4242', foreign]);
      assert.equal(await call(session, base, 'git.state', { path: 'foreign' }), q({ error: { code: 'io_error',
        message: `git rev-parse failed: fatal: detected dubious ownership in repository at '${foreign}'\n`
          + `To add an exception for this directory, call:\n\n\tgit config --global --add safe.directory ${foreign}` } }));
    } else {
      t.diagnostic('not root: no repository of another user to refuse');
    }
    assert.equal(await call(session, base, 'git.state', []),
      '{"error":{"code":"invalid_input","message":"invalid git.state input: invalid length 0, expected struct GitStateInputV1 with 1 element"}}');

    assert.equal(await call(session, base, 'git.refs', { path: 'r' }),
      `{"result":{"head_branch":"main","refs":[`
      + `{"committed_at":"2024-02-01T00:00:00+00:00","kind":"local_branch","name":"main","oid":"${c2}"},`
      + `{"committed_at":"${DATE}","kind":"tag","name":"v1","oid":"${c1}"}],"root":${q(repo)},"truncated":false,"variant":"refs"}}`);

    const info = JSON.parse(await call(session, repo, 'git.commit_info', { path: '.', oids: [c1.slice(0, 7), 'deadbeef', c2] }));
    assert.deepEqual(info.result.unknown, ['deadbeef']);
    assert.deepEqual(info.result.omitted, []);
    assert.equal(JSON.stringify(info.result.commits[0]),
      `{"author_email":"ada@example.test","author_name":"Ada Author","authored_at":"${DATE}","committed_at":"${DATE}",`
      + `"message":"root commit\\n\\nwith a body\\n","message_truncated":false,"oid":"${c1}","parents":[],"subject":"root commit"}`);
    assert.deepEqual(info.result.commits[1].parents, [c1]);
    assert.equal(await call(session, base, 'git.commit_info', { path: 'home', oids: ['HEAD'] }),
      '{"error":{"code":"invalid_input","message":"oids must be hex commit ids"}}');

    assert.equal(await call(session, repo, 'git.show_file', {
      path: '.',
      files: [{ file: 'big.txt' }, { file: 'a.txt' }, { file: 'a.txt', oid: c1 }, ['nope'], { file: 'a.txt', oid: 'abcdef12' }],
      content_budget_bytes: 906,
    }), `{"result":{"entries":[{"content":"${'b'.repeat(900)}","oid":"${c2}","variant":"file"},`
      + `{"variant":"omitted"},{"content":"first\\n","oid":"${c1}","variant":"file"},`
      + `{"variant":"not_found"},{"variant":"unknown_commit"}],"root":${q(repo)},"variant":"files"}}`);
    assert.equal(await call(session, repo, 'git.show_file', { path: '.', files: [{ file: 'a', oid: 'head' }] }),
      '{"error":{"code":"invalid_input","message":"oid must be HEAD or a hex object id"}}');
  });

  test('git children run in the workload control group', async (t) => {
    const { base, home, repo } = buildRepo(t);
    const group = tempDir(t, 'zorv-e2e-cgroup-');
    writeFileSync(path.join(group, 'cgroup.procs'), '');
    const session = await registered(t, { toolbox: { env: { ...gitEnv(home), ZORV_WORKLOAD_CGROUP: group } } });
    const state = JSON.parse(await call(session, base, 'git.state', { path: 'r' }));
    assert.equal(state.result.root, repo);
    // The wrapper moved a git process (not the toolbox) into the group.
    const pid = readFileSync(path.join(group, 'cgroup.procs'), 'utf8');
    assert.match(pid, /^\d+\n$/);
    assert.notEqual(Number.parseInt(pid, 10), session.tb.pid);
  });

  test('no git on PATH answers git_unavailable', async (t) => {
    const { base, home } = buildRepo(t);
    const empty = tempDir(t, 'zorv-e2e-nogit-');
    const session = await registered(t, { toolbox: { env: { ...gitEnv(home), PATH: empty } } });
    for (const op of ['git.state', 'git.refs']) {
      assert.equal(await call(session, base, op, { path: 'r' }), '{"result":{"variant":"git_unavailable"}}');
    }
  });

  test('a stand-in git shows the command line, the environment and cancellation', async (t) => {
    const bin = tempDir(t, 'zorv-e2e-fakegit-');
    const log = path.join(bin, 'argv');
    const pidFile = path.join(bin, 'pid');
    // Discovery answers with a root and git dir; for-each-ref prints one
    // ref named after the two switches; status hangs until it is killed.
    writeFileSync(path.join(bin, 'git'), `#!/bin/bash
echo "$*" >> ${log}
case "$3" in
  rev-parse) printf '%s\\n%s\\n' "$2" "$2/.git" ;;
  for-each-ref) printf 'refs/heads/%s%s\\000abc\\000${DATE}\\n' "$GIT_TERMINAL_PROMPT" "$GIT_OPTIONAL_LOCKS" ;;
  symbolic-ref) echo "refs/heads/\${ZORV_TOKEN-none}" ;;
  status) echo $$ > ${pidFile}; exec sleep 60 ;;
esac
`);
    chmodSync(path.join(bin, 'git'), 0o755);
    const session = await registered(t, {
      toolbox: {
        env: {
          PATH: `${bin}:${process.env.PATH}`,
          GIT_TERMINAL_PROMPT: '1',
          GIT_OPTIONAL_LOCKS: '1',
          ZORV_TOKEN: 'secret',
        },
      },
    });
    const work = tempDir(t, 'zorv-e2e-fakework-');
    assert.equal(await call(session, work, 'git.refs', { path: 'sub' }),
      `{"result":{"head_branch":"none","refs":[{"committed_at":"${DATE}","kind":"local_branch","name":"00","oid":"abc"}],`
      + `"root":${q(path.join(work, 'sub'))},"truncated":false,"variant":"refs"}}`);
    const argv = readFileSync(log, 'utf8').split('\n');
    assert.equal(argv[0], `-C ${path.join(work, 'sub')} rev-parse --show-toplevel --absolute-git-dir`);
    assert.ok(argv[1].startsWith(`-C ${path.join(work, 'sub')} for-each-ref --sort=-creatordate --format=%(if)`), argv[1]);
    assert.equal(argv[2], `-C ${path.join(work, 'sub')} symbolic-ref --quiet HEAD`);

    const run = await execute(session, work, 'git.state', 1, { path: 'sub' }, 'inv-git');
    const pid = Number.parseInt(await firstLine(pidFile), 10);
    const cancelled = session.conn.send({ type: 'operation.cancel', invocation_id: run.id });
    assert.equal((await run.post()).body,
      '{"error":{"code":"cancelled","message":"git operation was cancelled while git was running"}}');
    assert.ok(now() - cancelled <= LOAD_ROOM_MS, `the result came ${Math.round(now() - cancelled)} ms after the cancel`);
    // Asked to end, it has (the toolbox reaps it once the grace for git's
    // stragglers is over; until then a zombie is gone as well).
    for (const until = now() + LOAD_ROOM_MS; !processGone(pid) && now() < until;) await sleep(10);
    assert.ok(processGone(pid));
  });
});
