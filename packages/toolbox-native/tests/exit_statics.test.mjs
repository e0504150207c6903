// The add-on's threads go on while its host exits, so nothing of ours they
// can reach may be destroyed at exit: no static of the add-on or of the core
// it links registers a destructor with the C++ runtime. The module's own
// machine code shows every registration, which a crash at exit would only
// show now and then.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { addonPath } from './helpers.mjs';

function disassembly() {
  try {
    return execFileSync('objdump', ['-d', '-C', '--no-show-raw-insn', addonPath], { encoding: 'utf8', maxBuffer: 1 << 30 });
  } catch (e) {
    return e.code === 'ENOENT' ? null : Promise.reject(e);
  }
}

// Each registration of an exit-time destructor, as the function making it
// and the symbols its last few instructions name (the object, its
// destructor).
function registrations(text) {
  const found = [];
  let fn = '';
  let recent = [];
  for (const line of text.split('\n')) {
    const header = /^[0-9a-f]+ <(.*)>:$/.exec(line);
    if (header) {
      fn = header[1];
      recent = [];
      continue;
    }
    if (/\s(call|jmp)\s+[0-9a-f]+ <__cxa_atexit@plt>/.test(line)) {
      const named = recent.map((l) => /# [0-9a-f]+ <(.*)>$/.exec(l)?.[1]).filter(Boolean);
      found.push({ fn, named: [...new Set(named)] });
    }
    recent = [...recent.slice(-11), line];
  }
  return found;
}

const ours = (name) => name.startsWith('zorv::');

test('no static of the add-on or its core is destroyed at exit', { skip: process.arch !== 'x64' && 'reads x86-64 code' }, (t) => {
  const text = disassembly();
  if (text === null) {
    t.skip('objdump is not installed');
    return;
  }
  const all = registrations(text);
  // The scan must see registrations at all: the runtime's library statics
  // (its service ids) are registered this way and are harmless.
  assert.ok(all.some((r) => r.named.some((n) => n.includes('boost::asio'))), 'no registration found: the scan is blind');
  // A function-local static of ours is registered from our function; one at
  // namespace scope from the file's initialiser, naming our object or type.
  const faults = all
    .filter((r) => ours(r.fn) || (r.fn.startsWith('_GLOBAL__sub_I') && r.named.some((n) => n.includes('zorv::'))))
    .map((r) => `${r.fn}: ${r.named.filter((n) => n.includes('zorv::') || n.includes('~')).join(', ')}`);
  assert.deepEqual(faults, []);
});
