// Tokens stay out of stdout and stderr, even at the most verbose log level,
// a token that cannot form a header value is never sent, and the program's
// commands, its own user's processes, cannot read it out of the program.

import assert from 'node:assert/strict';
import { chmodSync, chownSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  asUser,
  backsOff,
  execute,
  expectEvent,
  gateway,
  reachableBy,
  registered,
  startToolbox,
  tempDir,
  toolboxBinary,
} from './harness.mjs';

// The program's user, one nothing else on the machine is.
const USER = 47000 + (process.pid % 1000);
const probe = fileURLToPath(new URL('./memory_probe.py', import.meta.url));
// Root reads any process's memory: only another user shows what the
// program's own user can read.
const asAnotherUser = (process.getuid() !== 0 && 'needs root to run the program as an unprivileged user') ||
  ((!reachableBy(USER, '-x', toolboxBinary()) || !reachableBy(USER, '-r', probe)) &&
   'the build is out of an unprivileged user\'s reach here');

describe('secrets', { concurrency: true }, () => {
  test('no token, bearer, URL credential or transfer token is printed', async (t) => {
    const gw = await gateway(t, { token: 'tok-SECRET-1' });
    const tb = await startToolbox(t, {
      args: ['--token', 'cli-SECRET'],
      env: { ZORV_TOKEN: 'env-SECRET', ZORV_TOOLBOX_LOG: 'trace' },
    });
    const url = `${gw.url.replace('ws://', 'ws://user:pw-SECRET@')}?key=q-SECRET`;

    // A transfer request as the first message is logged in its debug form.
    gw.script(async (conn) => {
      conn.send({
        type: 'transfer.sync',
        sync_id: 's1',
        role: 'dest',
        local_path: 'a',
        workdir: '/tmp',
        instance_id: 'i1',
        manifest_url: '/m',
        manifest_token: 'mt-SECRET',
        bundle_url: '/b',
        bundle_token: 'bt-SECRET',
      });
      const reg = await conn.waitFor('tools.register', undefined, conn.frames.reader());
      conn.send({ type: 'tools.registered', tools: reg.msg.operations.map((o) => o.name) });
    });
    tb.config(url, 'tok-SECRET-1');
    await expectEvent(tb, { type: 'state.connecting' });
    const conn = await gw.nextConnection();
    await expectEvent(tb, { type: 'state.registered' });
    await tb.waitForLog(/Expected 'connected' message, got: TransferSync/);
    await tb.waitForLog(/Connecting to gateway url=.*127\.0\.0\.1/);

    // Rejected, parked, reconfigured with a new token, refused once.
    conn.close(4001, 'nope');
    await expectEvent(tb, { type: 'state.parked', cause: 'auth_failed' });
    gw.token = 'tok-SECRET-2';
    gw.refuseNext(401);
    tb.config(url, 'tok-SECRET-2');
    await expectEvent(tb, { type: 'state.connecting' });
    const refused = await tb.nextEvent();
    assert.equal(refused.type, 'state.disconnected');
    tb.kick('manual');
    await expectEvent(tb, { type: 'state.connecting' });
    await expectEvent(tb, { type: 'state.registered' });
    assert.equal(gw.upgrades.all.at(-1).headers.authorization, 'Bearer tok-SECRET-2');

    tb.closeStdin();
    assert.equal((await tb.waitExit()).code, 0);
    for (const [name, text] of [['stdout', tb.stdout], ['stderr', tb.stderr]]) {
      const leaks = text.split('\n').filter((l) => l.includes('SECRET'));
      assert.deepEqual(leaks, [], `${name} shows a secret`);
    }
  });

  // Proxy settings the HTTP client cannot use, each with a password: result
  // posts, blob fetches and sync legs all fail through them, and say why,
  // without it.
  const proxies = [
    ['a blank in the password', 'http://user:pass word-SECRET@127.0.0.1:3128'],
    ['a port past 65535', 'http://user:pw-SECRET@127.0.0.1:99999'],
    ['an unknown scheme', 'foo://user:pw-SECRET@127.0.0.1:3128'],
  ];
  for (const [name, proxy] of proxies) {
    test(`a proxy setting with ${name} never shows its password`, async (t) => {
      const { tb, conn } = await registered(t, {
        toolbox: { env: { http_proxy: proxy, NO_PROXY: undefined, no_proxy: undefined, ZORV_TOOLBOX_LOG: 'trace' } },
      });
      const frames = conn.frames.reader();
      conn.send({ type: 'operation.execute', invocation_id: 'p-1', operation: 'fs.stat', version: 4,
        input: { path: '.' }, context: { workdir: tb.home } });
      conn.send({ type: 'blob.fetch', fetch_id: 'f-1', blob_id: 'b', dest_path: 'x', name: 'n', workdir: tb.home });
      conn.send({
        type: 'transfer.sync', sync_id: 's-1', role: 'dest', local_path: 'x', workdir: tb.home, instance_id: 'i',
        manifest_url: '/m', manifest_token: 'mt', bundle_url: '/b', bundle_token: 'bt',
      });
      const failures = [
        (await frames.find((f) => f.msg?.type === 'blob.fetch.failed')).msg.error,
        (await frames.find((f) => f.msg?.type === 'transfer.failed')).msg.error,
        await tb.waitForLog(/Operation result delivery attempt 1 failed invocation_id=p-1/),
      ];
      for (const text of failures) assert.match(text, /Unsupported proxy (syntax|scheme)/);
      const leaks = [...conn.frames.all.map((f) => f.raw), ...tb.stderr.split('\n'), tb.stdout]
        .filter((l) => l.includes('SECRET'));
      assert.deepEqual(leaks, []);
    });
  }

  const tokens = [
    { name: 'CR LF', token: 'crlf-SECRET\r\nX-Injected: yes', sent: false },
    { name: 'NUL', token: 'nul-SECRET\u0000x', sent: false },
    { name: 'DEL', token: 'del-SECRET\u007f', sent: false },
    { name: 'tab and UTF-8', token: 'tab\tand-\u00fc\u20ac', sent: true },
  ];
  for (const c of tokens) {
    test(`a token with ${c.name} is ${c.sent ? 'sent as it is' : 'never sent'}`, async (t) => {
      const gw = await gateway(t);
      const tb = await startToolbox(t);
      const configured = tb.config(gw.url, c.token);
      await expectEvent(tb, { type: 'state.connecting' });
      if (c.sent) {
        await expectEvent(tb, { type: 'state.registered' });
        const header = (await gw.upgrades.next()).headers.authorization;
        assert.equal(Buffer.from(header, 'latin1').toString('utf8'), `Bearer ${c.token}`);
        return;
      }
      const ev = await tb.nextEvent();
      assert.equal(ev.type, 'state.disconnected');
      assert.doesNotMatch(ev.reason, /SECRET|[\r\n]/);
      // The program goes on: it backs off and tries again. Nothing reached
      // the gateway, so the back-off is measured from the configuration.
      await backsOff(tb, ev, configured, 1000);
      for (const u of gw.upgrades.all) {
        assert.equal(u.headers['x-injected'], undefined);
        assert.doesNotMatch(u.headers.authorization ?? '', /SECRET/);
      }
      assert.doesNotMatch(tb.stderr, /SECRET/);
    });
  }

  test('a command reads neither the program\'s environment nor its memory, while its own stay readable',
    { skip: asAnotherUser }, async (t) => {
      const bearer = `bearer-SECRET-${process.pid}-${Date.now()}`;
      const session = await registered(t, {
        token: bearer,
        toolbox: { wrapper: asUser(USER), env: { ZORV_TOKEN: 'env-SECRET' } },
      });
      const dir = tempDir(t, 'zorv-e2e-secrets-');
      chownSync(dir, USER, USER);
      chmodSync(dir, 0o755);
      const command = `/usr/bin/python3 ${probe} $PPID ${Buffer.from(bearer).toString('hex')}`;
      const run = await execute(session, dir, 'proc.bash', 1, { command });
      const { result } = JSON.parse((await run.post()).body);
      assert.equal(result?.variant, 'exited', JSON.stringify(result));
      assert.equal(result.stdout.tail, 'environ EACCES\nmemory EACCES\nown environ found\ndumpable 1\n',
        result.stderr.tail);

      // The program's own looks at itself through /proc still work: an
      // unnamed file named through /proc/self/fd, an append reopened there.
      const written = await execute(session, dir, 'fs.write', 1, { path: 'f.txt', content: 'one\n' });
      const { result: first } = JSON.parse((await written.post()).body);
      assert.equal(first?.variant, 'written', JSON.stringify(first));
      const appended = await execute(session, dir, 'fs.write', 1,
        { path: 'f.txt', content: 'two\n', append: true, expected_read_token: first.read_token });
      assert.equal(JSON.parse((await appended.post()).body).result?.bytes, 4);
      assert.equal(readFileSync(path.join(dir, 'f.txt'), 'utf8'), 'one\ntwo\n');
    });
});
