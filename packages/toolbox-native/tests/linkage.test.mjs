// How the module is linked. It must not bring a TLS, HTTP, zlib or image
// library into node, which exports its own copies of some of them: calls
// would bind to whichever copy the loader finds first.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { addonPath } from './helpers.mjs';

const tool = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 << 20 });
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
};

const foreign = /curl|ssl|crypto|libz\.|png|jpeg|webp|nghttp/i;

test('no foreign library is linked or referenced', (t) => {
  const ldd = tool('ldd', [addonPath]);
  const nm = tool('nm', ['-D', '--undefined-only', addonPath]);
  if (ldd === null || nm === null) return t.skip('ldd or nm not available');
  assert.deepEqual(ldd.split('\n').filter((l) => foreign.test(l)), []);
  const symbols = nm.split('\n').map((l) => l.trim().split(/\s+/).pop());
  const suspicious = /^(curl_|SSL_|EVP_|OPENSSL_|inflate|deflate|png_|jpeg_|WebP)/;
  assert.deepEqual(symbols.filter((s) => suspicious.test(s)), []);
  // Node-API itself is resolved from the host at load time.
  assert.ok(symbols.includes('napi_create_threadsafe_function'));
});

test('only the module entry points are exported, none of the library inside', (t) => {
  const nm = tool('nm', ['-D', '--defined-only', addonPath]);
  if (nm === null) return t.skip('nm not available');
  const symbols = nm.split('\n').map((l) => l.trim().split(/\s+/).pop()).filter(Boolean);
  assert.ok(symbols.includes('napi_register_module_v1'));
  assert.deepEqual(symbols.filter((s) => s.includes('4zorv')), []);
});

// Node unloads a module once the last environment that loaded it has
// ended, while the add-on's runtime threads still run its code: the module
// tells the loader never to unload it, whichever compiler built it.
// (teardown.test.mjs shows what would follow.)
test('the module is marked never to be unloaded', (t) => {
  const dynamic = tool('readelf', ['-d', addonPath]);
  if (dynamic === null) return t.skip('readelf not available');
  assert.match(dynamic, /\(FLAGS_1\)\s+Flags:.*\bNODELETE\b/);
});
