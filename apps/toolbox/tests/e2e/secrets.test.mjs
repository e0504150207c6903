// Tokens stay out of stdout and stderr, even at the most verbose log level,
// and a token that cannot form a header value is never sent.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { backsOff, expectEvent, gateway, startToolbox } from './harness.mjs';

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
});
