// Directory chains far deeper than the system's path limit: made, read back
// and removed by a child node process that steps one level at a time with
// relative names (mkdir "d", chdir "d"), so that no path it uses grows with
// the depth and nothing in it calls itself per level. The add-on's tests use
// this module too.

import { execFile } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, realpathSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Far below what a 512 KiB stack holds a frame per level of, and 25 times
// the length a path may have when it is used by name.
export const LEVELS = 100_000;

// The stack limit, in KiB, the processes under test run with: glibc gives
// every thread created without a size of its own a stack of this size.
export const SMALL_STACK_KIB = 512;

// The display of `levels` chain levels: "d/d/.../d".
export const chainPath = (levels) => Array(levels).fill('d').join('/');

// The tree the operations work on, by level: a file at the top, so that a
// walk must come back up from the bottom too, and one at the bottom.
export const FILES = { 0: { 'top.txt': 'needle at the top\n' }, [LEVELS]: { 'needle.txt': 'needle at the bottom\n' } };

// The file at the bottom, as the operations display it from the top.
export const BOTTOM = `${chainPath(LEVELS)}/needle.txt`;

// A destination already as deep, with a file at its bottom that a
// mirroring copy or sync removes.
export const STALE = { [LEVELS]: { 'old.txt': 'not in the source\n' } };

// The searches of a tree made from FILES, from its top:
// [operation, version, input, result].
export const SEARCHES = [
  ['fs.grep', 2, { pattern: 'needle', context: 0 },
    { output: `${BOTTOM}:1:needle at the bottom\ntop.txt:1:needle at the top\n`, truncated: false, variant: 'matches' }],
  ['fs.list', 1, { path: '.' }, { items: [BOTTOM, 'top.txt'], truncated_at: null, variant: 'entries' }],
  ['fs.list', 3, { path: '.', pattern: '*.txt' }, { items: [BOTTOM, 'top.txt'], truncated_at: null, variant: 'entries' }],
  ['fs.glob', 2, { pattern: '**/*.txt' }, { items: [BOTTOM, 'top.txt'], truncated_at: null, variant: 'matches' }],
  ['fs.search', 1, { path: '.', pattern: 'needle.txt', max_entries: 5 },
    { entries: [{ file_type: 'file', path: BOTTOM }], truncated: false, variant: 'entries' }],
];

// fs.copy v2 of a tree "tree" made from FILES to a new directory, and onto
// a tree "stale" made from STALE: [input, result].
export const COPIES = [
  [{ source: 'tree', destination: 'fresh' }, { changed: 2, deleted: 0, variant: 'synced_tree' }],
  [{ source: 'tree', destination: 'stale', delete_extraneous: true }, { changed: 2, deleted: 1, variant: 'synced_tree' }],
];

export const caseLabel = (operation, version, input) => `${operation} v${version} ${JSON.stringify(input)}`;

// Chain paths shortened for messages: "d/" 100,000 times over reads as
// "<100000 × d/>", the count kept so that a level lost or gained shows.
export const brief = (text) => text.replace(/(?:d\/){8,}/g, (run) => `<${run.length / 2} × d/>`);

// The stack limit of the running process `pid` in bytes, from the kernel.
export function stackLimitOf(pid) {
  const m = /^Max stack size\s+(\d+)\s/m.exec(readFileSync(`/proc/${pid}/limits`, 'utf8'));
  return m ? Number(m[1]) : null;
}

// Runs `body` (script code; process.argv[1] onwards are `args`) in a child
// node that starts in `cwd`, and resolves with what it printed. Never
// synchronously: the test's process serves the fake gateway meanwhile.
async function inChild(cwd, body, args = []) {
  return (await run(process.execPath, ['-e', body, '--', ...args], { cwd, encoding: 'utf8', maxBuffer: 64 << 20 })).stdout;
}

// Makes the directory `top` in `dir` and `levels` directories named "d"
// below it, each in the one before. `files` maps a level (0 for `top`
// itself) to the files written there, {name: content}.
export async function makeChain(dir, top, levels, files) {
  await inChild(dir, `
    const fs = require('node:fs');
    const [top, levels, files] = [process.argv[1], Number(process.argv[2]), JSON.parse(process.argv[3])];
    const write = (level) => { for (const [n, c] of Object.entries(files[level] ?? {})) fs.writeFileSync(n, c, { flag: 'wx' }); };
    fs.mkdirSync(top);
    process.chdir(top);
    write(0);
    for (let i = 1; i <= levels; i += 1) {
      fs.mkdirSync('d');
      process.chdir('d');
      write(i);
    }
  `, [top, String(levels), JSON.stringify(files)]);
}

// What lies at `dir`/`top`, read by stepping down through every directory
// whose only subdirectory is "d": {levels, files}, `files` mapping each
// level to what else is there, {name: content of a file, or "<dir>" or
// "<other>"}, levels with nothing else left out.
export async function readChain(dir, top) {
  return JSON.parse(await inChild(dir, `
    const fs = require('node:fs');
    process.chdir(process.argv[1]);
    const files = {};
    let levels = 0;
    for (;;) {
      let down = false;
      for (const e of fs.readdirSync('.', { withFileTypes: true })) {
        if (e.name === 'd' && e.isDirectory()) { down = true; continue; }
        (files[levels] ??= {})[e.name] = e.isFile() ? fs.readFileSync(e.name, 'utf8') : e.isDirectory() ? '<dir>' : '<other>';
      }
      if (!down) break;
      process.chdir('d');
      levels += 1;
    }
    process.stdout.write(JSON.stringify({ levels, files }));
  `, [top]));
}

// Removes `dir`/`top` whatever its depth, the way the tests clean up (the
// program's own removal is under test): each directory is read once, its
// files removed and its subdirectories kept to be entered in turn, and a
// directory is removed from the one above once it is empty. Should that
// fail, GNU rm, which copes with any depth too but takes several times
// longer.
export async function removeTree(dir, top) {
  try {
    await inChild(dir, `
      const fs = require('node:fs');
      const top = process.argv[1];
      // Per directory entered: its subdirectories not yet removed.
      const pending = [];
      const enter = (name) => {
        process.chdir(name);
        const dirs = [];
        for (const e of fs.readdirSync('.', { withFileTypes: true })) {
          if (e.isDirectory()) dirs.push(e.name);
          else fs.unlinkSync(e.name);
        }
        pending.push(dirs);
      };
      enter(top);
      while (pending.length > 0) {
        const dirs = pending.at(-1);
        if (dirs.length > 0) {
          enter(dirs.at(-1));
        } else {
          pending.pop();
          process.chdir('..');
          fs.rmdirSync(pending.length > 0 ? pending.at(-1).pop() : top);
        }
      }
    `, [top]);
  } catch {
    await run('rm', ['-rf', '--', path.join(dir, top)]);
  }
}

// A fresh directory for deep trees, removed when the test ends: on the
// machine's tmpfs where there is one, where a hundred thousand directories
// come and go in a second or two.
export function deepScratch(t, prefix) {
  let base = os.tmpdir();
  try {
    accessSync('/dev/shm', constants.W_OK | constants.X_OK);
    base = '/dev/shm';
  } catch {}
  const dir = realpathSync(mkdtempSync(path.join(base, prefix)));
  t.after(() => removeTree(path.dirname(dir), path.basename(dir)));
  return dir;
}
