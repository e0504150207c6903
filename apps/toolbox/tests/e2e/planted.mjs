// What a hostile user may leave at a name a copy writes to, for the tests
// of the program and of the add-on. Each `plant(p, outside)` makes the
// entry at `p` (a file `outside` it may link to lies beyond the tree) and
// returns `after()`, which checks that nothing reached the entry or what it
// leads to and lets go of what the plant holds.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, constants, linkSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, writeFileSync }
  from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const plants = [
  {
    kind: 'character device',
    plant: (p) => {
      execFileSync('mknod', [p, 'c', '1', '3']);
      return () => {};
    },
  },
  {
    kind: 'FIFO with a reader',
    plant: (p) => {
      execFileSync('mkfifo', [p]);
      const reader = openSync(p, constants.O_RDONLY | constants.O_NONBLOCK);
      return () => {
        // Never opened for writing: the reader sees the end at once.
        assert.equal(readSync(reader, Buffer.alloc(16)), 0);
        closeSync(reader);
      };
    },
  },
  {
    kind: 'socket',
    plant: async (p) => {
      const server = net.createServer().listen(p);
      await new Promise((resolve) => server.once('listening', resolve));
      return () => new Promise((resolve) => server.close(resolve));
    },
  },
  {
    kind: 'hard link to a file outside the tree',
    plant: (p, outside) => {
      writeFileSync(outside, 'not to be touched', { mode: 0o600 });
      linkSync(outside, p);
      return () => assert.equal(readFileSync(outside, 'utf8'), 'not to be touched');
    },
  },
  {
    kind: 'older, longer file',
    plant: (p) => {
      writeFileSync(p, 'o'.repeat(70000));
      return () => {};
    },
  },
];

// The two forms of fs.copy, each landing a file called `name` in `dir`
// (relative to the workdir `at` resolves against): the input, the files it
// needs written first, and the result that tells it succeeded.
export const forms = [
  {
    form: 'single file',
    input: (dir, name) => ({ source: 'single', destination: `${dir}/${name}` }),
    source: () => 'single',
    result: (at, dir, name) => ({ destination: at(`${dir}/${name}`), source: at('single'), variant: 'copied_file' }),
  },
  {
    form: 'tree',
    input: (dir) => ({ source: 'src', destination: dir }),
    source: (name) => `src/${name}`,
    result: () => ({ changed: 1, deleted: 0, variant: 'synced_tree' }),
  },
];

// A tmpfs of `bytes`, nearly full as soon as a file is put in it; null
// (and the test skipped with the reason) where none can be mounted.
export function smallTmpfs(t, bytes) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'zorv-small-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    t.skip(`cannot mount a tmpfs here: ${String(e.stderr ?? e.message).trim()}`);
    return null;
  }
  t.after(() => {
    execFileSync('umount', ['-l', dir]);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}
