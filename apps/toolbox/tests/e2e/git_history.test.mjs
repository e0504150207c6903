// git.working_tree, git.diff and git.log_page through the real program,
// against repositories the installed git builds for each test.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { DATE, gitEnv } from './git_env.mjs';
import { execute, registered, tempDir } from './harness.mjs';

// git for the fixtures: a fixed identity and date, no user or system
// configuration. The toolbox runs with an empty HOME and the same switch.
function gitIn(dir, home) {
  const env = { ...process.env, ...gitEnv(home) };
  return (...args) => execFileSync('git', args, { cwd: dir, env, encoding: 'utf8' }).trim();
}

// A repository "repo" inside a fresh workdir, on branch main.
function repo(t) {
  const dir = realpathSync(tempDir(t, 'zorv-e2e-git-'));
  const root = path.join(dir, 'repo');
  mkdirSync(root);
  const git = gitIn(root, dir);
  git('init', '-q', '-b', 'main');
  const put = (rel, text) => writeFileSync(path.join(root, rel), text);
  const commit = (message) => {
    git('add', '-A');
    git('commit', '-q', '--allow-empty', '-m', message);
    return git('rev-parse', 'HEAD');
  };
  return { dir, root, git, put, commit };
}

async function session(t) {
  return registered(t, { toolbox: { env: { GIT_CONFIG_NOSYSTEM: '1' } } });
}

async function call(s, dir, operation, version, input) {
  const run = await execute(s, dir, operation, version, input, 'inv-git');
  return (await run.post()).body;
}

describe('git history operations through the program', { concurrency: true }, () => {
  test('git.working_tree lists changes with counts and patches', async (t) => {
    const s = await session(t);
    const r = repo(t);
    r.put('a.txt', 'one\ntwo\n');
    const head = r.commit('base');
    const clean = `{"result":{"branch":"main","entries":[],"head_oid":"${head}","in_progress":null,` +
      `"root":"${r.root}","truncated_at":null,"upstream":null,"variant":"working_tree"}}`;
    assert.equal(await call(s, r.dir, 'git.working_tree', 1, { path: 'repo' }), clean);

    r.put('a.txt', 'one\nTWO\n');
    r.put('new.txt', 'x\n');
    const changed = JSON.parse(await call(s, r.dir, 'git.working_tree', 1, ['repo']));
    assert.deepEqual(changed.result.entries, [
      {
        additions: 1, binary: false, deletions: 1, orig_path: null, patch_omitted: false, path: 'a.txt',
        staged: null, unstaged: 'modified',
        patch: 'diff --git a/a.txt b/a.txt\nindex 814f4a4..879de50 100644\n--- a/a.txt\n+++ b/a.txt\n' +
          '@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n',
      },
      {
        additions: 1, binary: false, deletions: 0, orig_path: null, patch_omitted: false, path: 'new.txt',
        staged: null, unstaged: 'untracked',
        patch: 'diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex 0000000..587be6b\n--- /dev/null\n' +
          '+++ b/new.txt\n@@ -0,0 +1 @@\n+x\n',
      },
    ]);

    const budgetless = JSON.parse(await call(s, r.dir, 'git.working_tree', 1,
      { path: 'repo', paths: ['a.txt'], patch_budget_bytes: 0 }));
    assert.deepEqual(budgetless.result.entries.map((e) => [e.path, e.patch, e.patch_omitted, e.additions]),
      [['a.txt', null, true, 1]]);

    assert.equal(await call(s, r.dir, 'git.working_tree', 1, { path: 'elsewhere' }),
      '{"result":{"variant":"not_a_repo"}}');
    assert.equal(await call(s, r.dir, 'git.working_tree', 1, { path: 'repo', paths: Array(513).fill('a') }),
      '{"error":{"code":"invalid_input","message":"paths exceeds the 512-entry cap"}}');
    assert.equal(await call(s, r.dir, 'git.working_tree', 1, {}),
      '{"error":{"code":"invalid_input","message":"invalid git.working_tree input: missing field `path`"}}');
  });

  test('git.diff reports the changes between two commits', async (t) => {
    const s = await session(t);
    const r = repo(t);
    r.put('a.txt', 'x\n');
    const c1 = r.commit('root');
    assert.equal(await call(s, r.dir, 'git.diff', 1, { path: 'repo', to: 'HEAD' }),
      '{"result":{"entries":[{"additions":1,"binary":false,"deletions":0,"kind":"added","orig_path":null,' +
      '"patch":"diff --git a/a.txt b/a.txt\\nnew file mode 100644\\nindex 0000000..587be6b\\n--- /dev/null\\n' +
      '+++ b/a.txt\\n@@ -0,0 +1 @@\\n+x\\n","patch_omitted":false,"path":"a.txt"}],"from_oid":null,' +
      `"root":"${r.root}","to_oid":"${c1}","truncated_at":null,"variant":"diff"}}`);

    r.git('mv', 'a.txt', 'b.txt');
    const c2 = r.commit('rename');
    assert.equal(await call(s, r.dir, 'git.diff', 1, { path: 'repo', to: c2.slice(0, 8), from: c1 }),
      '{"result":{"entries":[{"additions":0,"binary":false,"deletions":0,"kind":"renamed","orig_path":"a.txt",' +
      `"patch":null,"patch_omitted":false,"path":"b.txt"}],"from_oid":"${c1}","root":"${r.root}",` +
      `"to_oid":"${c2}","truncated_at":null,"variant":"diff"}}`);

    assert.equal(await call(s, r.dir, 'git.diff', 1, { path: 'repo', to: 'nope', from: 'nope' }),
      '{"result":{"variant":"unknown_rev","which":"to"}}');
    assert.equal(await call(s, r.dir, 'git.diff', 1, { path: 'repo', to: '--output=x' }),
      '{"error":{"code":"invalid_input","message":"to must be a rev name or commit id (no leading \'-\', no control bytes)"}}');
  });

  test('git.log_page walks the whole history page by page', async (t) => {
    const s = await session(t);
    const r = repo(t);
    const ids = [];
    for (let i = 0; i < 5; i++) {
      r.put('f.txt', `${i}\n`);
      ids.unshift(r.commit(`c${i}`));
    }

    const first = JSON.parse(await call(s, r.dir, 'git.log_page', 2, { path: 'repo', limit: 2 })).result;
    assert.deepEqual(first.tips, [{ name: 'main', oid: ids[0] }]);
    assert.equal(first.head_oid, ids[0]);
    assert.deepEqual(first.commits[0], {
      author_email: 'ada@example.test', author_name: 'Ada Author', authored_at: DATE, committed_at: DATE,
      oid: ids[0], parents: [ids[1]], refs: [{ kind: 'head', name: 'HEAD' }, { kind: 'local_branch', name: 'main' }],
      subject: 'c4',
    });
    assert.equal(first.next_cursor, `v2:${ids[0]}:2`);

    const seen = first.commits.map((c) => c.oid);
    let cursor = first.next_cursor;
    while (cursor) {
      const page = JSON.parse(await call(s, r.dir, 'git.log_page', 2, { path: 'repo', limit: 2, cursor })).result;
      assert.equal(page.tips, null);
      seen.push(...page.commits.map((c) => c.oid));
      cursor = page.next_cursor;
    }
    assert.deepEqual(seen, ids);
    assert.deepEqual(JSON.parse(await call(s, r.dir, 'git.log_page', 2,
      { path: 'repo', cursor: `v2:${ids[4]}:0` })).result.commits.map((c) => c.parents), [[]]);

    for (const bad of ['v2:abc:0', 'v2:abcd:-1', 'v2:abcd:', `v1:${ids[0]}:2`, `v2:${'e'.repeat(40)}:0`]) {
      assert.equal(await call(s, r.dir, 'git.log_page', 2, { path: 'repo', cursor: bad }),
        '{"result":{"variant":"expired_cursor"}}', bad);
    }
    assert.equal(await call(s, r.dir, 'git.log_page', 2, { path: 'repo', refs: Array(33).fill('main') }),
      '{"error":{"code":"invalid_input","message":"refs exceeds the 32-entry cap"}}');
  });
});
