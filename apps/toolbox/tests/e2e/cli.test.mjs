// The command line: version and help texts, the errors that stop the
// program with status 2, and the options that are accepted and change
// nothing about how it waits for its configuration.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { describe, test } from 'node:test';

import { HELLO_LINE, VERSION, WAIT_MS, spawnToolbox, toolboxBinary, toolboxEnv } from './harness.mjs';

const NOTICE = 'Supervised mode: --gateway-url/--token ignored; config arrives on stdin';

// Runs the program to its end with stdin closed and returns what it printed.
async function runToEnd(t, opts, timeoutMs = WAIT_MS) {
  const tb = spawnToolbox(t, opts);
  tb.closeStdin();
  const exit = await tb.waitExit(timeoutMs);
  return { ...exit, stdout: tb.stdout, stderr: tb.stderr };
}

const squash = (s) => s.replace(/\s+/g, ' ');

describe('version and help', { concurrency: true }, () => {
  for (const flag of ['-V', '--version']) {
    test(`${flag} prints the command name and version whatever the program is called`, async (t) => {
      const r = await runToEnd(t, { args: [flag], argv0: '/opt/elsewhere/renamed-toolbox' });
      assert.deepEqual(
        { code: r.code, stdout: r.stdout, stderr: r.stderr },
        { code: 0, stdout: `zorv-toolbox ${VERSION}\n`, stderr: '' },
      );
    });
  }

  const optionHelp = [
    ['--token', 'TOKEN', 'ZORV_TOKEN',
      'Long-lived device token for gateway auth. The default credential (desktop client, local Docker dev). Unset on a workload-identity worker, which fetches a short-lived OIDC token instead'],
    ['--worker-identity', 'WORKER_IDENTITY', 'ZORV_WORKER_IDENTITY',
      'How the launcher wants the gateway bearer sourced: `fly-oidc` for Fly machine identity, else (unset) the static `ZORV_TOKEN`. The gateway sets this when provisioning a worker; the desktop client never does'],
    ['--oidc-audience', 'OIDC_AUDIENCE', 'ZORV_OIDC_AUDIENCE',
      "OIDC audience to request, set by the launcher alongside an OIDC `--worker-identity`; must match a trusted issuer's `audience` on the gateway. No default — it's gateway-owned config, required only on an OIDC path"],
    ['--gateway-url', 'GATEWAY_URL', 'ZORV_GATEWAY_URL',
      /Gateway WebSocket URL \(e\.g\. <ws:\/\/[^>]+:8000\/ws\/tools>\)\. Required by the worker binary; the user binary ignores it — its gateway config arrives over the control channel instead/],
    ['--supervised', null, null,
      'Marks a parent speaking the stdio control channel. The user binary always runs supervised, so this flag has no effect; it is accepted because the desktop parent passes it'],
    ['--create-workdir', 'CREATE_WORKDIR', 'ZORV_CREATE_WORKDIR',
      "Permit creating a missing workdir when the gateway's dispatch directs it (operation dispatch, transfer, blob fetch). Defaults depend on the build: on for the worker binary (whose workdir is a scratch mount), off for the user binary (user-owned machine, avoid creating surprise directories)"],
  ];

  test('--help shows the long description, every option with its value name, variable and text, and no variable values', async (t) => {
    const secrets = {
      ZORV_TOKEN: 'tok-help-SECRET',
      ZORV_GATEWAY_URL: 'ws://127.0.0.1:9/ws/tools?k=url-help-SECRET',
      ZORV_OIDC_AUDIENCE: 'aud-help-SECRET',
      ZORV_WORKER_IDENTITY: 'wid-help-SECRET',
      ZORV_CREATE_WORKDIR: 'true',
    };
    const r = await runToEnd(t, { args: ['--help'], env: secrets });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.ok(
      r.stdout.includes(
        'Zorv Toolbox — unified tool server binary.\n\nConnects to the Zorv gateway via WebSocket and executes tools on behalf of the AI agent. Runs on workers and is bundled with the desktop app.',
      ),
      r.stdout,
    );
    const flat = squash(r.stdout);
    for (const [opt, valueName, envName, text] of optionHelp) {
      assert.ok(flat.includes(opt), `${opt} missing:\n${r.stdout}`);
      if (valueName) assert.ok(flat.includes(valueName), `${valueName} missing`);
      if (envName) assert.ok(flat.includes(envName), `${envName} missing`);
      if (typeof text === 'string') assert.ok(flat.includes(text), `help of ${opt} missing or altered:\n${r.stdout}`);
      else assert.match(flat, text);
    }
    assert.match(flat, /true, false/);
    for (const flag of ['-h', '--help', '-V', '--version']) assert.ok(flat.includes(flag), flag);
    assert.doesNotMatch(r.stdout, /SECRET/);
  });

  test('-h shows the short description', async (t) => {
    const r = await runToEnd(t, { args: ['-h'] });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.match(r.stdout, /Zorv Toolbox — unified tool server binary(?!\.)/);
    assert.doesNotMatch(r.stdout, /unified tool server binary\./);
    for (const [opt] of optionHelp) assert.ok(r.stdout.includes(opt), opt);
  });
});

describe('command-line errors exit 2 with nothing on stdout', { concurrency: true }, () => {
  const cases = [
    { name: 'unknown option', args: ['--bogus'] },
    { name: 'positional argument', args: ['serve'] },
    { name: 'value given to --supervised', args: ['--supervised=yes'] },
    { name: '--supervised twice', args: ['--supervised', '--supervised'] },
    { name: '--token twice', args: ['--token', 'a', '--token=b'] },
    { name: '--token without its value', args: ['--token'] },
    { name: '--token followed by another option', args: ['--token', '--supervised'] },
    { name: '--create-workdir without its value', args: ['--create-workdir'] },
    { name: '--create-workdir not a boolean', args: ['--create-workdir', 'yes'] },
    { name: '--create-workdir in capitals', args: ['--create-workdir=TRUE'] },
    { name: 'ZORV_CREATE_WORKDIR=1', env: { ZORV_CREATE_WORKDIR: '1' } },
    { name: 'ZORV_CREATE_WORKDIR empty', env: { ZORV_CREATE_WORKDIR: '' } },
    { name: 'ZORV_GATEWAY_URL empty', env: { ZORV_GATEWAY_URL: '' } },
    { name: 'ZORV_GATEWAY_URL not a URL', env: { ZORV_GATEWAY_URL: 'not a url' } },
    { name: '--gateway-url relative', args: ['--gateway-url', 'ws/tools'] },
    // Bytes that are not UTF-8 cannot be passed through node's spawn, so
    // these go through the shell.
    { name: 'argument not UTF-8', shell: 'exec "$0" --token="$(printf "a\\377b")"' },
    { name: 'ZORV_TOKEN not UTF-8', shell: 'ZORV_TOKEN="$(printf "a\\377b")" exec "$0"' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const r = c.shell
        ? await runShell(t, c.shell)
        : await runToEnd(t, { args: c.args ?? [], env: c.env ?? {}, argv0: '/somewhere/zorv-renamed' });
      assert.equal(r.code, 2, `exit ${r.code}\n${r.stderr}`);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, /^error: \S.*$/m);
      const name = c.shell ? 'zorv-toolbox' : 'zorv-renamed';
      assert.match(r.stderr, new RegExp(`^Usage: ${name} \\[OPTIONS\\]$`, 'm'));
      assert.match(r.stderr, /^For more information, try '--help'\.$/m);
      // Nothing has been logged before the command line is read.
      assert.doesNotMatch(r.stderr, /^\[\d{4}-/m);
    });
  }
});

async function runShell(t, script) {
  const child = spawn('/bin/sh', ['-c', script, toolboxBinary()], { env: toolboxEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const code = await new Promise((resolve) => child.on('close', (c) => resolve(c)));
  return { code, stdout, stderr };
}

describe('accepted command lines start supervised and wait for config.set', { concurrency: true }, () => {
  const cases = [
    { name: 'no arguments', notice: false },
    { name: 'flags without effect', args: ['--supervised', '--worker-identity', 'fly-oidc', '--oidc-audience=aud'], notice: false },
    { name: '--create-workdir false over ZORV_CREATE_WORKDIR true', args: ['--create-workdir=false'], env: { ZORV_CREATE_WORKDIR: 'true' }, notice: false },
    { name: '--gateway-url given', args: ['--gateway-url', 'ws://127.0.0.1:8000/ws/tools'], notice: true },
    { name: 'ZORV_TOKEN set but empty', env: { ZORV_TOKEN: '' }, notice: true },
    { name: 'ZORV_GATEWAY_URL of an unusual scheme', env: { ZORV_GATEWAY_URL: 'localhost:8000' }, notice: true },
    { name: '--token and ZORV_TOKEN', args: ['--token=tok-cli-SECRET'], env: { ZORV_TOKEN: 'tok-env-SECRET' }, notice: true },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const tb = spawnToolbox(t, { args: c.args ?? [], env: c.env ?? {} });
      const hello = await tb.nextEvent();
      assert.equal(tb.lines[0], HELLO_LINE);
      assert.equal(hello.type, 'hello');
      // Nothing is attempted without a configuration from stdin.
      assert.deepEqual(await tb.events.quiet(500), []);
      tb.closeStdin();
      const exit = await tb.waitExit();
      assert.equal(exit.code, 0, tb.stderr);
      assert.equal(tb.stdout, `${HELLO_LINE}\n`);
      const notices = tb.logs().filter((r) => r.message === NOTICE);
      if (c.notice) {
        assert.equal(notices.length, 1, tb.stderr);
        assert.deepEqual([notices[0].level, notices[0].target], ['INFO', 'zorv_toolbox::supervisor']);
      } else {
        assert.equal(notices.length, 0, tb.stderr);
      }
      assert.doesNotMatch(tb.stderr, /SECRET/);
    });
  }
});
