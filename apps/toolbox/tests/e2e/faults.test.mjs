// What a real gateway does wrong, and what the toolbox reports and does
// after it: refused upgrades, close codes, bad first messages, dropped
// connections; and that reconnecting many times leaks no descriptor.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { autoRegister, silent } from './fake_gateway.mjs';
import { LOAD_ROOM_MS, backsOff, expectEvent, gateway, now, registered, sleep, startToolbox } from './harness.mjs';

const ABRUPT_END = /^(Stream ended|WebSocket error: .+)$/;
// The first back-off after a short session waits from a base of 1 s.
const FIRST_BASE_MS = 1000;

describe('refused upgrades', { concurrency: true }, () => {
  for (const status of [401, 403, 500]) {
    test(`${status}: disconnected, back-off, then a normal session`, async (t) => {
      const gw = await gateway(t, { token: 'tok-e2e' });
      const tb = await startToolbox(t);
      gw.refuseNext(status);
      tb.config(gw.url, 'tok-e2e');
      await expectEvent(tb, { type: 'state.connecting' });
      const ev = await tb.nextEvent();
      assert.equal(ev.type, 'state.disconnected');
      assert.ok(ev.reason.startsWith('Connection failed: '), ev.reason);
      const refusal = await gw.upgrades.next();
      assert.equal(refusal.status, status);
      await backsOff(tb, ev, refusal.at, FIRST_BASE_MS);
      await gw.nextConnection();
      await expectEvent(tb, { type: 'state.registered' });
    });
  }

  // A server or proxy in front of the gateway may answer in its own charset:
  // the reason still reaches the parent, as UTF-8.
  test('403 with a Latin-1 reason phrase: disconnected with the reason shown lossily', async (t) => {
    const gw = await gateway(t, { token: 'tok-e2e' });
    const tb = await startToolbox(t);
    gw.refuseNext({ status: 403, reason: Buffer.from('Zugriff verweigert (f\xfcr diesen Client)', 'latin1') });
    tb.config(gw.url, 'tok-e2e');
    await expectEvent(tb, { type: 'state.connecting' });
    const ev = await expectEvent(tb, {
      type: 'state.disconnected',
      reason: 'Connection failed: HTTP error: 403 Zugriff verweigert (f\ufffdr diesen Client)',
    });
    const refusal = await gw.upgrades.next();
    await backsOff(tb, ev, refusal.at, FIRST_BASE_MS);
    await gw.nextConnection();
    await expectEvent(tb, { type: 'state.registered' });
    for (const [what, bytes] of [['stdout', tb.stdoutBytes], ['stderr', tb.stderrBytes]]) {
      assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(bytes)), what);
    }
  });
});

describe('the gateway closes the session', { concurrency: true }, () => {
  const closes = [
    { code: 4001, reason: 'bad token', parked: 'auth_failed' },
    { code: 4010, reason: 'elsewhere', parked: 'displaced' },
    { code: 4013, reason: 'too old', parked: 'unsupported' },
    { code: undefined, disconnected: 'Server closed connection' },
    { code: 1000, reason: 'bye', disconnected: 'Server closed connection: 1000 bye' },
    { code: 4500, reason: 'custom', disconnected: 'Server closed connection: 4500 custom' },
  ];
  for (const phase of ['before connected', 'while serving']) {
    for (const c of closes) {
      test(`${phase}, close ${c.code ?? 'without status'}`, async (t) => {
        const gw = await gateway(t);
        const tb = await startToolbox(t);
        gw.script(phase === 'before connected' ? silent : autoRegister);
        tb.config(gw.url, 'tok');
        await expectEvent(tb, { type: 'state.connecting' });
        const conn = await gw.nextConnection();
        if (phase === 'while serving') await expectEvent(tb, { type: 'state.registered' });
        else await conn.waitFor('tools.register', 500).then(() => assert.fail('registered before connected'), () => {});
        const closedAt = conn.close(c.code, c.reason);

        if (c.parked) {
          await expectEvent(tb, { type: 'state.parked', cause: c.parked });
          // Parked: no attempt until told.
          assert.deepEqual(await tb.events.quiet(1500), []);
          assert.equal(gw.upgrades.length, 1);
          tb.kick('network_online');
          await expectEvent(tb, { type: 'state.connecting' });
          await expectEvent(tb, { type: 'state.registered' });
        } else {
          const ev = await expectEvent(tb, { type: 'state.disconnected', reason: c.disconnected });
          await backsOff(tb, ev, closedAt, FIRST_BASE_MS);
          await expectEvent(tb, { type: 'state.registered' });
        }
      });
    }
  }
});

describe('the first message', { concurrency: true }, () => {
  const firsts = [
    { name: 'error AUTH_FAILED', send: { type: 'error', code: 'AUTH_FAILED', message: 'no' }, parked: 'auth_failed' },
    { name: 'error auth_failed in lower case', send: { type: 'error', code: 'auth_failed', message: 'no' }, disconnected: 'Error: auth_failed: no' },
    { name: 'error without fields', send: { type: 'error' }, disconnected: 'Error: UNKNOWN: ' },
    { name: 'not JSON', raw: '{"type":"connected"', disconnected: /^Failed to parse initial message: .+/ },
    { name: 'an object without type', send: { hello: 1 }, disconnected: /^Failed to parse initial message: missing field `type`/ },
  ];
  for (const c of firsts) {
    test(`${c.name}: no registration is sent`, async (t) => {
      const gw = await gateway(t);
      const tb = await startToolbox(t);
      gw.script((conn) => (c.raw ? conn.sendRaw(c.raw) : conn.send(c.send)));
      tb.config(gw.url, 'tok');
      await expectEvent(tb, { type: 'state.connecting' });
      const conn = await gw.nextConnection();
      if (c.parked) {
        await expectEvent(tb, { type: 'state.parked', cause: c.parked });
      } else {
        const ev = await tb.nextEvent();
        assert.equal(ev.type, 'state.disconnected');
        if (typeof c.disconnected === 'string') assert.equal(ev.reason, c.disconnected);
        else assert.match(ev.reason, c.disconnected);
        // The session ended on the gateway's first (and only) message.
        await backsOff(tb, ev, conn.lastSentAt, FIRST_BASE_MS);
      }
      await conn.closed;
      assert.deepEqual(conn.frames.all, []);
    });
  }

  const tolerated = [
    { name: 'a protocol ping', first: (conn) => conn.ping('hi') },
    { name: 'a binary frame', first: (conn) => conn.ws.send(Buffer.from([1, 2, 3])) },
    { name: 'an early tools.registered', first: (conn) => conn.send({ type: 'tools.registered', tools: [] }), log: /Expected 'connected' message, got: ToolsRegistered/ },
    { name: 'an unknown message', first: (conn) => conn.send({ type: 'welcome', motd: 'hi' }), log: /Expected 'connected' message, got: Unknown/ },
  ];
  for (const c of tolerated) {
    test(`${c.name} instead of connected: registration goes ahead`, async (t) => {
      const gw = await gateway(t);
      const tb = await startToolbox(t);
      gw.script(async (conn) => {
        c.first(conn);
        const reg = await conn.waitFor('tools.register', undefined, conn.frames.reader());
        conn.send({ type: 'tools.registered', tools: reg.msg.operations.map((o) => o.name) });
      });
      tb.config(gw.url, 'tok');
      await expectEvent(tb, { type: 'state.connecting' });
      await expectEvent(tb, { type: 'state.registered' });
      // The early acknowledgement counts only once: one registered event.
      assert.deepEqual(await tb.events.quiet(300), []);
      if (c.log) await tb.waitForLog(c.log);
    });
  }
});

describe('faults while serving', { concurrency: true }, () => {
  for (const [name, fault] of [
    ['the TCP connection dropped mid-frame', (conn) => conn.dropMidFrame()],
    ['the TCP connection reset', (conn) => conn.terminate()],
  ]) {
    test(`${name}: disconnected, back-off, reconnect`, async (t) => {
      const { tb, conn } = await registered(t);
      const endedAt = fault(conn);
      const ev = await tb.nextEvent();
      assert.equal(ev.type, 'state.disconnected');
      assert.match(ev.reason, ABRUPT_END);
      await backsOff(tb, ev, endedAt, FIRST_BASE_MS);
      await expectEvent(tb, { type: 'state.registered' });
    });
  }

  test('error AUTH_FAILED parks; other errors and bad texts are only logged', async (t) => {
    const { tb, conn } = await registered(t);
    conn.sendRaw('this is not json');
    conn.send({ type: 'something.new', x: 1 });
    conn.send({ type: 'error', code: 'auth_failed', message: 'case differs' });
    conn.send({ type: 'operation.execute', invocation_id: 'x' });
    conn.send({ type: 'ping' });
    assert.equal((await conn.waitFor('pong')).raw, '{"type":"pong"}');
    assert.deepEqual(await tb.events.quiet(200), []);
    await tb.waitForLog(/Error from gateway code=auth_failed message=case differs/);
    assert.equal(tb.logs().filter((r) => r.message.startsWith('Failed to parse inbound message error=')).length, 2, tb.stderr);

    conn.send({ type: 'error', code: 'AUTH_FAILED', message: 'revoked' });
    await expectEvent(tb, { type: 'state.parked', cause: 'auth_failed' });
    await conn.closed;
  });

  test('kick during the back-off reconnects at once', async (t) => {
    const gw = await gateway(t);
    const tb = await startToolbox(t);
    gw.refuseAll(500);
    tb.config(gw.url, 'tok');
    await expectEvent(tb, { type: 'state.connecting' });
    await backsOff(tb, await tb.nextEvent(), (await gw.upgrades.next()).at, FIRST_BASE_MS);
    // The second back-off waits more than 1 s; the kick cuts it short, and
    // the program says so.
    const ev = await tb.nextEvent();
    assert.equal(ev.type, 'state.disconnected');
    gw.refuseAll(null);
    const kicked = tb.kick('network_online');
    const up = await expectEvent(tb, { type: 'state.connecting' });
    assert.ok(up.at - kicked <= LOAD_ROOM_MS, `reconnected ${Math.round(up.at - kicked)} ms after the kick`);
    await tb.waitForLog(/Kick received during backoff reason=NetworkOnline$/);
    await expectEvent(tb, { type: 'state.registered' });
  });

  test('a dozen reconnects of every kind leave the descriptor count where it was', async (t) => {
    const { gw, tb } = await registered(t);
    const before = tb.fdCount();
    const cycles = [
      async () => tb.kick('manual'),
      async (conn) => conn.terminate(),
      async (conn) => conn.close(),
      async (conn) => conn.dropMidFrame(),
      async (conn) => {
        gw.refuseNext(401);
        conn.close(1000, 'again');
      },
      async (conn) => conn.close(4010, 'elsewhere'),
    ];
    let conn = gw.connections.all.at(-1);
    for (let i = 0; i < 12; i++) {
      await cycles[i % cycles.length](conn);
      // Cut any back-off or parking short with a kick (a kick that reset the
      // session has already led to a new attempt).
      for (;;) {
        const ev = await tb.nextEvent();
        if (ev.type === 'state.registered') break;
        if (ev.type === 'state.parked') tb.kick('manual');
        if (ev.type === 'state.disconnected' && ev.reason !== 'Session reset by supervisor') tb.kick('manual');
      }
      conn = gw.connections.all.at(-1);
    }
    // The descriptors of the earlier sessions may take a busy machine a
    // moment longer to close.
    let after;
    for (const until = now() + LOAD_ROOM_MS; (after = tb.fdCount()) > before + 2 && now() < until;) await sleep(20);
    assert.ok(after <= before + 2, `descriptors: ${before} before, ${after} after 12 reconnects`);
    assert.equal(gw.connections.length, 13);
  });
});

// Alone: building and sending 64 MiB holds this process's event loop for
// seconds on a busy machine, which would delay the stamps of every test
// running beside it.
describe('a message at the size limit', () => {
  test('a message of 64 MiB is taken; one byte more is answered with close 1009', async (t) => {
    const { tb, conn } = await registered(t);
    const limit = 64 * 1024 * 1024;
    const sized = (n) => {
      const [head, tail] = ['{"type":"ping","pad":"', '"}'];
      return head + 'x'.repeat(n - head.length - tail.length) + tail;
    };
    conn.sendRaw(sized(limit));
    assert.equal((await conn.waitFor('pong')).raw, '{"type":"pong"}');
    const sentAt = conn.sendRaw(sized(limit + 1));
    assert.deepEqual(await conn.closed, { code: 1009, reason: 'message too big: the limit is 67108864 bytes' });
    const ev = await expectEvent(tb, {
      type: 'state.disconnected',
      reason: 'WebSocket error: The WebSocket message exceeded the locally configured limit',
    });
    // Reading the 64 MiB before the refusal takes a while on a loaded
    // machine: the wait is bounded from the news of the end.
    await backsOff(tb, ev, sentAt, FIRST_BASE_MS, ev.at);
    await expectEvent(tb, { type: 'state.registered' });
  });
});
