// The time limits of the shipped binary, at their real values: connect
// 15 s, `connected` and acknowledgement 25 s, silence 40 s, and the
// doubling back-off. They all run at once, so the file takes about as long
// as its longest test. Each limit is measured from an instant before the
// program could have started its timer, so its lower bound is exact; the
// upper bounds allow for a loaded machine.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { silent, startBlackHole } from './fake_gateway.mjs';
import { LOAD_ROOM_MS, WAIT_MS, backsOff, expectEvent, gateway, registered, sleep, startToolbox } from './harness.mjs';

// The next event, which must be `expected`, checked to come at least
// `minMs` and at most `maxMs` plus LOAD_ROOM_MS after `since`.
async function eventWithin(tb, expected, since, minMs, maxMs) {
  const ev = await expectEvent(tb, expected, maxMs + WAIT_MS);
  const gap = ev.at - since;
  assert.ok(gap >= minMs && gap <= maxMs + LOAD_ROOM_MS,
    `${expected.type} after ${Math.round(gap)} ms, expected ${minMs}-${maxMs} ms (+${LOAD_ROOM_MS} ms of room)`);
  return ev;
}

describe('real-time limits', { concurrency: true }, () => {
  test('silence: the session ends between 40 s and 45 s after the last inbound frame', async (t) => {
    const { tb, conn } = await registered(t, { gw: { keepAliveMs: null } });
    // The acknowledgement of the registration was the last frame the
    // gateway sent.
    const lastInbound = conn.lastSentAt;
    await eventWithin(tb, { type: 'state.disconnected', reason: 'No inbound traffic for 40s' }, lastInbound, 40_000, 45_000);
    // Dropped without a closing handshake.
    await conn.closed;
  });

  test('pings keep a quiet session alive past 40 s', async (t) => {
    const { tb, conn } = await registered(t, { gw: { keepAliveMs: null } });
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
      // The gateway took the upgrade before the program saw its answer.
      const handshake = (await gw.nextConnection()).at;
      await eventWithin(tb, { type: 'state.disconnected', reason: h.reason }, handshake, 25_000, 25_000);
    });
  }

  test('a server that never answers the upgrade: timed out after 15 s', async (t) => {
    const hole = await startBlackHole();
    t.after(() => hole.close());
    const tb = await startToolbox(t);
    // The program starts its connect timer after it has read the
    // configuration.
    const configured = tb.config(hole.url, 'tok');
    await expectEvent(tb, { type: 'state.connecting' });
    await eventWithin(
      tb,
      { type: 'state.disconnected', reason: 'Connection attempt timed out after 15s' },
      configured,
      15_000,
      15_000,
    );
  });

  test('the back-off doubles after each failed attempt and a kick resets it', async (t) => {
    const gw = await gateway(t);
    const tb = await startToolbox(t);
    gw.refuseAll(500);
    tb.config(gw.url, 'tok');
    await expectEvent(tb, { type: 'state.connecting' });
    const refusals = gw.upgrades.reader();
    for (const base of [1000, 2000, 4000]) {
      await backsOff(tb, await tb.nextEvent(), (await refusals.next()).at, base);
    }

    // The fourth wait (base 8 s) is cut short by a kick, and the next
    // failure waits from a base of 1 s again.
    const down = await tb.nextEvent();
    assert.equal(down.type, 'state.disconnected');
    await refusals.next();
    const fourth = await tb.backoffLogged(down.reason);
    assert.ok(fourth > 4000 && fourth <= 8000, `fourth back-off: ${fourth} ms`);
    const kicked = tb.kick('manual');
    const up = await expectEvent(tb, { type: 'state.connecting' });
    assert.ok(up.at - kicked <= LOAD_ROOM_MS, `reconnected ${Math.round(up.at - kicked)} ms after the kick`);
    await tb.waitForLog(/Kick received during backoff reason=Manual$/);
    await backsOff(tb, await tb.nextEvent(), (await refusals.next()).at, 1000);
  });
});
