// The time limits of the shipped binary, at their real values: connect
// 15 s, `connected` and acknowledgement 25 s, silence 40 s, and the
// doubling back-off. They all run at once, so the file takes about as long
// as its longest test.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { silent, startBlackHole } from './fake_gateway.mjs';
import { expectEvent, gateway, registered, sleep, startToolbox } from './harness.mjs';

// The time of the next event, which must be `expected`, checked to lie
// `minMs` to `maxMs` after `since`.
async function eventWithin(tb, expected, since, minMs, maxMs) {
  const ev = await expectEvent(tb, expected, maxMs + 5000);
  const gap = ev.at - since;
  assert.ok(gap >= minMs && gap <= maxMs, `${expected.type} after ${gap} ms, expected ${minMs}-${maxMs}`);
  return ev;
}

describe('real-time limits', { concurrency: true }, () => {
  test('silence: the session ends between 40 s and 45 s after the last inbound frame', async (t) => {
    const { tb, conn } = await registered(t);
    const lastInbound = Date.now();
    await eventWithin(tb, { type: 'state.disconnected', reason: 'No inbound traffic for 40s' }, lastInbound, 39_500, 46_500);
    // Dropped without a closing handshake.
    await conn.closed;
  });

  test('pings keep a quiet session alive past 40 s', async (t) => {
    const { tb, conn } = await registered(t);
    const timer = setInterval(() => conn.ping('keep'), 10_000);
    t.after(() => clearInterval(timer));
    assert.deepEqual(await tb.events.quiet(50_000), []);
    assert.ok(conn.open);
  });

  const handshakes = [
    { name: 'no connected message', script: silent, reason: 'No `connected` message within 25s' },
    {
      name: 'connected but no acknowledgement',
      script: (conn) => conn.send({ type: 'connected' }),
      reason: 'Registration not acknowledged within 25s',
    },
    {
      name: 'an early acknowledgement as the first message',
      script: (conn) => conn.send({ type: 'tools.registered', tools: [] }),
      reason: 'Registration not acknowledged within 25s',
    },
    {
      name: 'connected after 20 s, then no acknowledgement',
      script: async (conn) => {
        await sleep(20_000);
        if (conn.open) conn.send({ type: 'connected' });
      },
      reason: 'Registration not acknowledged within 25s',
    },
  ];
  for (const h of handshakes) {
    test(`${h.name}: disconnected 25 s after the handshake`, async (t) => {
      const gw = await gateway(t);
      const tb = await startToolbox(t);
      gw.script(h.script);
      tb.config(gw.url, 'tok');
      await expectEvent(tb, { type: 'state.connecting' });
      await gw.nextConnection();
      const handshake = Date.now();
      await eventWithin(tb, { type: 'state.disconnected', reason: h.reason }, handshake, 24_500, 27_000);
    });
  }

  test('a server that never answers the upgrade: timed out after 15 s', async (t) => {
    const hole = await startBlackHole();
    t.after(() => hole.close());
    const tb = await startToolbox(t);
    tb.config(hole.url, 'tok');
    const connecting = await expectEvent(tb, { type: 'state.connecting' });
    await eventWithin(
      tb,
      { type: 'state.disconnected', reason: 'Connection attempt timed out after 15s' },
      connecting.at,
      14_500,
      16_500,
    );
  });

  test('the back-off doubles after each failed attempt and a kick resets it', async (t) => {
    const gw = await gateway(t);
    const tb = await startToolbox(t);
    gw.refuseAll(500);
    tb.config(gw.url, 'tok');
    await expectEvent(tb, { type: 'state.connecting' });
    const gaps = [];
    for (let i = 0; i < 3; i++) {
      const down = await tb.nextEvent();
      assert.equal(down.type, 'state.disconnected');
      const up = await expectEvent(tb, { type: 'state.connecting' }, 10_000);
      gaps.push(up.at - down.at);
    }
    const bounds = [[450, 1600], [950, 2600], [1950, 4600]];
    gaps.forEach((g, i) => assert.ok(g >= bounds[i][0] && g <= bounds[i][1], `wait ${i + 1}: ${g} ms, expected ${bounds[i]}`));

    const down = await tb.nextEvent();
    assert.equal(down.type, 'state.disconnected');
    tb.kick('manual');
    await expectEvent(tb, { type: 'state.connecting' });
    const again = await tb.nextEvent();
    assert.equal(again.type, 'state.disconnected');
    const up = await expectEvent(tb, { type: 'state.connecting' }, 5000);
    assert.ok(up.at - again.at <= 1600, `after the kick the wait is ${up.at - again.at} ms`);
  });
});
