// wss against a real TLS server whose certificate comes from a throwaway CA
// made at test time: trusted through SSL_CERT_FILE, or through a directory
// of hash-named links in SSL_CERT_DIR, it registers and delivers results
// over https; without it the handshake fails verification and the toolbox
// backs off.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeTestCertificates } from './fake_gateway.mjs';
import { backsOff, expectEvent, gateway, startToolbox } from './harness.mjs';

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
