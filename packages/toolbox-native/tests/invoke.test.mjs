import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { childValue, tempDir } from './helpers.mjs';

// Runs every request of `rows` ([name, request]) on one Invocation in one
// child; reports the parsed terminal frame of each.
function runRows(rows, options) {
  return childValue(
    `
    const inv = new addon.Invocation();
    const out = {};
    for (const [name, request] of ${JSON.stringify(rows)}) out[name] = await runOp(inv, request);
    report(out);
  `,
    options,
  );
}

const err = (code, message) => ({ type: 'operation.result', error: { code, message } });

test('invoke requests that cannot be decoded resolve with invalid_input and the reader text', async (t) => {
  const dir = tempDir(t);
  const ok = { operation: 'fs.stat', version: 4, workdir: dir, input: { path: '.' } };
  const rows = [
    ['not JSON', '{"operation":'],
    ['trailing text', JSON.stringify(ok) + ' x'],
    ['not an object', '42'],
    ['missing operation', JSON.stringify({ version: 4, workdir: dir })],
    ['missing version', JSON.stringify({ operation: 'fs.stat', workdir: dir })],
    ['missing workdir', JSON.stringify({ operation: 'fs.stat', version: 4 })],
    ['null workdir', JSON.stringify({ ...ok, workdir: null })],
    ['float version', JSON.stringify(ok).replace('"version":4', '"version":3.0')],
    ['negative version', JSON.stringify({ ...ok, version: -1 })],
    ['version past 32 bits', JSON.stringify({ ...ok, version: 4294967296 })],
    ['string version', JSON.stringify({ ...ok, version: '4' })],
    ['repeated key', JSON.stringify(ok).replace('{', '{"operation":"fs.read",')],
    ['array without workdir', JSON.stringify(['fs.stat', 4])],
  ];
  const v = await runRows(rows);
  const expected = {
    'not JSON': 'EOF while parsing a value at line 1 column 13',
    'trailing text': /^trailing characters at line 1 column \d+$/,
    'not an object': /^invalid type: integer `42`, expected struct InvokeRequest at line 1 column 2$/,
    'missing operation': /^missing field `operation`/,
    'missing version': /^missing field `version`/,
    'missing workdir': /^missing field `workdir`/,
    'null workdir': /^invalid type: null, expected a string at line 1 column \d+$/,
    'float version': /^invalid type: floating point `3\.0`, expected u32 at line 1 column \d+$/,
    'negative version': /^invalid value: integer `-1`, expected u32 at line 1 column \d+$/,
    'version past 32 bits': /^invalid value: integer `4294967296`, expected u32 at line 1 column \d+$/,
    'string version': /^invalid type: string "4", expected u32 at line 1 column \d+$/,
    'repeated key': /^duplicate field `operation`/,
    'array without workdir': /^invalid length 2, expected struct InvokeRequest with 4 elements/,
  };
  for (const [name, want] of Object.entries(expected)) {
    assert.equal(v[name].error?.code, 'invalid_input', name);
    const prefix = 'invalid invoke request: ';
    assert.ok(v[name].error.message.startsWith(prefix), `${name}: ${v[name].error.message}`);
    const rest = v[name].error.message.slice(prefix.length);
    if (typeof want === 'string') assert.equal(rest, want, name);
    else assert.match(rest, want, name);
  }
});

test('accepted request shapes: unknown keys, the array form, and input left out', async (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'f'), 'abc');
  const v = await runRows([
    ['unknown key ignored', { operation: 'fs.stat', version: 4, workdir: dir, input: { path: 'f' }, extra: [1] }],
    ['array form', ['fs.stat', 4, dir, { path: 'f' }]],
    ['array without input', ['fs.stat', 4, dir]],
    ['object without input', { operation: 'fs.stat', version: 4, workdir: dir }],
  ]);
  for (const name of ['unknown key ignored', 'array form']) {
    assert.equal(v[name].result.variant, 'stat', name);
    assert.equal(v[name].result.size_bytes, 3, name);
  }
  const nullInput = err('invalid_input', 'invalid fs.stat input: invalid type: null, expected struct FsStatInputV1');
  assert.deepEqual(v['array without input'], nullInput);
  assert.deepEqual(v['object without input'], nullInput);
});

test('workdir: checked, never created, tilde from HOME at each run, relative to the host cwd', async (t) => {
  const root = tempDir(t);
  const home = path.join(root, 'home');
  const otherHome = path.join(root, 'other');
  const cwd = path.join(root, 'cwd');
  for (const d of [path.join(home, 'sub'), otherHome, path.join(cwd, 'rel'), path.join(cwd, '~', 'lit')]) {
    fs.mkdirSync(d, { recursive: true });
  }
  fs.writeFileSync(path.join(home, 'sub', 'f'), '1');
  fs.writeFileSync(path.join(otherHome, 'f'), '22');
  fs.writeFileSync(path.join(cwd, 'rel', 'f'), '333');
  fs.writeFileSync(path.join(cwd, '~', 'lit', 'f'), '4444');
  fs.writeFileSync(path.join(root, 'plain'), '');
  const missing = path.join(root, 'missing', 'deeper');

  const v = await childValue(
    `
    const inv = new addon.Invocation();
    const stat = (workdir) => runOp(inv, { operation: 'fs.stat', version: 4, workdir, input: { path: 'f' } });
    const size = async (workdir) => { const f = await stat(workdir); return f.result?.size_bytes ?? f.error; };
    const out = {};
    out.tildeSlash = await size('~/sub');
    out.tildeAlone = await stat('~').then((f) => f.result?.variant);
    process.env.HOME = ${JSON.stringify(otherHome)};
    out.homeChanged = await size('~');
    out.relative = await size('rel');
    delete process.env.HOME;
    out.tildeWithoutHome = await size('~/lit');
    out.empty = (await stat('')).error;
    out.file = (await stat(${JSON.stringify(path.join(root, 'plain'))})).error;
    out.missing = (await stat(${JSON.stringify(missing)})).error;
    report(out);
  `,
    { cwd, env: { HOME: home } },
  );
  const unavailable = (p, reason) => ({
    code: 'workdir_unavailable',
    message: `Device workdir \`${p}\` is unavailable on this machine: ${reason}`,
  });
  assert.deepEqual(v, {
    tildeSlash: 1,
    tildeAlone: 'not_found',
    homeChanged: 2,
    relative: 3,
    tildeWithoutHome: 4,
    empty: unavailable('', 'does not exist'),
    file: unavailable(path.join(root, 'plain'), 'path exists but is not a directory'),
    missing: unavailable(missing, 'does not exist'),
  });
  assert.equal(fs.existsSync(path.join(root, 'missing')), false, 'a missing workdir must not be created');
});

const standalone = [
  ['fs.list', 1], ['fs.list', 2], ['fs.list', 3], ['fs.search', 1], ['fs.read', 3], ['fs.read', 4],
  ['fs.write', 1], ['fs.edit_replace', 2], ['fs.delete', 1], ['fs.delete', 2], ['fs.copy', 1], ['fs.copy', 2],
  ['fs.mkdir', 1], ['fs.rename', 1], ['fs.grep', 1], ['fs.grep', 2], ['fs.glob', 1], ['fs.glob', 2],
  ['fs.stat', 1], ['fs.stat', 3], ['fs.stat', 4], ['proc.bash', 1], ['proc.bash', 2], ['git.state', 1],
  ['git.working_tree', 1], ['git.log_page', 2], ['git.diff', 1], ['git.commit_info', 1], ['git.show_file', 1],
  ['git.fetch', 1], ['git.push', 1], ['git.pull', 1], ['git.refs', 1],
];

test('the catalogue without the gateway transfers: every other entry runs, those three are unknown', async (t) => {
  const dir = tempDir(t);
  const rows = [
    ...standalone.map(([operation, version]) => [`${operation} v${version}`, { operation, version, workdir: dir }]),
    ...[['fs.fetch', 1], ['fs.store', 1], ['transfer.sync', 1], ['fs.stat', 2], ['FS.STAT', 4]].map(
      ([operation, version]) => [`absent ${operation} v${version}`, { operation, version, workdir: dir }],
    ),
    ['absent op, unusable workdir', { operation: 'fs.fetch', version: 1, workdir: path.join(dir, 'nope') }],
  ];
  const v = await runRows(rows);
  for (const [operation, version] of standalone) {
    const name = `${operation} v${version}`;
    // A null input reaches the operation's own decoder.
    assert.equal(v[name].error.code, 'invalid_input', name);
    assert.ok(v[name].error.message.startsWith(`invalid ${operation} input: `), name);
  }
  for (const [operation, version] of [['fs.fetch', 1], ['fs.store', 1], ['transfer.sync', 1], ['fs.stat', 2], ['FS.STAT', 4]]) {
    assert.deepEqual(
      v[`absent ${operation} v${version}`],
      err('unknown_operation', `operation ${operation} v${version} is not implemented by this toolbox`),
    );
  }
  assert.equal(v['absent op, unusable workdir'].error.code, 'workdir_unavailable');
});

// Keys in ascending order at every depth, no white space, strings escaped
// as everywhere else (controls as \u00xx, non-ASCII as it is).
function assertCanonical(text) {
  const check = (v, where) => {
    if (Array.isArray(v)) return v.forEach((x, i) => check(x, `${where}[${i}]`));
    if (v && typeof v === 'object') {
      const keys = Object.keys(v);
      assert.deepEqual(keys, [...keys].sort(), `keys at ${where}`);
      for (const k of keys) check(v[k], `${where}.${k}`);
    }
  };
  const frame = JSON.parse(text);
  assert.deepEqual(Object.keys(frame), ['type', 'result']);
  check(frame.result, 'result');
  assert.equal(text, JSON.stringify(frame));
}

test('the terminal frame text: type first, the result as written with sorted keys at every depth', async (t) => {
  const dir = tempDir(t);
  const v = await childValue(`
    const inv = new addon.Invocation();
    const run = (input) => inv.run(JSON.stringify({ operation: 'proc.bash', version: 2, workdir: ${JSON.stringify(dir)}, input }), () => {});
    report({
      bash: await run({ command: "printf '\\\\303\\\\251\\\\001\\"'; echo e >&2" }),
      error: await inv.run(JSON.stringify({ operation: 'fs.fetch', version: 1, workdir: ${JSON.stringify(dir)} }), () => {}),
    });
  `);
  assertCanonical(v.bash);
  assert.ok(v.bash.startsWith('{"type":"operation.result","result":{"exit_code":0,"output":{"segments":['), v.bash);
  assert.ok(v.bash.includes('"text":"é\\u0001\\""'), v.bash);
  assert.equal(
    v.error,
    '{"type":"operation.result","error":{"code":"unknown_operation","message":"operation fs.fetch v1 is not implemented by this toolbox"}}',
  );
});

// A workdir reached through a link into a directory whose name is not
// UTF-8: what quotes the real path (a repository's root, git's own error
// text) reaches the host as text, the byte shown as U+FFFD.
test('names that are not UTF-8 come out as U+FFFD in results and quoted texts', async (t) => {
  const dir = tempDir(t);
  const real = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from([0xff]), Buffer.from('-real')]);
  fs.mkdirSync(real);
  fs.symlinkSync(real, path.join(dir, 'w'));
  execFileSync('git', ['init', '-q', '.'], { cwd: path.join(dir, 'w') });
  execFileSync('git', ['-c', 'user.name=a', '-c', 'user.email=a@b', 'commit', '-q', '--allow-empty', '-m', 'one'],
    { cwd: path.join(dir, 'w'), env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null' } });
  // The remote is the real directory's sibling, named with the byte too.
  execFileSync('bash', ['-c', `git remote add origin "$(printf '%s/\\xff-nowhere' "$0")"`, dir], { cwd: path.join(dir, 'w') });
  const workdir = path.join(dir, 'w');
  const v = await runRows([
    ['state', { operation: 'git.state', version: 1, workdir, input: { path: '.' } }],
    ['fetch', { operation: 'git.fetch', version: 1, workdir, input: { path: '.', remote: 'origin' } }],
  ]);
  assert.equal(v.state.result.root, `${dir}/\ufffd-real`, JSON.stringify(v.state));
  assert.equal(v.fetch.result.stderr.split('\n')[0],
    `fatal: '${dir}/\ufffd-nowhere' does not appear to be a git repository`, JSON.stringify(v.fetch));
});
