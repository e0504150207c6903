// Names that are not UTF-8 (here a home directory holding the byte 0xFF,
// which "~/" paths expand to) reach results, error texts and log lines
// through many operations: each goes out as UTF-8, the bad byte shown as
// U+FFFD.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';

import { gitEnv } from './git_env.mjs';
import { execute, registered } from './harness.mjs';

const utf8 = new TextDecoder('utf-8', { fatal: true });

// The program's HOME is "<harness home>/\xff-home", made before it starts.
const RAW_HOME = ['bash', '-c', 'HOME="$HOME/$(printf "\\xff")-home"; mkdir "$HOME"; exec "$0" "$@"'];

test('error texts and results quoting a path that is not UTF-8 are answered, the byte shown as U+FFFD', async (t) => {
  const session = await registered(t, { toolbox: { wrapper: RAW_HOME } });
  const { tb } = session;
  const raw = (rel) => Buffer.concat([Buffer.from(`${tb.home}/`), Buffer.from([0xff]), Buffer.from(rel)]);
  const home = `${tb.home}/\ufffd-home`;
  writeFileSync(raw('-home/f.txt'), 'hello\n');
  writeFileSync(raw('-home/latin1.txt'), Buffer.from('f\xfcr\n', 'latin1'));
  mkdirSync(raw('-home/d'));
  // A repository in that home, whose remote is a path that is not UTF-8.
  execFileSync('bash', ['-c',
    'cd "$HOME/$(printf "\\xff")-home" && git init -q repo && git -C repo commit -q --allow-empty -m one && ' +
    'git -C repo remote add origin "$HOME/$(printf "\\xff")-nowhere"'],
  { env: { ...process.env, ...gitEnv(tb.home) } });

  const cases = [
    ['fs.read', 4, { path: '~/missing.txt' }, (r) => r.result.path, `${home}/missing.txt`],
    ['fs.write', 1, { path: '~/f.txt/x', content: 'x' }, (r) => r.error.message,
      `Failed to create ${home}/f.txt: File exists (os error 17)`],
    ['fs.stat', 4, { path: '~/missing' }, (r) => r.result.path, `${home}/missing`],
    ['fs.copy', 2, { source: '~/d', destination: '~/f.txt/x' }, (r) => r.error.message,
      `Failed to copy ${home}/d: Not a directory (os error 20)`],
    ['fs.mkdir', 1, { path: '~/f.txt/sub' }, (r) => r.error.message,
      `Failed to create ${home}/f.txt: File exists (os error 17)`],
    ['fs.edit_replace', 2, { path: '~/latin1.txt', old_string: 'f', new_string: 'g' }, (r) => r.error.message,
      `Failed to read ${home}/latin1.txt: stream did not contain valid UTF-8`],
    ['git.state', 1, { path: '~/repo' }, (r) => r.result.root, `${home}/repo`],
    ['git.fetch', 1, { path: '~/repo', remote: 'origin' }, (r) => r.result.stderr.split('\n')[0],
      `fatal: '${tb.home}/\ufffd-nowhere' does not appear to be a git repository`],
  ];
  for (const [operation, version, input, pick, want] of cases) {
    const what = `${operation} ${JSON.stringify(input)}`;
    const post = await (await execute(session, tb.home, operation, version, input)).post();
    assert.doesNotThrow(() => utf8.decode(post.bytes), what);
    assert.equal(pick(post.json), want, `${what}: ${post.body}`);
  }
  assert.doesNotThrow(() => utf8.decode(Buffer.concat(tb.stderrBytes)), 'the log');
});
