// Deeply nested patterns, long runs of wildcards and deep inputs through the
// program, on its default stacks and under a 256 KiB stack limit: every
// request is answered (an invalid pattern as invalid input) and the program
// lives through them all.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { CASES, SMALL_STACK_KIB, caseName, makeScratch } from './deep_patterns.mjs';
import { deepScratch, stackLimitOf } from './deep_tree.mjs';
import { execute, registered } from './harness.mjs';

// Generous: the copy matches thousands of directories against a long
// exclude, which takes a while on a busy machine.
const OPERATION_MS = 60_000;

async function runCases(t, toolbox) {
  const session = await registered(t, { toolbox });
  const scratch = deepScratch(t, 'zorv-e2e-patterns-');
  await makeScratch(scratch);
  const died = session.tb.exited.then(({ code, signal }) => {
    throw new Error(`the program died (signal ${signal}, status ${code})\n${session.tb.stderrTail()}`);
  });
  died.catch(() => {});  // it ends when the test does, answered or not
  const answers = {};
  for (const c of CASES) {
    const [operation, version, input] = c;
    const run = await execute(session, scratch, operation, version, input, 'inv-pattern');
    const post = await Promise.race([run.post(OPERATION_MS), died]);
    answers[caseName(c)] = JSON.parse(post.body);
  }
  // Every answer at once, so that a failure shows each case that went wrong.
  assert.deepEqual(answers, Object.fromEntries(CASES.map((c) => [caseName(c), c[3]])));
  assert.equal(session.tb.running, true, 'the program still runs');
  return session.tb;
}

describe('nested patterns and deep inputs', { concurrency: true }, () => {
  test('are answered on the default stacks', async (t) => {
    await runCases(t, {});
  });

  test(`are answered with ${SMALL_STACK_KIB} KiB thread stacks`, async (t) => {
    const tb = await runCases(t, { stackKiB: SMALL_STACK_KIB });
    assert.equal(stackLimitOf(tb.pid), SMALL_STACK_KIB * 1024, 'the program ran under the small stack limit');
  });
});
