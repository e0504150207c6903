import assert from 'node:assert/strict';
import { test } from 'node:test';

import { childValue } from './helpers.mjs';

test('the module exports initLogging and the class Invocation, nothing else', async () => {
  const v = await childValue(`
    const inv = new addon.Invocation('ignored', 1);
    report({
      keys: Object.keys(addon).sort(),
      initLogging: typeof addon.initLogging,
      methods: ['run', 'cancel'].map((m) => typeof addon.Invocation.prototype[m]),
      isInstance: inv instanceof addon.Invocation,
      cancel: [inv.cancel(), inv.cancel()],
    });
  `);
  assert.deepEqual(v, {
    keys: ['Invocation', 'initLogging'],
    initLogging: 'function',
    methods: ['function', 'function'],
    isInstance: true,
    cancel: [null, null], // undefined, as JSON shows it in an array
  });
});

// The child exits by itself after these: a thread-safe function left over
// by a refused call would keep it alive until the time limit.
test('refused calls throw at once with the status name as code and leave nothing behind', async () => {
  const v = await childValue(`
    const { Invocation } = addon;
    const unwrapFailed = 'Failed to unwrap exclusive reference of \`Invocation\` type from napi value';
    const cases = [
      ['number request', () => new Invocation().run(5, () => {})],
      ['missing request', () => new Invocation().run()],
      ['object request', () => new Invocation().run({ operation: 'fs.stat' }, () => {})],
      ['onFrame not a function', () => new Invocation().run('{}', 'nope')],
      ['onFrame missing', () => new Invocation().run('{}')],
      ['run on a plain object', () => Invocation.prototype.run.call({}, '{}', () => {})],
      ['run on a bare prototype object', () => Invocation.prototype.run.call(Object.create(Invocation.prototype), '{}', () => {})],
      ['run on undefined', () => Invocation.prototype.run.call(undefined, '{}', () => {})],
      ['cancel on a plain object', () => Invocation.prototype.cancel.call({})],
      ['initLogging without a function', () => addon.initLogging(5)],
      ['Invocation called without new', () => Invocation()],
      ['Invocation called on the global object', () => Invocation.call(globalThis)],
      ['run on an object Invocation was called on', () => {
        const o = {};
        try { Invocation.call(o); } catch {}
        return Invocation.prototype.run.call(o, '{}', () => {});
      }],
    ];
    const out = {};
    for (const [name, call] of cases) {
      try {
        out[name] = { returned: typeof call() };
      } catch (e) {
        out[name] = {
          isError: e instanceof Error,
          code: e.code,
          message: e.message === unwrapFailed ? 'UNWRAP' : undefined,
          typeError: e instanceof TypeError ? e.message : undefined,
        };
      }
    }
    report(out);
  `);
  const thrown = (code, message) => ({ isError: true, code, ...(message ? { message } : {}) });
  const withoutNew = { ...thrown('InvalidArg'), typeError: "Class constructor Invocation cannot be invoked without 'new'" };
  assert.deepEqual(v, {
    'number request': thrown('StringExpected'),
    'missing request': thrown('StringExpected'),
    'object request': thrown('StringExpected'),
    'onFrame not a function': thrown('InvalidArg'),
    'onFrame missing': thrown('InvalidArg'),
    'run on a plain object': thrown('InvalidArg', 'UNWRAP'),
    'run on a bare prototype object': thrown('InvalidArg', 'UNWRAP'),
    'run on undefined': thrown('InvalidArg', 'UNWRAP'),
    'cancel on a plain object': thrown('InvalidArg', 'UNWRAP'),
    'initLogging without a function': thrown('InvalidArg'),
    'Invocation called without new': withoutNew,
    'Invocation called on the global object': withoutNew,
    'run on an object Invocation was called on': thrown('InvalidArg', 'UNWRAP'),
  });
});

test('run returns a promise at once and a malformed request resolves it with an error frame', async () => {
  const v = await childValue(`
    const p = new addon.Invocation().run('{"operation":', () => {});
    report({ isPromise: p instanceof Promise, frame: await p });
  `);
  assert.equal(v.isPromise, true);
  assert.match(
    v.frame,
    /^\{"type":"operation\.result","error":\{"code":"invalid_input","message":"invalid invoke request: EOF while parsing a value at line 1 column 13"\}\}$/,
  );
});

test('a run keeps its object alive and the host exits by itself once its runs settled', async () => {
  const v = await childValue(`
    addon.initLogging(() => {});
    // No reference to the objects is kept here; the runs hold them.
    const frames = [];
    const runs = [
      new addon.Invocation().run(JSON.stringify({ operation: 'proc.bash', version: 2, workdir: '/', input: { command: 'echo one' } }), (f) => frames.push(f)),
      new addon.Invocation().run(JSON.stringify({ operation: 'fs.stat', version: 4, workdir: '/', input: { path: 'tmp' } }), () => {}),
    ];
    const done = await Promise.all(runs);
    report({ variants: done.map((t) => JSON.parse(t).result.variant), frames: frames.length });
  `);
  assert.deepEqual(v, { variants: ['exited', 'stat'], frames: 1 });
});
