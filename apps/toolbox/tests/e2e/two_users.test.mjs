// The program run by one user while another user of the machine watches the
// directories it writes in: nothing it writes is open to them while it is
// written, and their link in a sticky directory does not take a write
// elsewhere.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  existsSync,
  lchownSync,
  mkdirSync,
  readFileSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { asUser, execute, reachableBy, readTokenOf, registered, tempDir, toolboxBinary } from './harness.mjs';

// Users nothing else on the machine is: the program's and the other one.
const uidBase = 43000 + (process.pid % 1000) * 4;
const USER = uidBase;
const OTHER = uidBase + 1;

const root = process.getuid() === 0;

async function call(session, dir, operation, version, input) {
  const run = await execute(session, dir, operation, version, input, 'inv-users');
  return JSON.parse((await run.post()).body);
}

// A directory of the program's user.
function usersDir(t) {
  const dir = tempDir(t, 'zorv-e2e-users-');
  chownSync(dir, USER, USER);
  chmodSync(dir, 0o755);
  return dir;
}

// The other user running one of the scripts beside this file, which says
// "ready" once it watches and what it did once its input ends: stop() gives
// that.
async function asOther(t, script, ...scriptArgs) {
  const [file, ...args] = [...asUser(OTHER), '/usr/bin/python3', '-B', script, ...scriptArgs];
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  assert.equal((await lines.next()).value, 'ready');
  return {
    async stop() {
      child.stdin.end();
      return JSON.parse((await lines.next()).value);
    },
  };
}

const opener = fileURLToPath(new URL('./open_what_appears.py', import.meta.url));
const replacer = fileURLToPath(new URL('./replace_what_is_written.py', import.meta.url));
// The other user opening whatever appears in `dir`.
const watching = (t, dir) => asOther(t, opener, dir);

// A build under a private directory (a checkout in a mktemp -d one) is out
// of the other users' reach.
const skip = (!root && 'needs root to run the program as a user and watch as another') ||
  ((!reachableBy(USER, '-x', toolboxBinary()) || !reachableBy(OTHER, '-r', opener) || !reachableBy(OTHER, '-r', replacer)) &&
   'the build is out of the other users\' reach here');

describe('another user on the machine', { skip }, () => {
  test('a private file written and edited under umask 0 is never open to them', async (t) => {
    const session = await registered(t, {
      toolbox: { wrapper: [...asUser(USER), 'sh', '-c', 'umask 0 && exec "$0" "$@"'] },
    });
    const dir = usersDir(t);
    const file = path.join(dir, 'private.txt');
    writeFileSync(file, 'marker0\n');
    chownSync(file, USER, USER);
    chmodSync(file, 0o600);
    const them = await watching(t, dir);

    // Long enough to write that a name open to them meanwhile is opened.
    const bulk = 'x'.repeat(1 << 20);
    for (let i = 0; i < 3; i++) {
      const marker = `marker${i}`;
      const written = await call(session, dir, 'fs.write', 1,
        { path: 'private.txt', content: `${bulk}${marker}\n`, overwrite_unread: true });
      assert.equal(written.result?.variant, 'written', JSON.stringify(written));
      const edited = await call(session, dir, 'fs.edit_replace', 2,
        { path: 'private.txt', old_string: marker, new_string: `${marker}-edited` });
      assert.equal(edited.result?.variant, 'replaced', JSON.stringify(edited));
    }
    assert.deepEqual(await them.stop(), { read: 0, write: 0, names: [] });
    assert.equal(statSync(file).mode & 0o7777, 0o600);
    assert.ok(readFileSync(file, 'utf8') === `${bulk}marker2-edited\n`, 'the content is the last edit');
  });

  test('their file renamed over one being written lends the new content nothing', async (t) => {
    // The user keeps their files to themselves.
    const session = await registered(t, {
      toolbox: { wrapper: [...asUser(USER), 'sh', '-c', 'umask 077 && exec "$0" "$@"'] },
    });
    const dir = usersDir(t);
    // A directory of a group both belong to, as a project's.
    const group = path.join(dir, 'group');
    mkdirSync(group);
    chownSync(group, USER, OTHER);
    chmodSync(group, 0o2770);
    const file = path.join(group, 'f.txt');
    const bulk = 's'.repeat(4 << 20);
    const cases = [
      { what: 'fs.write with the token', exists: true, guarded: true, operation: 'fs.write', version: 1,
        input: (secret, token) => ({ path: 'group/f.txt', content: secret, expected_read_token: token }) },
      { what: 'fs.write of a new file', exists: false, operation: 'fs.write', version: 1,
        input: (secret) => ({ path: 'group/f.txt', content: secret }) },
      { what: 'fs.edit_replace', exists: true, operation: 'fs.edit_replace', version: 2,
        input: (secret) => ({ path: 'group/f.txt', old_string: 'marker', new_string: secret }) },
    ];
    for (const c of cases) {
      let replaced = 0;
      for (let round = 0; round < 6; round += 1) {
        const what = `${c.what}, round ${round}`;
        rmSync(file, { force: true });
        if (c.exists) {
          writeFileSync(file, 'marker\n');
          chownSync(file, USER, USER);
          chmodSync(file, 0o600);
        }
        const secret = `${bulk} secret ${round}`;
        const them = await asOther(t, replacer, group, 'f.txt');
        const answer = await call(session, dir, c.operation, c.version, c.input(secret, c.exists && readTokenOf(file)));
        replaced += (await them.stop()).replaced;
        const now = readFileSync(file, 'utf8');
        // The secret, wherever it stands, is the user's alone.
        if (now.includes(' secret ')) {
          assert.equal(statSync(file).mode & 0o7777, 0o600, what);
          assert.equal(statSync(file).uid, USER, what);
        }
        if (answer.result?.variant === 'stale_read') {
          // Theirs took the name before the rename: it stands there untouched.
          assert.ok(c.guarded, `${what}: ${JSON.stringify(answer)}`);
          assert.equal(now, 'theirs', what);
        } else if (answer.error) {
          // Theirs renamed over it after the rename: not answered as written.
          assert.deepEqual(answer.error, { code: 'io_error',
            message: `Failed to write ${file}: another user's file took the place of the one written` }, what);
        } else {
          assert.ok(['written', 'replaced'].includes(answer.result?.variant), `${what}: ${JSON.stringify(answer)}`);
        }
      }
      t.diagnostic(`${c.what}: replaced ${replaced} times in 6 rounds`);
    }
  });

  test('their link in a sticky directory is not followed, the user\'s own is', async (t) => {
    const session = await registered(t, { toolbox: { wrapper: asUser(USER) } });
    const dir = usersDir(t);
    const tmp = path.join(dir, 'tmp');
    mkdirSync(tmp);
    chmodSync(tmp, 0o1777);
    const home = path.join(dir, 'home');
    mkdirSync(home);
    chownSync(home, USER, USER);
    symlinkSync(path.join(home, 'theirs.txt'), path.join(tmp, 'theirs'));
    lchownSync(path.join(tmp, 'theirs'), OTHER, OTHER);
    symlinkSync(path.join(home, 'own.txt'), path.join(tmp, 'own'));
    lchownSync(path.join(tmp, 'own'), USER, USER);

    const link = path.join(tmp, 'theirs');
    assert.deepEqual(await call(session, dir, 'fs.write', 1, { path: 'tmp/theirs', content: 'x' }), {
      error: {
        code: 'io_error',
        message: `Failed to write ${link}: Permission denied: the symbolic link "${link}" in a sticky ` +
          'world-writable directory belongs to another user and is not followed',
      },
    });
    assert.equal(existsSync(path.join(home, 'theirs.txt')), false);

    const own = await call(session, dir, 'fs.write', 1, { path: 'tmp/own', content: 'x' });
    assert.equal(own.result?.variant, 'written', JSON.stringify(own));
    assert.equal(readFileSync(path.join(home, 'own.txt'), 'utf8'), 'x');
  });
});
