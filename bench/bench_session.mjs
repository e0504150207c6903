// The program started and registered with the fake gateway of the
// end-to-end tests, for the benchmarks that drive it over a loopback
// WebSocket.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '../apps/toolbox/tests/e2e');
const { Toolbox } = await import(path.join(e2e, 'harness.mjs'));
const { startGateway } = await import(path.join(e2e, 'fake_gateway.mjs'));

// A gateway and a program whose session has registered. `close` stops both.
export async function registeredToolbox(token = 'tok-bench') {
  const gw = await startGateway({ token });
  const tb = new Toolbox({});
  const close = async () => {
    await tb.dispose();
    await gw.close();
  };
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
    return { gw, tb, conn, close };
  } catch (e) {
    await close();
    throw e;
  }
}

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
