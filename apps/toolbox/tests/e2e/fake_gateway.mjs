// A scriptable stand-in for the Zorv gateway: one port on 127.0.0.1 that
// serves the toolbox WebSocket (ws or wss) and the HTTP endpoints the
// toolbox posts results to, because the toolbox derives its HTTP base URL
// from the WebSocket URL.
//
// Each accepted WebSocket connection is handed to the next scripted handler
// (gw.script(h1, h2, ...)), or to gw.defaultHandler once the script is used
// up. Every frame received is recorded on the connection.
//
// The gateway stamps what it does (upgrades answered, TCP connections
// accepted, the last thing written on a connection) with `now()` before
// doing it: the program cannot react to any of it sooner, so a delay the
// program starts on such an event is measured from that stamp.

import { execFile } from 'node:child_process';
import { once } from 'node:events';
import { readFile, writeFile } from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { WebSocketServer } from 'ws';

import { Feed, WAIT_MS, now } from './feed.mjs';

const run = promisify(execFile);

export const WS_PATH = '/ws/tools';
const RESULT_PATH = /^\/api\/toolbox\/operations\/([^/]+)\/result$/;
// Transfer legs: each path joins one upload to one download.
export const LEG_PREFIX = '/api/transfers/';
// A real gateway pings an idle session well inside the program's 40 s
// liveness bound; without that, a case that spends long between frames
// (a big fixture, a long operation with no output) would lose its session
// on a slow machine. Cases that test the bound itself turn it off.
export const KEEP_ALIVE_MS = 10_000;
// Pongs to these pings are the gateway's own business, not the test's.
const KEEP_ALIVE = 'KEEP_ALIVE';

export class GatewayConnection {
  constructor(ws, req, at = now(), keepAliveMs = KEEP_ALIVE_MS) {
    this.ws = ws;
    this.keepAliveMs = keepAliveMs;
    this.#keepAlive = null;
    this.url = req.url;
    this.headers = req.headers;
    // When the gateway took the upgrade, before it answered it.
    this.at = at;
    // When the gateway last wrote to this connection (the upgrade's answer,
    // a frame, a ping, a close) or ended it.
    this.lastSentAt = at;
    // {raw, msg, binary, at}: msg is the parsed JSON, or undefined; at is
    // when the frame arrived.
    this.frames = new Feed('gateway frames');
    this.pongs = new Feed('gateway pongs');
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.keepAlive(false);
        this.frames.end('connection closed');
        this.pongs.end('connection closed');
        resolve({ code, reason: reason.toString('utf8') });
      });
    });
    ws.on('message', (data, binary) => {
      const raw = Buffer.isBuffer(data) ? data.toString('utf8') : Buffer.concat(data).toString('utf8');
      let msg;
      try {
        msg = JSON.parse(raw);
      } catch {
        msg = undefined;
      }
      const frame = { raw, msg, binary };
      Object.defineProperty(frame, 'at', { value: now(), enumerable: false });
      this.frames.push(frame);
    });
    ws.on('pong', (data) => {
      const payload = data.toString('utf8');
      if (payload !== KEEP_ALIVE) this.pongs.push(payload);
    });
    // A toolbox that goes away mid-write is one of the cases under test.
    ws.on('error', () => {});
  }

  #keepAlive;

  // Pings the session every keepAliveMs while `on` (and it is open); the
  // gateway turns this on once it has acknowledged a registration.
  keepAlive(on) {
    if (this.#keepAlive) clearInterval(this.#keepAlive);
    this.#keepAlive = null;
    if (!on || this.keepAliveMs == null || !this.open) return;
    this.#keepAlive = setInterval(() => {
      if (this.open) this.ping(KEEP_ALIVE);
    }, this.keepAliveMs);
    this.#keepAlive.unref();
  }

  get open() {
    return this.ws.readyState === this.ws.OPEN;
  }

  // Each way of writing to the connection or ending it returns its stamp.
  #stamp() {
    this.lastSentAt = now();
    return this.lastSentAt;
  }

  send(obj) {
    const at = this.#stamp();
    this.ws.send(JSON.stringify(obj));
    return at;
  }

  sendRaw(text) {
    const at = this.#stamp();
    this.ws.send(text);
    return at;
  }

  ping(payload = '') {
    const at = this.#stamp();
    this.ws.ping(payload);
    return at;
  }

  // Without a code the close frame carries no status at all.
  close(code, reason) {
    const at = this.#stamp();
    if (code === undefined) this.ws.close();
    else this.ws.close(code, reason);
    return at;
  }

  terminate() {
    const at = this.#stamp();
    this.ws.terminate();
    return at;
  }

  // Announces a 256-byte text frame, sends only its first bytes and ends the
  // TCP connection.
  dropMidFrame() {
    const at = this.#stamp();
    const sock = this.ws._socket;
    sock.end(Buffer.from([0x81, 0x7e, 0x01, 0x00, 0x7b, 0x22, 0x74]));
    setTimeout(() => sock.destroy(), 50).unref();
    return at;
  }

  // Stops reading from the socket: the toolbox's writes (its close frame
  // included) then go unanswered.
  stopReading() {
    this.ws._socket.pause();
  }

  // The first frame of the given "type" not yet read by this reader.
  waitFor(type, timeoutMs = WAIT_MS, reader = this.frames) {
    return reader.find((f) => f.msg?.type === type, timeoutMs, `frame ${type}`);
  }
}

// The usual gateway: `connected`, then `tools.registered` for every
// `tools.register`.
export async function autoRegister(conn) {
  conn.send({ type: 'connected' });
  await ackRegistrations(conn);
}

export async function ackRegistrations(conn) {
  const frames = conn.frames.reader();
  for (;;) {
    let reg;
    try {
      reg = await conn.waitFor('tools.register', 3_600_000, frames);
    } catch {
      return;
    }
    if (!conn.open) return;
    conn.send({ type: 'tools.registered', tools: reg.msg.operations.map((o) => o.name) });
    conn.keepAlive(true);
  }
}

// Accepts the upgrade and never says anything.
export function silent() {}

// keepAliveMs: the period of the registered sessions' pings; null for none.
export async function startGateway({ tls = null, token = null, host, keepAliveMs = KEEP_ALIVE_MS } = {}) {
  const gw = new Gateway(tls, token, keepAliveMs);
  await gw.listen(host);
  return gw;
}

class Gateway {
  constructor(tls, token, keepAliveMs) {
    this.tls = tls;
    this.keepAliveMs = keepAliveMs;
    // When set, an upgrade without exactly "Bearer <token>" is refused with 401.
    this.token = token;
    this.connections = new Feed('gateway connections');
    // {url, headers, status, at}: status is 101 or the refusal status, at
    // the instant before the answer went out.
    this.upgrades = new Feed('gateway upgrades');
    // {at}: every TCP connection accepted (TLS or not), stamped before the
    // gateway has sent anything on it.
    this.accepts = new Feed('gateway TCP accepts');
    // {id, url, headers, body, bytes, json, status}: body is the text of
    // `bytes`, status what was answered.
    this.posts = new Feed('gateway result posts');
    // {method, url, headers, body}: every other HTTP request (transfer legs,
    // blob downloads), in arrival order; body is a Buffer, or null for a
    // request answered by a raw handler.
    this.legs = new Feed('gateway leg requests');
    // {method, path, headers, complete}: every transfer leg request, as it
    // arrived; `complete` tells, once it is over, whether its body came whole.
    this.syncLegs = new Feed('gateway transfer legs');
    // Statuses with which uploads to these leg paths are refused at once.
    this.legRefusals = new Map();
    this.defaultHandler = autoRegister;
    this.resultDefault = 200;
    this.#server = tls
      ? https.createServer({ key: tls.key, cert: tls.cert })
      : http.createServer();
    this.#wss = new WebSocketServer({ noServer: true });
    this.#server.on('upgrade', (req, socket, head) => this.#onUpgrade(req, socket, head));
    this.#server.on('request', (req, res) => this.#onRequest(req, res));
    this.#server.on('tlsClientError', () => {});
  }

  #server;
  #wss;
  #handlers = [];
  #refusals = [];
  #refuseAll = null;
  #resultStatuses = [];
  #pendingLegs = new Map();
  #brokenLegs = new Set();
  #joinedDownloads = new Map();
  #served = new Map();
  #sockets = new Set();

  async listen(host = this.tls ? 'localhost' : '127.0.0.1') {
    this.#server.on('connection', (s) => {
      this.accepts.push({ at: now() });
      this.#sockets.add(s);
      s.on('close', () => this.#sockets.delete(s));
    });
    this.#server.listen(0, '127.0.0.1');
    await once(this.#server, 'listening');
    this.port = this.#server.address().port;
    this.url = `${this.tls ? 'wss' : 'ws'}://${host}:${this.port}${WS_PATH}`;
  }

  // Handlers for the next connections, one each, in order.
  script(...handlers) {
    this.#handlers.push(...handlers);
  }

  // Refuses the next upgrades with these HTTP statuses, one each. A refusal
  // may also be {status, reason}: a reason phrase given as raw bytes (a
  // Buffer), as a server or proxy in another charset sends it.
  refuseNext(...statuses) {
    this.#refusals.push(...statuses);
  }

  // Refuses every upgrade with this status from now on (null: accept again).
  refuseAll(status) {
    this.#refuseAll = status;
  }

  // Answers requests for `pathname` with handler({method, url, headers,
  // body}), once the whole body is in: it returns {status, headers, body}
  // (each optional; body a string or Buffer). Unserved paths get 404.
  serve(pathname, handler) {
    this.#served.set(pathname, { handler, raw: false });
  }

  // Hands requests for `pathname` to fn(req, res) as they arrive, body
  // unread, for handlers that stall or read slowly.
  serveRaw(pathname, fn) {
    this.#served.set(pathname, { handler: fn, raw: true });
  }

  // Statuses for the next result posts, one each; then `resultDefault`.
  answerResults(...statuses) {
    this.#resultStatuses.push(...statuses);
  }

  nextConnection(timeoutMs = WAIT_MS) {
    return this.connections.next(timeoutMs);
  }

  async close() {
    for (const c of this.connections.all) c.terminate();
    for (const s of this.#sockets) s.destroy();
    // Whoever still waits on a feed learns at once that nothing more comes,
    // instead of holding the process until its time limit.
    for (const feed of [this.connections, this.upgrades, this.accepts, this.posts, this.legs, this.syncLegs]) {
      feed.end('gateway closed');
    }
    await new Promise((r) => this.#server.close(() => r()));
  }

  #onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const pathname = new URL(req.url, 'http://x').pathname;
    const refusal = this.#refusals.length ? this.#refusals.shift() : this.#refuseAll;
    let status = refusal?.status ?? refusal;
    if (status == null && pathname !== WS_PATH) status = 404;
    if (status == null && this.token !== null && req.headers.authorization !== `Bearer ${this.token}`) {
      status = 401;
    }
    const at = now();
    this.upgrades.push({ url: req.url, headers: req.headers, status: status ?? 101, at });
    if (status != null) {
      const body = `${http.STATUS_CODES[status] ?? 'refused'}\n`;
      const reason = refusal?.reason ?? Buffer.from(http.STATUS_CODES[status] ?? 'Refused');
      socket.end(Buffer.concat([
        Buffer.from(`HTTP/1.1 ${status} `),
        reason,
        Buffer.from(
          '\r\nContent-Type: text/plain\r\n' +
            `Content-Length: ${Buffer.byteLength(body)}\r\n` +
            'Connection: close\r\n\r\n' +
            body,
        ),
      ]));
      return;
    }
    this.#wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = new GatewayConnection(ws, req, at, this.keepAliveMs);
      const handler = this.#handlers.length ? this.#handlers.shift() : this.defaultHandler;
      this.connections.push(conn);
      Promise.resolve()
        .then(() => handler(conn))
        .catch(() => {});
    });
  }

  #onRequest(req, res) {
    const served = this.#served.get(new URL(req.url, 'http://x').pathname);
    if (served?.raw) {
      this.legs.push({ method: req.method, url: req.url, headers: req.headers, body: null });
      served.handler(req, res);
      return;
    }
    if (served) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const leg = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) };
        this.legs.push(leg);
        const { status = 200, headers = {}, body = '' } = served.handler(leg) ?? {};
        res.writeHead(status, headers).end(body);
      });
      return;
    }
    if (new URL(req.url, 'http://x').pathname.startsWith(LEG_PREFIX)) {
      this.#onLeg(req, res);
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const pathname = new URL(req.url, 'http://x').pathname;
      const m = RESULT_PATH.exec(pathname);
      if (req.method !== 'POST' || !m) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
        return;
      }
      const bytes = Buffer.concat(chunks);
      const body = bytes.toString('utf8');
      let json;
      try {
        json = JSON.parse(body);
      } catch {
        json = undefined;
      }
      const status = this.#resultStatuses.length ? this.#resultStatuses.shift() : this.resultDefault;
      this.posts.push({ id: decodeURIComponent(m[1]), url: req.url, headers: req.headers, body, bytes, json, status });
      res.writeHead(status, { 'Content-Type': 'text/plain' }).end(status < 300 ? '' : 'try later\n');
    });
  }

  // A leg joins the upload (PUT) on a path to the download (GET) on the
  // same path, whichever comes first: the download's body is the upload's
  // body as it streams in, and the upload is answered once it has all gone.
  #onLeg(req, res) {
    const pathname = new URL(req.url, 'http://x').pathname;
    // `complete` is set when the request is over: whether its whole body came.
    const leg = { method: req.method, path: pathname, headers: req.headers, complete: undefined };
    this.syncLegs.push(leg);
    req.on('error', () => {});
    res.on('error', () => {});
    req.on('close', () => {
      leg.complete = req.complete;
      // An upload cut off is relayed as such: the download breaks off too.
      if (req.method !== 'PUT' || req.complete) return;
      const slot = this.#pendingLegs.get(pathname);
      if (slot?.PUT?.req === req) this.#pendingLegs.delete(pathname);
      this.#brokenLegs.add(pathname);
      this.#joinedDownloads.get(pathname)?.destroy();
    });
    const refusal = req.method === 'PUT' && this.legRefusals.get(pathname);
    if (refusal) {
      res.writeHead(refusal, { 'Content-Type': 'text/plain', Connection: 'close' }).end('refused by the fake gateway');
      return;
    }
    if (req.method !== 'PUT' && req.method !== 'GET') {
      res.writeHead(405).end();
      return;
    }
    if (req.method === 'GET' && this.#brokenLegs.has(pathname)) {
      res.destroy();
      return;
    }
    const slot = this.#pendingLegs.get(pathname) ?? {};
    slot[req.method] = { req, res };
    this.#pendingLegs.set(pathname, slot);
    if (!slot.PUT || !slot.GET) return;
    this.#pendingLegs.delete(pathname);
    const up = slot.PUT;
    const headers = { 'Content-Type': up.req.headers['content-type'] ?? 'application/octet-stream' };
    if (up.req.headers['content-length'] !== undefined) headers['Content-Length'] = up.req.headers['content-length'];
    this.#joinedDownloads.set(pathname, slot.GET.res);
    slot.GET.res.writeHead(200, headers);
    up.req.pipe(slot.GET.res);
    up.req.on('end', () => up.res.writeHead(200).end());
  }
}

// A TCP listener that accepts connections and never answers, for the
// connect time limit.
export async function startBlackHole() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return {
    url: `ws://127.0.0.1:${port}${WS_PATH}`,
    accepted: () => sockets.size,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(() => r()));
    },
  };
}

// A throwaway CA and two server certificates it signed, made with the
// openssl CLI in `dir`: one for localhost and 127.0.0.1, and one for
// another name only. Returns the PEM texts and the CA file's path (for
// SSL_CERT_FILE).
export async function makeTestCertificates(dir) {
  const p = (f) => path.join(dir, f);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  await run('openssl', [
    'req', '-x509', ...ec, '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2',
    '-subj', '/CN=Zorv e2e throwaway CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
  ]);
  const leaf = async (name, san) => {
    await run('openssl', [
      'req', ...ec, '-keyout', p(`${name}.key`), '-out', p(`${name}.csr`), '-subj', `/CN=${name}`,
    ]);
    await writeFile(
      p(`${name}.ext`),
      `subjectAltName=${san}\n` +
        'basicConstraints=CA:FALSE\n' +
        'keyUsage=critical,digitalSignature\n' +
        'extendedKeyUsage=serverAuth\n',
    );
    await run('openssl', [
      'x509', '-req', '-in', p(`${name}.csr`), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
      '-CAcreateserial', '-out', p(`${name}.pem`), '-days', '2', '-extfile', p(`${name}.ext`),
    ]);
    return { cert: await readFile(p(`${name}.pem`)), key: await readFile(p(`${name}.key`)) };
  };
  return {
    caFile: p('ca.pem'),
    ...(await leaf('localhost', 'DNS:localhost,IP:127.0.0.1')),
    otherName: await leaf('elsewhere.invalid', 'DNS:elsewhere.invalid'),
  };
}
