// The host changes its environment (process.env) on its own thread whenever
// it likes, and each change may move the array the C library keeps it in.
// Runs read the environment as it was when they were asked for, copied
// there: never the live array from another thread.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, childValue, tempDir } from './helpers.mjs';

// Host code that adds a hundred variables every millisecond and removes them
// the next (each addition may move the array), then runs `more`; `churned`
// counts the rounds and `churn` is the interval.
const churnEveryMillisecond = (more = '') => `
    let churned = 0;
    const churn = setInterval(() => {
      const adding = churned++ % 2 === 0;
      for (let i = 0; i < 100; i++) {
        if (adding) process.env['CHURN_' + i] = 'x'.repeat(i);
        else delete process.env['CHURN_' + i];
      }${more}
    }, 1);`;

test('a host that changes its environment every millisecond while runs are in flight lives on, and each run sees the environment it was asked for in', async (t) => {
  const dir = tempDir(t);
  execFileSync('git', ['init', '-q', dir]);
  // HOME alternates between two homes, told apart by what they hold.
  for (const home of ['home-a', 'home-b']) {
    fs.mkdirSync(path.join(dir, home));
    fs.writeFileSync(path.join(dir, home, home), '');
  }
  const v = await childValue(`
    const dir = ${JSON.stringify(dir)};
    ${churnEveryMillisecond()}
    const bash = (command) => ({ operation: 'proc.bash', version: 2, workdir: dir, input: { command } });
    const wrong = [];
    let runs = 0;
    const until = Date.now() + 4000;
    for (let round = 0; Date.now() < until; round++) {
      const batch = [];
      for (let k = 0; k < 8; k++) {
        const mark = round + '-' + k;
        const home = k % 2 ? 'home-a' : 'home-b';
        process.env.RUN_MARK = mark;
        process.env.HOME = dir + '/' + home;
        const inv = new addon.Invocation();
        const out = { stdout: '', stderr: '' };
        const onFrame = (text) => {
          const f = JSON.parse(text);
          out[f.channel] += f.output;
        };
        if (k % 4 === 0) {
          const seen = () => out.stdout === mark && out.stderr === dir + '/' + home;
          batch.push(runOp(inv, bash('printf %s "$RUN_MARK"; printf %s "$HOME" >&2'), onFrame)
            .then((f) => (seen() && f.result.exit_code === 0) || wrong.push([mark, out, f])));
        } else if (k % 4 === 1) {
          batch.push(runOp(inv, { operation: 'fs.stat', version: 4, workdir: '~', input: { path: home } })
            .then((f) => f.result?.variant === 'stat' || wrong.push([mark, f])));
        } else if (k % 4 === 2) {
          batch.push(runOp(inv, { operation: 'git.state', version: 1, workdir: dir, input: { path: '.' } })
            .then((f) => f.result?.variant !== undefined || wrong.push([mark, f])));
        } else {
          batch.push(runOp(inv, bash('env | grep -c ^CHURN_ || true'), onFrame)
            .then((f) => f.result.exit_code === 0 || wrong.push([mark, f])));
        }
      }
      await Promise.all(batch);
      runs += batch.length;
    }
    clearInterval(churn);
    report({ wrong, ran: runs > 0, churned: churned > 100 });
  `, { timeoutMs: 60000, env: { MALLOC_PERTURB_: '165' } });
  assert.deepEqual(v, { wrong: [], ran: true, churned: true });
});

// A worker's process.env is a store of its own: its runs get what it holds,
// read through node, while the main thread keeps moving the process's own
// array underneath.
test('runs asked for in a worker see the worker\'s environment while the main thread changes its own', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'worker-home'));
  fs.writeFileSync(path.join(dir, 'worker-home', 'only-here'), '');
  const v = await childValue(`
    import { Worker } from 'node:worker_threads';
    const dir = ${JSON.stringify(dir)};
    ${churnEveryMillisecond(`
      process.env.RUN_MARK = 'main-' + churned;
      process.env.HOME = '/nonexistent-main-home';`)}
    const code = ${JSON.stringify(`
      const { parentPort, workerData: dir } = require('node:worker_threads');
      const addon = require(${JSON.stringify(addonPath)});
      (async () => {
        const wrong = [];
        const until = Date.now() + 3000;
        for (let round = 0; Date.now() < until; round++) {
          const batch = [];
          for (let k = 0; k < 8; k++) {
            const mark = 'worker-' + round + '-' + k;
            process.env.RUN_MARK = mark;
            process.env.HOME = dir + '/worker-home';
            const request = k % 2
              ? { operation: 'fs.stat', version: 4, workdir: '~', input: { path: 'only-here' } }
              : { operation: 'proc.bash', version: 2, workdir: dir, input: { command: 'printf %s "$RUN_MARK"' } };
            let out = '';
            batch.push(new addon.Invocation().run(JSON.stringify(request), (t) => { out += JSON.parse(t).output; })
              .then((text) => {
                const f = JSON.parse(text);
                const fine = k % 2 ? f.result?.variant === 'stat' : out === mark && f.result?.exit_code === 0;
                if (!fine) wrong.push([mark, out, f]);
              }));
          }
          await Promise.all(batch);
        }
        parentPort.postMessage(wrong);
      })();
    `)};
    const worker = new Worker(code, { eval: true, execArgv: [], workerData: dir });
    const wrong = await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    clearInterval(churn);
    report({ wrong, churned: churned > 100 });
  `, { timeoutMs: 60000, env: { MALLOC_PERTURB_: '165' } });
  assert.deepEqual(v, { wrong: [], churned: true });
});
