// The add-on in hosts that adopted their environment's locale at start-up
// (setlocale(LC_ALL, "") through the host_locale module, loaded first):
// every answer is the one a host left in the "C" locale gets.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, runChild, tempDir } from './helpers.mjs';

const helperPath = process.env.ZORV_NATIVE_HOST_LOCALE;
const localeDir = process.env.ZORV_TEST_LOCALE_DIR;
if (!helperPath || !localeDir) throw new Error('ZORV_NATIVE_HOST_LOCALE and ZORV_TEST_LOCALE_DIR must be set');

// Makes locale `name` ("de_DE.UTF-8") with localedef unless it is there;
// undefined on success, else why not. Made aside and renamed into place:
// other tests may be making the same one.
function makeLocale(name) {
  const target = path.join(localeDir, name);
  if (fs.existsSync(path.join(target, 'LC_CTYPE'))) return undefined;
  fs.mkdirSync(localeDir, { recursive: true });
  const aside = path.join(localeDir, `.making-${name}-${process.pid}`);
  const [input, charmap] = name.split('.');
  const r = spawnSync('localedef', ['-i', input, '-f', charmap, aside], { encoding: 'utf8' });
  if (!fs.existsSync(path.join(aside, 'LC_CTYPE'))) {
    fs.rmSync(aside, { recursive: true, force: true });
    return `localedef could not make ${name}: ${r.error?.message ?? r.stderr}`;
  }
  try {
    fs.renameSync(aside, target);
  } catch {
    fs.rmSync(aside, { recursive: true, force: true }); // made by another test first
  }
  return undefined;
}

// Each host's locale variables; `adopted` is what its setlocale must report
// for the categories named, so that a locale that silently fell back to "C"
// fails instead of passing.
const HOSTS = [
  { env: { LC_ALL: 'de_DE.UTF-8' }, adopted: { numeric: 'de_DE.UTF-8', messages: 'de_DE.UTF-8', decimalPoint: ',' } },
  { env: { LC_ALL: 'tr_TR.UTF-8' }, adopted: { ctype: 'tr_TR.UTF-8', decimalPoint: ',' } },
  // Here tolower('I') is the dotless i of Latin-5.
  { env: { LANG: 'tr_TR.ISO-8859-9' }, adopted: { ctype: 'tr_TR.ISO-8859-9', lowerI: 0xfd } },
  { env: { LC_NUMERIC: 'de_DE.UTF-8' }, adopted: { numeric: 'de_DE.UTF-8', ctype: 'C', decimalPoint: ',' } },
  { env: { LC_CTYPE: 'tr_TR.UTF-8' }, adopted: { ctype: 'tr_TR.UTF-8', numeric: 'C', decimalPoint: '.' } },
];

const hostName = (env) => Object.entries(env).map(([k, v]) => `${k}=${v}`).join(' ') || 'C';

// The requests whose answers a locale used to change: fractional time
// limits (a German strtod read 2.5 as 2 and refused 0.5 as 0), property
// names with an 'I' (lowered by the locale's tolower), and a system error's
// text.
const PROPERTIES = ['\\p{Inherited}', '\\p{sc=Inherited}', '\\p{Ideographic}', '\\p{IsIdeographic}', '\\p{Old_Italic}'];

function requests(dir) {
  const bash = (input) => ({ operation: 'proc.bash', version: 2, workdir: dir, input });
  return [
    ['timeout 2.5', bash({ command: 'sleep 30', timeout_secs: 2.5 })],
    ['timeout 0.5', bash({ command: 'sleep 30', timeout_secs: 0.5 })],
    ...PROPERTIES.map((p) => [p, { operation: 'fs.grep', version: 2, workdir: dir, input: { pattern: p, path: 'text', context: 0 } }]),
    ['directory under a file', { operation: 'fs.mkdir', version: 1, workdir: dir, input: { path: 'text/sub' } }],
  ];
}

// Runs the requests side by side in a host with exactly `env` for its locale
// variables; reports what the host adopted, each answer and how long each
// took from just before it was asked.
async function runHost(dir, env) {
  const childEnv = { LOCPATH: localeDir };
  for (const k of Object.keys(process.env)) if (k === 'LANG' || k === 'LANGUAGE' || k.startsWith('LC_')) childEnv[k] = undefined;
  Object.assign(childEnv, env);
  const r = await runChild(`
    const require = createRequire(import.meta.url);
    const adopted = require(${JSON.stringify(helperPath)}).adopt();
    const addon = require(${JSON.stringify(addonPath)});
    const answers = {};
    const took = {};
    await Promise.all(${JSON.stringify(requests(dir))}.map(async ([name, request]) => {
      const began = performance.now();
      answers[name] = await runOp(new addon.Invocation(), request);
      took[name] = performance.now() - began;
    }));
    report({ adopted, answers, took });
  `, { env: childEnv, mainLoads: false, timeoutMs: 60_000 });
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null },
    `host ${hostName(env)} failed:\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`);
  return r.reported;
}

test('the add-on answers alike in hosts that adopted a German or Turkish locale', async (t) => {
  const missing = ['de_DE.UTF-8', 'tr_TR.UTF-8', 'tr_TR.ISO-8859-9'].map(makeLocale).filter(Boolean);
  if (missing.length) {
    t.skip(`the locales cannot be made here: ${missing.join('; ')}`);
    return;
  }
  const dir = tempDir(t);
  // One character of each property.
  fs.writeFileSync(path.join(dir, 'text'), 'a\u0345b\n\u4e00\n\ud800\udf00\n');

  const [plain, ...hosts] = await Promise.all([{}, ...HOSTS.map((h) => h.env)].map((env) => runHost(dir, env)));
  assert.equal(plain.adopted.all, 'C');

  // The host in "C" locale gives the answers the others are held to.
  const answer = (r) => r.result ?? r.error;
  assert.deepEqual(
    { variant: answer(plain.answers['timeout 2.5']).variant, after_secs: answer(plain.answers['timeout 2.5']).after_secs },
    { variant: 'timed_out', after_secs: 2.5 });
  assert.deepEqual(
    { variant: answer(plain.answers['timeout 0.5']).variant, after_secs: answer(plain.answers['timeout 0.5']).after_secs },
    { variant: 'timed_out', after_secs: 0.5 });
  for (const p of PROPERTIES) assert.equal(answer(plain.answers[p]).variant, 'matches', `${p}: ${JSON.stringify(plain.answers[p])}`);
  assert.match(plain.answers['directory under a file'].error.message, /: File exists \(os error 17\)$/);

  HOSTS.forEach(({ env, adopted: expected }, i) => {
    const { adopted, answers, took } = hosts[i];
    const name = hostName(env);
    const got = Object.fromEntries(Object.keys(expected).map((k) => [k, adopted[k]]));
    assert.deepEqual(got, expected, `host ${name} did not adopt its locale: ${JSON.stringify(adopted)}`);
    // The helper hands over the C library's bytes as Latin-1.
    const noEntry = /UTF-8/.test(adopted.messages) ? Buffer.from(adopted.noEntry, 'latin1').toString('utf8') : adopted.noEntry;
    t.diagnostic(`${name}: strerror(ENOENT) is "${noEntry}"`);
    assert.deepEqual(answers, plain.answers, `host ${name}`);
    // The limits held for as long as asked, not the whole seconds of them.
    assert.ok(took['timeout 2.5'] >= 2500, `${name}: timed out after ${took['timeout 2.5']} ms`);
    assert.ok(took['timeout 0.5'] >= 500, `${name}: timed out after ${took['timeout 0.5']} ms`);
  });
});
