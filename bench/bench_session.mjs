// The program started and registered with the fake gateway of the
// end-to-end tests, for the benchmarks that drive it over a loopback
// WebSocket.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '../apps/toolbox/tests/e2e');
const { Toolbox } = await import(path.join(e2e, 'harness.mjs'));
const { startGateway } = await import(path.join(e2e, 'fake_gateway.mjs'));

// A program registered with `gw`: its session's connection and `close`,
// which stops the program. `options` go to the harness's Toolbox (env, args).
export async function registerOn(gw, token, options = {}) {
  const tb = new Toolbox(options);
  try {
    const hello = await tb.nextEvent(10_000);
    if (hello.type !== 'hello') throw new Error('no hello');
    tb.config(gw.url, token);
    const conn = await gw.nextConnection(10_000);
    await conn.frames.next(10_000); // tools.register
    for (;;) {
      const ev = await tb.nextEvent(10_000);
      if (ev.type === 'state.registered') break;
    }
    return { tb, conn, close: () => tb.dispose() };
  } catch (e) {
    await tb.dispose();
    throw e;
  }
}

// A gateway and a program whose session has registered. `close` stops both.
export async function registeredToolbox(token = 'tok-bench') {
  const gw = await startGateway({ token });
  try {
    const { tb, conn, close: stop } = await registerOn(gw, token);
    const close = async () => {
      await stop();
      await gw.close();
    };
    return { gw, tb, conn, close };
  } catch (e) {
    await gw.close();
    throw e;
  }
}

export { startGateway };

// Reads and drops the session's frames (acknowledgements, started frames),
// so that they do not pile up.
export function drainFrames(conn) {
  (async () => {
    for (;;) {
      try {
        await conn.frames.next(600_000);
      } catch {
        return;
      }
    }
  })();
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// CPU seconds a process has used so far, all its threads (utime + stime).
export function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
