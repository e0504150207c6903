// wss against a real TLS server whose certificate comes from a throwaway CA
// made at test time: trusted through SSL_CERT_FILE, or through a directory
// of hash-named links in SSL_CERT_DIR, it registers and delivers results
// over https; without it the handshake fails verification and the toolbox
// backs off. The certificates are read off the session, once at a time:
// a directory of many costs seconds at most, and one that never answers
// holds one thread, and neither a park nor a stop.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, readdirSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writeCertificateDir } from './cert_dir.mjs';
import { makeTestCertificates } from './fake_gateway.mjs';
import { LOAD_ROOM_MS, asUser, backsOff, expectEvent, gateway, now, startToolbox } from './harness.mjs';
import { stalledMount, stuckInMount } from './stalled_mount.mjs';

// An operation the toolbox does not know, whose error result it posts to
// the gateway: the post as the gateway got it.
async function unknownOperationPost(gw, tb, conn, id) {
  conn.send({ type: 'operation.execute', invocation_id: id, operation: 'fs.nope', version: 1, context: { workdir: tb.home } });
  const post = await gw.posts.next();
  assert.equal(post.id, id);
  assert.equal(post.json?.error?.code, 'unknown_operation');
  return post;
}

describe('wss', { concurrency: true }, () => {
  let dir;
  let certs;
  // Directories as `openssl rehash` leaves them: one with the gateway's CA,
  // one with another CA only, one with nothing.
  const dirs = {};
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'zorv-e2e-tls-'));
    certs = await makeTestCertificates(dir);
    await mkdir(path.join(dir, 'other'));
    const other = await makeTestCertificates(path.join(dir, 'other'));
    for (const [name, ca] of [['trusted', certs.caFile], ['other', other.caFile], ['empty', null]]) {
      dirs[name] = path.join(dir, `dir-${name}`);
      await mkdir(dirs[name]);
      if (ca) await copyFile(ca, path.join(dirs[name], 'ca.pem'));
      execFileSync('openssl', ['rehash', dirs[name]], { stdio: 'ignore' });
    }
  });
  after(() => rm(dir, { recursive: true, force: true }));

  for (const host of ['localhost', '127.0.0.1']) {
    test(`trusted through SSL_CERT_FILE, reached as ${host}: registers`, async (t) => {
      const gw = await gateway(t, { tls: certs, token: 'tok-tls', host });
      const tb = await startToolbox(t, { env: { SSL_CERT_FILE: certs.caFile } });
      tb.config(gw.url, 'tok-tls');
      await expectEvent(tb, { type: 'state.connecting' });
      const conn = await gw.nextConnection();
      assert.equal((await conn.frames.next()).msg?.type, 'tools.register');
      await expectEvent(tb, { type: 'state.registered' });
    });
  }

  test('trusted through SSL_CERT_FILE: the result goes over https', async (t) => {
    const gw = await gateway(t, { tls: certs, token: 'tok-tls' });
    const tb = await startToolbox(t, { env: { SSL_CERT_FILE: certs.caFile } });
    tb.config(gw.url, 'tok-tls');
    await expectEvent(tb, { type: 'state.connecting' });
    const conn = await gw.nextConnection();
    await expectEvent(tb, { type: 'state.registered' });
    const post = await unknownOperationPost(gw, tb, conn, 'inv-tls');
    assert.equal(post.headers.authorization, 'Bearer tok-tls');
  });

  // No bundle at all: only the directories can trust the CA.
  const byDir = [
    { name: 'a list whose second directory has the CA', dirs: () => `${dirs.empty}:${dirs.trusted}`, trusted: true },
    { name: 'a directory with another CA only', dirs: () => dirs.other, trusted: false },
  ];
  for (const c of byDir) {
    test(`SSL_CERT_DIR, ${c.name}: ${c.trusted ? 'registers and posts over https' : 'refused'}`, async (t) => {
      const gw = await gateway(t, { tls: certs, token: 'tok-tls' });
      const env = { SSL_CERT_FILE: path.join(dir, 'no-bundle.pem'), SSL_CERT_DIR: c.dirs() };
      const tb = await startToolbox(t, { env });
      tb.config(gw.url, 'tok-tls');
      await expectEvent(tb, { type: 'state.connecting' });
      if (!c.trusted) {
        const ev = await tb.nextEvent();
        assert.equal(ev.type, 'state.disconnected');
        assert.ok(ev.reason.startsWith('Connection failed: TLS error'), ev.reason);
        assert.equal(gw.upgrades.length, 0, 'no request got past TLS');
        return;
      }
      const conn = await gw.nextConnection();
      await expectEvent(tb, { type: 'state.registered' });
      await unknownOperationPost(gw, tb, conn, 'inv-tls-dir');
    });
  }

  test('without the CA the handshake fails verification and the toolbox backs off', async (t) => {
    const gw = await gateway(t, { tls: certs });
    const tb = await startToolbox(t);
    tb.config(gw.url, 'tok-tls');
    await expectEvent(tb, { type: 'state.connecting' });
    const ev = await tb.nextEvent();
    assert.equal(ev.type, 'state.disconnected');
    assert.ok(ev.reason.startsWith('Connection failed: '), ev.reason);
    // The gateway accepted the TCP connection before it sent its certificate.
    await backsOff(tb, ev, (await gw.accepts.next()).at, 1000);
    assert.equal(gw.upgrades.length, 0, 'no request got past TLS');
    assert.equal(gw.connections.length, 0);
  });

  test('a certificate from the trusted CA for another name is refused', async (t) => {
    const gw = await gateway(t, { tls: certs.otherName });
    const tb = await startToolbox(t, { env: { SSL_CERT_FILE: certs.caFile } });
    tb.config(gw.url, 'tok-tls');
    await expectEvent(tb, { type: 'state.connecting' });
    const ev = await tb.nextEvent();
    assert.equal(ev.type, 'state.disconnected');
    assert.ok(ev.reason.startsWith('Connection failed: '), ev.reason);
    assert.equal(gw.upgrades.length, 0);
  });
});

describe('reading the trusted certificates', { concurrency: true }, () => {
  let dir;
  let certs;
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'zorv-e2e-trust-'));
    // Readable by the unprivileged user of the thread limit's test.
    chmodSync(dir, 0o755);
    certs = await makeTestCertificates(dir);
  });
  after(() => rm(dir, { recursive: true, force: true }));

  test('SSL_CERT_DIR of 20,000 certificates, the CA among them: registers and posts within seconds', async (t) => {
    const many = path.join(dir, 'many');
    await mkdir(many);
    const made = writeCertificateDir(many, 20_000, [certs.caFile]);
    t.diagnostic(`20,000 certificates made in ${Math.round(made)} ms`);
    const gw = await gateway(t, { tls: certs, token: 'tok-tls' });
    const tb = await startToolbox(t, { env: { SSL_CERT_FILE: path.join(dir, 'no-bundle.pem'), SSL_CERT_DIR: many } });
    const asked = tb.config(gw.url, 'tok-tls');
    await expectEvent(tb, { type: 'state.connecting' });
    const conn = await gw.nextConnection();
    const up = await expectEvent(tb, { type: 'state.registered' });
    // Reading them all into one store took minutes; a read of their bytes
    // takes well under a second on a quiet machine.
    const took = up.at - asked;
    t.diagnostic(`registered ${Math.round(took)} ms after the config`);
    assert.ok(took <= 5000 + LOAD_ROOM_MS, `registered ${Math.round(took)} ms after the config`);
    await unknownOperationPost(gw, tb, conn, 'inv-many');
  });

  // Threads of the program now.
  const threadsOf = (tb) => readdirSync(`/proc/${tb.pid}/task`).length;

  // Parks a program that is trying to connect, and stops it: it acts on
  // each at once.
  async function parksAndStops(tb) {
    const parked = tb.park('suspend');
    let ev;
    while ((ev = await tb.nextEvent()).type !== 'state.parked') {
      assert.ok(['state.disconnected', 'state.connecting'].includes(ev.type), JSON.stringify(ev));
    }
    assert.equal(ev.cause, 'suspended');
    assert.ok(ev.at - parked <= LOAD_ROOM_MS, `parked ${Math.round(ev.at - parked)} ms after the park`);
    const stopped = now();
    tb.kill('SIGTERM');
    const exit = await tb.waitExit();
    assert.deepEqual([exit.code, exit.signal], [0, null], tb.stderrTail());
    assert.ok(exit.at - stopped <= LOAD_ROOM_MS, `exited ${Math.round(exit.at - stopped)} ms after SIGTERM`);
  }

  test('a directory that never answers: attempts wait for the one read, and park and SIGTERM act at once', async (t) => {
    const mount = await stalledMount(t);
    if (!mount) return;
    const gw = await gateway(t, { tls: certs, token: 'tok-tls' });
    const tb = await startToolbox(t, { env: { SSL_CERT_FILE: certs.caFile, SSL_CERT_DIR: mount.dir } });
    tb.config(gw.url, 'tok-tls');
    await expectEvent(tb, { type: 'state.connecting' });
    await gw.accepts.next();
    await stuckInMount(tb.pid);
    const before = threadsOf(tb);
    // Each attempt gets as far as the certificates (its TCP connection is
    // accepted) and is reset there.
    for (let i = 0; i < 5; i++) {
      tb.kick('manual');
      await expectEvent(tb, { type: 'state.disconnected', reason: 'Session reset by supervisor during connect' });
      await expectEvent(tb, { type: 'state.connecting' });
      await gw.accepts.next();
    }
    const afterAttempts = threadsOf(tb);
    assert.ok(afterAttempts <= before + 2, `${before} threads before 5 more attempts, ${afterAttempts} after`);
    assert.equal(gw.upgrades.length, 0);
    await parksAndStops(tb);
  });

  const root = process.getuid?.() === 0;
  test('the same under a thread limit: the attempt fails and backs off, and park and SIGTERM act at once',
    { skip: !root && 'needs root to run the program as another user' }, async (t) => {
      const mount = await stalledMount(t, { allowOther: true });
      if (!mount) return;
      const gw = await gateway(t, { tls: certs, token: 'tok-tls' });
      // Room for the main thread, the runtime's, the reader of standard
      // input and the resolver's, none for the blocking pool: the read has
      // no thread, and must not take the runtime's.
      const uid = 48000 + (process.pid % 1000);
      const tb = await startToolbox(t, {
        env: { SSL_CERT_FILE: certs.caFile, SSL_CERT_DIR: mount.dir },
        wrapper: ['prlimit', '--nproc=4', '--', ...asUser(uid)],
      });
      // The attempt fails as soon as its TCP connection is made, maybe
      // before the gateway hears of it: the back-off is timed from the
      // config.
      const asked = tb.config(gw.url, 'tok-tls');
      await expectEvent(tb, { type: 'state.connecting' });
      const down = await tb.nextEvent();
      assert.equal(down.type, 'state.disconnected', JSON.stringify(down));
      assert.match(down.reason, /^Connection failed: TLS error: the trusted certificates could not be read: task \d+ could not start a thread: Resource temporarily unavailable \(os error 11\)$/);
      await backsOff(tb, down, asked, 1000);
      await parksAndStops(tb);
    });
});
