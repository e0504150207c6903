// Deeply nested patterns, long runs of wildcards and deep inputs through the
// add-on, in a host on its default stacks and in one under a 256 KiB stack
// limit: every run settles with its answer (an invalid pattern as invalid
// input) and the host lives on to exit by itself.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CASES, SMALL_STACK_KIB, caseName, makeScratch } from '../../../apps/toolbox/tests/e2e/deep_patterns.mjs';
import { deepScratch } from '../../../apps/toolbox/tests/e2e/deep_tree.mjs';
import { runChild } from './helpers.mjs';

const cases = new URL('../../../apps/toolbox/tests/e2e/deep_patterns.mjs', import.meta.url).href;

// Runs every case, one after the other, in one host; resolves with the
// answers by case and the host's stack limit.
async function runCases(t, stackKiB) {
  const scratch = deepScratch(t, 'zorv-native-patterns-');
  await makeScratch(scratch);
  const r = await runChild(`
    import fs from 'node:fs';
    const { CASES, caseName } = await import(${JSON.stringify(cases)});
    const limit = /^Max stack size\\s+(\\d+)\\s/m.exec(fs.readFileSync('/proc/self/limits', 'utf8'))[1];
    const answers = {};
    for (const c of CASES) {
      const [operation, version, input] = c;
      process.stderr.write('running ' + caseName(c) + '\\n');
      const f = await runOp(new addon.Invocation(), { operation, version, workdir: ${JSON.stringify(scratch)}, input });
      answers[caseName(c)] = f.error ? { error: f.error } : { result: f.result };
    }
    report({ limit: Number(limit), answers });
  `, { stackKiB, timeoutMs: 120_000 });
  const during = /running (.*)\n$/.exec(r.stderr)?.[1];
  assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null },
    `the host failed during ${during}:\n${r.stderr.slice(-4000)}`);
  assert.deepEqual(r.reported.answers, Object.fromEntries(CASES.map((c) => [caseName(c), c[3]])));
  return r.reported.limit;
}

test('nested patterns and deep inputs are answered in a host on its default stacks', async (t) => {
  await runCases(t, undefined);
});

// Under the sanitizer every frame is several times larger: what runs in a
// plain build on the small stack runs there on that many times the stack.
const smallStackKiB = SMALL_STACK_KIB * (Number(process.env.ZORV_NATIVE_STACK_SCALE) || 1);

test(`nested patterns and deep inputs are answered in a host with ${smallStackKiB} KiB thread stacks`, async (t) => {
  assert.equal(await runCases(t, smallStackKiB), smallStackKiB * 1024, 'the host ran under the small stack limit');
});
