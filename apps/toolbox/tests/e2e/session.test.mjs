// The normal life of the toolbox against a well-behaved gateway: the
// control channel, registration, answers to pings, reconfiguration, kick
// and park, operation dispatch with result delivery, and shutdown.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  HELLO_LINE,
  LOAD_ROOM_MS,
  VERSION,
  expectEvent,
  gateway,
  now,
  registered,
  startToolbox,
} from './harness.mjs';

// Every (name, version) the toolbox may announce, in registration order.
// Operations land over time, so a registration lists a subsequence of it.
const CATALOGUE = [
  'fs.list@1', 'fs.list@2', 'fs.list@3', 'fs.search@1', 'fs.read@3', 'fs.read@4', 'fs.write@1',
  'fs.edit_replace@2', 'fs.delete@1', 'fs.delete@2', 'fs.copy@1', 'fs.copy@2', 'fs.mkdir@1',
  'fs.rename@1', 'fs.grep@1', 'fs.grep@2', 'fs.glob@1', 'fs.glob@2', 'fs.stat@1', 'fs.stat@3',
  'fs.stat@4', 'fs.fetch@1', 'fs.store@1', 'proc.bash@1', 'proc.bash@2', 'git.state@1',
  'git.working_tree@1', 'git.log_page@2', 'git.diff@1', 'git.commit_info@1', 'git.show_file@1',
  'git.fetch@1', 'git.push@1', 'git.pull@1', 'git.refs@1', 'transfer.sync@1',
];

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function assertRegistration(frame, liveInvocations = []) {
  const { raw, msg } = frame;
  assert.equal(msg?.type, 'tools.register', raw);
  assert.deepEqual(Object.keys(msg), [
    'type', 'server_version', 'toolbox_kind', 'form_factor', 'protocol', 'process_id',
    'requires_approval', 'operations', 'live_invocations',
  ]);
  assert.equal(raw, JSON.stringify(msg), 'written compactly');
  assert.equal(msg.server_version, VERSION);
  assert.equal(msg.toolbox_kind, 'user');
  assert.equal(msg.form_factor, null);
  assert.equal(msg.protocol, 7);
  assert.match(msg.process_id, UUID_V4);
  assert.equal(msg.requires_approval, false);
  assert.ok(Array.isArray(msg.operations));
  let pos = 0;
  for (const op of msg.operations) {
    assert.deepEqual(Object.keys(op), ['name', 'version']);
    const at = CATALOGUE.indexOf(`${op.name}@${op.version}`, pos);
    assert.ok(at >= 0, `operation ${op.name} v${op.version} unknown or out of order`);
    pos = at + 1;
  }
  assert.deepEqual(msg.live_invocations, liveInvocations);
  return msg;
}

describe('session', { concurrency: true }, () => {
  test('hello, config.set, registration frame, acknowledgement and answers to pings', async (t) => {
    const gw = await gateway(t, { token: 'tok-e2e' });
    const tb = await startToolbox(t);
    assert.equal(tb.lines[0], HELLO_LINE);
    tb.config(gw.url, 'tok-e2e');
    await expectEvent(tb, { type: 'state.connecting' });
    assert.equal(tb.lines[1], '{"type":"state.connecting"}');

    const upgrade = await gw.upgrades.next();
    assert.equal(upgrade.url, '/ws/tools');
    assert.equal(upgrade.headers.authorization, 'Bearer tok-e2e');
    assert.equal(upgrade.headers['sec-websocket-version'], '13');
    assert.equal(upgrade.headers.host, `127.0.0.1:${gw.port}`);

    const conn = await gw.nextConnection();
    assertRegistration(await conn.frames.next());
    await expectEvent(tb, { type: 'state.registered' });
    assert.equal(tb.lines[2], '{"type":"state.registered"}');

    // The protocol-level ping is answered with its payload; the JSON one
    // with a JSON pong.
    conn.ping('are-you-there');
    assert.equal(await conn.pongs.next(), 'are-you-there');
    conn.send({ type: 'ping' });
    assert.equal((await conn.frames.next()).raw, '{"type":"pong"}');

    // Every acknowledgement is reported, and nothing else changes.
    conn.send({ type: 'tools.registered', tools: [] });
    await expectEvent(tb, { type: 'state.registered' });
    assert.deepEqual(await tb.events.quiet(300), []);
    assert.equal(gw.connections.length, 1);
  });

  test('a flood of 1,000 pings is answered in full and the session stays up', async (t) => {
    const { tb, conn } = await registered(t);
    const n = 1000;
    for (let i = 0; i < n; i++) conn.ping(`p${i}`);
    conn.send({ type: 'ping' });
    const seen = [];
    for (let i = 0; i < n; i++) seen.push(await conn.pongs.next());
    assert.deepEqual(seen, Array.from({ length: n }, (_, i) => `p${i}`));
    assert.equal((await conn.waitFor('pong')).raw, '{"type":"pong"}');
    assert.deepEqual(await tb.events.quiet(300), []);
    assert.ok(conn.open);
  });

  test('detach and cancel of invocations that are not live are answered, and ids are escaped intact', async (t) => {
    const { tb, conn } = await registered(t);
    const odd = 'gh"o\\st\nline';
    const requests = [
      [{ type: 'operation.detach', invocation_id: 'ghost', timeout_secs: 5 }, 'unknown_invocation'],
      [{ type: 'operation.detach', invocation_id: 'ghost' }, 'unknown_invocation'],
      [{ type: 'operation.detach', invocation_id: odd, timeout_secs: null }, 'unknown_invocation'],
      [{ type: 'operation.detach', invocation_id: 'zero', timeout_secs: 0 }, 'invalid_timeout_secs'],
      [{ type: 'operation.detach', invocation_id: 'negative', timeout_secs: -5 }, 'invalid_timeout_secs'],
      ['{"type":"operation.detach","invocation_id":"negzero","timeout_secs":-0.0}', 'invalid_timeout_secs'],
      [{ type: 'operation.cancel', invocation_id: 'ghost' }, null],
    ];
    const expected = [];
    for (const [req, reason] of requests) {
      if (typeof req === 'string') conn.sendRaw(req);
      else conn.send(req);
      if (reason) {
        const id = typeof req === 'string' ? JSON.parse(req).invocation_id : req.invocation_id;
        expected.push(JSON.stringify({ type: 'operation.detach.failed', invocation_id: id, reason }));
      }
    }
    conn.send({ type: 'ping' });
    expected.push('{"type":"pong"}');
    const got = [];
    for (const _ of expected) got.push((await conn.frames.next()).raw);
    assert.deepEqual(got, expected);
    await tb.waitForLog(/Operation cancel invocation_id=ghost cancelled=false/);
    assert.deepEqual(await tb.events.quiet(200), []);
  });

  test('bad control lines are skipped, commands without a config are ignored, and the reader goes on', async (t) => {
    const gw = await gateway(t, { token: 'tok-e2e' });
    const tb = await startToolbox(t);
    const lines = [
      'not json',
      '{}',
      '[1,2]',
      '{"type":"kick"}',
      '{"type":"kick","reason":"manual","type":"kick"}',
      '{"type":"Kick","reason":"manual"}',
      '{"type":"reboot"}',
      '\u00a0{"type":"kick","reason":"manual"}',
      '{"type":"kick","reason":"manual"} {"type":"kick","reason":"manual"}',
      '{"type":"config.set","gateway_url":"not a url","token":"t"}',
      '{"type":"config.set","gateway_url":"ws://127.0.0.1:1/ws","token":5}',
      '',
      ' \t ',
      '{"type":"kick","reason":"network_online"}',
      '{"type":"kick","reason":"whatever"}',
      '{"type":"park","reason":"suspend","extra":1}',
    ];
    for (const l of lines) tb.send(l);
    // A configuration whose URL has no HTTP equivalent is dropped, so a kick
    // after it still finds no configuration.
    tb.send({ type: 'config.set', gateway_url: 'http://127.0.0.1:1/ws/tools', token: 'tok-e2e' });
    tb.kick('resume');
    await tb.waitForLog(/Ignoring kick with no gateway config reason=Resume/);
    assert.deepEqual(await tb.events.quiet(200), []);
    assert.equal(gw.upgrades.length, 0);

    const warns = (text) => tb.logs().filter((r) => r.level === 'WARN' && r.target === 'zorv_toolbox::control' && r.message.startsWith(text)).length;
    assert.equal(warns('Failed to parse control command error='), 9, tb.stderr);
    assert.equal(warns('Ignoring unknown control command'), 2, tb.stderr);
    const infos = tb.logs().filter((r) => r.level === 'INFO' && r.target === 'zorv_toolbox::supervisor').map((r) => r.message);
    for (const m of [
      'Ignoring kick with no gateway config reason=NetworkOnline',
      'Ignoring kick with no gateway config reason=Unknown',
      'Ignoring park with no gateway config reason=Suspend',
    ]) assert.ok(infos.includes(m), `${m}\n${tb.stderr}`);
    assert.ok(
      tb.logs().some((r) => r.level === 'ERROR' && r.message.startsWith('Rejecting gateway config: cannot derive HTTP base URL from gateway URL: ')),
      tb.stderr,
    );

    // A line ending in CR LF is one command.
    tb.send(`${JSON.stringify({ type: 'config.set', gateway_url: gw.url, token: 'tok-e2e' })}\r`);
    await expectEvent(tb, { type: 'state.connecting' });
    await expectEvent(tb, { type: 'state.registered' });
  });

  test('the same config.set changes nothing; a new token reconnects with it', async (t) => {
    const { gw, tb, conn } = await registered(t, { gw: { token: null } });
    tb.config(gw.url, 'tok-e2e');
    assert.deepEqual(await tb.events.quiet(500), []);
    assert.equal(gw.connections.length, 1);

    tb.config(gw.url, 'tok-second');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    await expectEvent(tb, { type: 'state.connecting' });
    const second = await gw.nextConnection();
    assert.equal(second.headers.authorization, 'Bearer tok-second');
    await expectEvent(tb, { type: 'state.registered' });
    // The reset session said goodbye with a close frame without status.
    assert.equal((await conn.closed).code, 1005);
  });

  test('kick reconnects at once with the same process id', async (t) => {
    const { gw, tb, conn, registration } = await registered(t);
    const first = assertRegistration(registration);
    const kicked = tb.kick('manual');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    const up = await expectEvent(tb, { type: 'state.connecting' });
    assert.ok(up.at - kicked <= LOAD_ROOM_MS, `reconnected ${Math.round(up.at - kicked)} ms after the kick`);
    const second = await gw.nextConnection();
    const again = assertRegistration(await second.frames.next());
    assert.equal(again.process_id, first.process_id);
    await expectEvent(tb, { type: 'state.registered' });
    assert.equal((await conn.closed).code, 1005);
    // No back-off came between: none is announced before the second
    // attempt's own record.
    const records = tb.logLines.reader();
    for (let i = 0; i < 2; i++) await records.find((l) => /Connecting to gateway url=/.test(l));
    assert.doesNotMatch(tb.stderr, /backoff_ms=/);
  });

  test('park closes the session and stays parked until a resume kick, taking a new config meanwhile', async (t) => {
    const { gw, tb, conn } = await registered(t, { gw: { token: null } });
    tb.park('suspend');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    await expectEvent(tb, { type: 'state.parked', cause: 'suspended' });
    assert.equal((await conn.closed).code, 1005);

    tb.kick('network_online');
    tb.park('suspend');
    tb.config(gw.url, 'tok-after-park');
    await tb.waitForLog(/Config updated while suspended — absorbed, staying parked/);
    assert.deepEqual(await tb.events.quiet(500), []);
    assert.equal(gw.upgrades.length, 1);

    tb.kick('resume');
    await expectEvent(tb, { type: 'state.connecting' });
    const next = await gw.nextConnection();
    assert.equal(next.headers.authorization, 'Bearer tok-after-park');
    await expectEvent(tb, { type: 'state.registered' });
  });
});

describe('operation dispatch and result delivery', { concurrency: true }, () => {
  const cases = [
    {
      name: 'an operation this build does not have',
      operation: 'fs.nope',
      version: 1,
      started: true,
      error: { code: 'unknown_operation', message: 'operation fs.nope v1 is not implemented by this toolbox' },
    },
    {
      name: 'a known name with a version nobody registers',
      operation: 'fs.read',
      version: 99,
      started: true,
      error: { code: 'unknown_operation', message: 'operation fs.read v99 is not implemented by this toolbox' },
    },
    {
      name: 'a workdir that does not exist',
      operation: 'fs.nope',
      version: 1,
      workdir: '/nonexistent/zorv-e2e',
      started: false,
      error: { code: 'workdir_unavailable', message: /^Device workdir `\/nonexistent\/zorv-e2e` is unavailable on this machine: .+/ },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: ack, started, one result post, duplicates suppressed`, async (t) => {
      const { gw, tb, conn } = await registered(t);
      const id = `inv-${c.operation}-${c.version}-${c.started}`;
      const execute = {
        type: 'operation.execute',
        invocation_id: id,
        operation: c.operation,
        version: c.version,
        input: { path: 'x' },
        context: { workdir: c.workdir ?? tb.home },
      };
      conn.send(execute);
      assert.equal((await conn.frames.next()).raw, `{"type":"operation.ack","invocation_id":"${id}"}`);
      if (c.started) {
        assert.equal((await conn.frames.next()).raw, `{"type":"operation.started","invocation_id":"${id}"}`);
      }
      const post = await gw.posts.next();
      assert.equal(post.id, id);
      assert.equal(post.url, `/api/toolbox/operations/${id}/result`);
      assert.equal(post.headers.authorization, 'Bearer tok-e2e');
      assert.match(post.headers['content-type'], /^application\/json/);
      assert.deepEqual(Object.keys(post.json), ['error']);
      assert.deepEqual(Object.keys(post.json.error), ['code', 'message']);
      assert.equal(post.body, JSON.stringify(post.json), 'compact body');
      assert.equal(post.json.error.code, c.error.code);
      if (typeof c.error.message === 'string') assert.equal(post.json.error.message, c.error.message);
      else assert.match(post.json.error.message, c.error.message);

      // The same id again, once it has finished: acknowledged, nothing run.
      conn.send(execute);
      assert.equal((await conn.frames.next()).raw, `{"type":"operation.ack","invocation_id":"${id}"}`);
      await tb.waitForLog(new RegExp(`Suppressing duplicate operation\\.execute invocation_id=${id}`));
      assert.deepEqual(await gw.posts.quiet(700), []);
      assert.deepEqual((await conn.frames.quiet(0)).map((f) => f.raw), []);
      assert.deepEqual(await tb.events.quiet(0), []);
    });
  }

  test('a refused result post is retried, and the invocation stays live in the registration until delivered', async (t) => {
    const { gw, tb, conn } = await registered(t);
    gw.resultDefault = 503;
    conn.send({
      type: 'operation.execute',
      invocation_id: 'inv-live',
      operation: 'fs.nope',
      version: 1,
      context: { workdir: tb.home },
    });
    const first = await gw.posts.next();
    await tb.waitForLog(/Operation result delivery attempt 1 failed invocation_id=inv-live, retrying in 500ms: gateway returned 503 Service Unavailable/);

    tb.kick('manual');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    await expectEvent(tb, { type: 'state.connecting' });
    const second = await gw.nextConnection();
    assertRegistration(await second.frames.next(), ['inv-live']);
    await expectEvent(tb, { type: 'state.registered' });

    gw.resultDefault = 200;
    const delivered = await gw.posts.find((p) => p.status === 200);
    assert.equal(delivered.body, first.body);
    // The id is retired once the delivery has returned, which the program
    // does not announce: a cancel says whether the id is still live.
    const cancels = tb.logLines.reader();
    for (const until = now() + 10_000; ;) {
      second.send({ type: 'operation.cancel', invocation_id: 'inv-live' });
      const line = await cancels.find((l) => /Operation cancel invocation_id=inv-live cancelled=/.test(l));
      if (line.endsWith('cancelled=false')) break;
      assert.ok(now() < until, 'inv-live is still live 10 s after its result was delivered');
    }
    tb.kick('manual');
    await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor' });
    await expectEvent(tb, { type: 'state.connecting' });
    const third = await gw.nextConnection();
    assertRegistration(await third.frames.next(), []);
  });
});

describe('requests the toolbox answers with a failure report', { concurrency: true }, () => {
  test('a result the gateway refuses with 400 is replaced once by a stand-in error', async (t) => {
    const { gw, tb, conn } = await registered(t);
    gw.answerResults(400);
    conn.send({ type: 'operation.execute', invocation_id: 'inv-400', operation: 'fs.nope', version: 1, context: { workdir: tb.home } });
    const refused = await gw.posts.next();
    assert.equal(refused.json.error.code, 'unknown_operation');
    const standIn = await gw.posts.next();
    assert.equal(
      standIn.body,
      JSON.stringify({
        error: {
          code: 'result_undeliverable',
          message: 'operation result undeliverable: gateway returned 400 Bad Request: try later\n',
        },
      }),
    );
    await tb.waitForLog(/Operation result refused by the gateway invocation_id=inv-400: delivering a stand-in error instead: gateway returned 400 Bad Request/);
    assert.deepEqual(await gw.posts.quiet(700), []);
  });

  test('blob.fetch and transfer.sync get their failure reports on the receiving session', async (t) => {
    const { tb, conn } = await registered(t);
    conn.send({ type: 'blob.fetch', fetch_id: 'f-1', blob_id: 'b', dest_path: 'x', name: 'n', workdir: tb.home });
    const fetchFailed = (await conn.frames.next()).msg;
    assert.equal(fetchFailed.type, 'blob.fetch.failed');
    assert.equal(fetchFailed.fetch_id, 'f-1');
    assert.equal(fetchFailed.error, 'Download failed with status 404 Not Found: not found\n');
    conn.send({
      type: 'transfer.sync', sync_id: 's-1', role: 'dest', local_path: 'x', workdir: tb.home, instance_id: 'i',
      manifest_url: 'http://127.0.0.1:9/m', manifest_token: 'mt', bundle_url: 'http://127.0.0.1:9/b', bundle_token: 'bt',
    });
    const syncFailed = (await conn.frames.next()).msg;
    assert.equal(syncFailed.type, 'transfer.failed');
    assert.equal(syncFailed.transfer_id, 's-1');
    // Legs are gateway-relative paths: a full URL never leaves the toolbox.
    assert.equal(syncFailed.error,
      "Rejected transfer URL 'http://127.0.0.1:9/m': scheme or authority component not allowed");
  });
});

describe('shutdown', { concurrency: true }, () => {
  const ways = [
    { name: 'end of stdin', stop: (tb) => tb.closeStdin(), log: /Parent exited — shutting down/ },
    { name: 'SIGTERM', stop: (tb) => tb.kill('SIGTERM'), log: /Shutdown signal received \(SIGTERM\)/ },
    { name: 'SIGINT', stop: (tb) => tb.kill('SIGINT'), log: /Shutdown signal received \(ctrl-c\)/ },
  ];
  for (const w of ways) {
    test(`${w.name} while serving: close frame without status, exit 0`, async (t) => {
      const { tb, conn } = await registered(t);
      const t0 = now();
      w.stop(tb);
      const exit = await tb.waitExit();
      assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
      assert.ok(exit.at - t0 <= LOAD_ROOM_MS, `took ${Math.round(exit.at - t0)} ms`);
      assert.equal((await conn.closed).code, 1005);
      assert.match(tb.stderr, w.log);
      const last = tb.logs().at(-1);
      assert.deepEqual([last.level, last.target, last.message], ['INFO', 'zorv_toolbox::supervisor', 'Exiting supervised loop']);
      assert.doesNotMatch(tb.stderr, /Draining in-flight/);
      assert.deepEqual(await tb.events.quiet(0), []);
    });
  }

  test('SIGTERM while the gateway has stopped reading still exits promptly', async (t) => {
    const { tb, conn } = await registered(t);
    conn.stopReading();
    const t0 = now();
    tb.kill('SIGTERM');
    const exit = await tb.waitExit();
    assert.equal(exit.code, 0, tb.stderr);
    assert.ok(exit.at - t0 <= LOAD_ROOM_MS, `took ${Math.round(exit.at - t0)} ms`);
  });

  const states = [
    { name: 'waiting for a config', setup: async () => {} },
    {
      name: 'backing off',
      setup: async (t, tb) => {
        const gw = await gateway(t);
        gw.refuseAll(500);
        tb.config(gw.url, 'tok');
        await expectEvent(tb, { type: 'state.connecting' });
        assert.equal((await tb.nextEvent()).type, 'state.disconnected');
      },
    },
    {
      name: 'parked',
      setup: async (t, tb) => {
        const gw = await gateway(t);
        gw.script((conn) => conn.close(4010, 'elsewhere'));
        tb.config(gw.url, 'tok');
        await expectEvent(tb, { type: 'state.connecting' });
        await expectEvent(tb, { type: 'state.parked', cause: 'displaced' });
      },
    },
  ];
  for (const s of states) {
    for (const w of ways) {
      test(`${w.name} while ${s.name}: exit 0 at once`, async (t) => {
        const tb = await startToolbox(t);
        await s.setup(t, tb);
        const t0 = now();
        w.stop(tb);
        const exit = await tb.waitExit();
        assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderr);
        assert.ok(exit.at - t0 <= LOAD_ROOM_MS, `took ${Math.round(exit.at - t0)} ms`);
        assert.deepEqual(await tb.events.quiet(0), []);
      });
    }
  }

  const lastLines = [
    { name: 'a final command without a line feed before the end of stdin is obeyed, then exit 0', bytes: null, connecting: true },
    { name: 'a line that is not UTF-8 counts as the end of stdin: exit 0', bytes: Buffer.from([0x7b, 0xff, 0x7d, 0x0a]), connecting: false },
  ];
  for (const c of lastLines) {
    test(c.name, async (t) => {
      const gw = await gateway(t);
      const tb = await startToolbox(t);
      if (c.bytes) {
        tb.child.stdin.write(c.bytes);
        await tb.waitForLog(/Control channel read error — treating as EOF: /);
        // The reader has ended: the program shuts down by itself.
      } else {
        tb.send({ type: 'config.set', gateway_url: gw.url, token: 'tok' }, { newline: false });
        tb.closeStdin();
      }
      const exit = await tb.waitExit();
      assert.equal(exit.code, 0, tb.stderr);
      const types = tb.events.all.map((e) => e.type);
      assert.deepEqual(types, c.connecting ? ['hello', 'state.connecting'] : ['hello']);
    });
  }
});
