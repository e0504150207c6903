// A directory of many trusted certificates, as `openssl rehash` leaves one:
// each under the hash of its subject name ("1a2b3c4d.0", the next with the
// same hash ".1"). Made in-process, where the openssl command would take
// minutes for tens of thousands: self-signed P-256 certificates with
// distinct subjects, written out in DER by hand and signed by node's crypto.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { copyFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

function length(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (let v = n; v > 0; v >>= 8) bytes.unshift(v & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

const tlv = (tag, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([Buffer.from([tag]), length(body.length), body]);
};
const seq = (...parts) => tlv(0x30, ...parts);

function integer(n) {
  const bytes = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) bytes.unshift(v % 256);
  if (bytes.length === 0 || bytes[0] & 0x80) bytes.unshift(0);
  return tlv(0x02, Buffer.from(bytes));
}

const COMMON_NAME = Buffer.from([0x06, 0x03, 0x55, 0x04, 0x03]);
const ECDSA_SHA256 = seq(Buffer.from([0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02]));

function utcTime(date) {
  const iso = date.toISOString(); // 2026-12-17T21:00:00.000Z
  return tlv(0x17, Buffer.from(`${iso.slice(2, 4)}${iso.slice(5, 7)}${iso.slice(8, 10)}${iso.slice(11, 13)}${iso.slice(14, 16)}${iso.slice(17, 19)}Z`));
}

// The hash OpenSSL files a name under: the first four bytes, little-endian,
// of the SHA-1 of its canonical encoding, which for one lower-case common
// name without spaces, in a UTF8String, is the name's one RDN as it stands.
function nameHash(rdn) {
  return crypto.createHash('sha1').update(rdn).digest().readUInt32LE(0).toString(16).padStart(8, '0');
}

// The hash of the subject of a PEM file, from the openssl command.
function fileHash(file) {
  return execFileSync('openssl', ['x509', '-hash', '-noout', '-in', file], { encoding: 'utf8' }).trim();
}

// Writes `count` certificates into `dir` (which exists), and copies each of
// `extra` (PEM files) in beside them under its own hash. Returns the time
// it took, in ms.
export function writeCertificateDir(dir, count, extra = []) {
  const started = performance.now();
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = publicKey.export({ type: 'spki', format: 'der' });
  const now = Date.now();
  const validity = seq(utcTime(new Date(now - 86_400_000)), utcTime(new Date(now + 2 * 86_400_000)));
  const taken = new Map();
  const place = (hash) => {
    const n = taken.get(hash) ?? 0;
    taken.set(hash, n + 1);
    return path.join(dir, `${hash}.${n}`);
  };
  for (const file of extra) copyFileSync(file, place(fileHash(file)));
  for (let i = 0; i < count; i++) {
    const rdn = tlv(0x31, seq(COMMON_NAME, tlv(0x0c, Buffer.from(`many-${String(i).padStart(6, '0')}`))));
    const name = seq(rdn);
    const tbs = seq(integer(i + 1), ECDSA_SHA256, name, validity, name, spki);
    const signature = crypto.sign('sha256', tbs, privateKey);
    const der = seq(tbs, ECDSA_SHA256, tlv(0x03, Buffer.from([0]), signature));
    const b64 = der.toString('base64').replace(/.{64}/g, '$&\n').replace(/\n?$/, '\n');
    writeFileSync(place(nameHash(rdn)), `-----BEGIN CERTIFICATE-----\n${b64}-----END CERTIFICATE-----\n`);
  }
  return performance.now() - started;
}
