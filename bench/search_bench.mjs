// The search operations through the real program, next to the command-line
// searchers on the same warm tree in the same run:
//
//   node bench/search_bench.mjs TREE [path/to/zorv-toolbox]
//
// TREE is what search_tree.mjs built. Each operation travels as
// operation.execute over a loopback WebSocket to the fake gateway of the
// end-to-end tests and is timed until its result's POST arrives; each
// command runs with its output going to a file. One untimed round warms
// the page cache, then the best of three rounds is shown. An operation the
// program does not offer answers "unknown_operation": that is reported and
// the rest goes on.

import { spawnSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { drainFrames, registeredToolbox } from './bench_session.mjs';

const tree = process.argv[2] && path.resolve(process.argv[2]);
if (!tree) {
  console.error('usage: node search_bench.mjs TREE [zorv-toolbox]');
  process.exit(2);
}
if (process.argv[3]) process.env.ZORV_TOOLBOX_BIN = path.resolve(process.argv[3]);

const ROUNDS = 3;
const scratch = mkdtempSync(path.join(os.tmpdir(), 'zorv-search-bench-'));
const { gw, tb, conn, close } = await registeredToolbox();

// The first of `names` found on PATH (Debian calls fd "fdfind").
function tool(...names) {
  for (const name of names) {
    if (spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0) return name;
  }
  return null;
}
const rg = tool('rg');
const fd = tool('fdfind', 'fd');

// A command's time with its output written to a file (GNU grep stops at
// the first match when its output is /dev/null), and its output's lines.
function runCommand(argv) {
  const out = path.join(scratch, 'out');
  const fdOut = openSync(out, 'w');
  const start = process.hrtime.bigint();
  const r = spawnSync(argv[0], argv.slice(1), { cwd: tree, stdio: ['ignore', fdOut, 'ignore'] });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  closeSync(fdOut);
  if (r.error) throw r.error;
  const body = readFileSync(out);
  let lines = 0;
  for (const b of body) if (b === 10) lines += 1;
  return { ms, count: lines };
}

try {
  // Frames about the operations are not needed.
  drainFrames(conn);
  const posts = gw.posts.reader();

  let seq = 0;
  // The round trip of one operation and what its result holds: the number
  // of output lines or items, or the error code.
  async function runOperation(operation, version, input) {
    const id = `s-${++seq}`;
    const start = process.hrtime.bigint();
    conn.send({ type: 'operation.execute', invocation_id: id, operation, version, input, context: { workdir: tree } });
    const post = await posts.find((p) => p.id === id, 600_000, `result of ${id}`);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    const { result, error } = post.json;
    if (error) return { ms, error: error.code, message: error.message };
    let count = 0;
    if (typeof result.output === 'string') count = result.output.split('\n').length - 1;
    else count = (result.items ?? result.entries ?? []).length;
    const note = result.truncated === true || (result.truncated_at ?? null) !== null ? ' truncated' : '';
    return { ms, count, note: `${note}${result.variant === 'matches' || result.variant === 'entries' ? '' : ` ${result.variant}`}` };
  }

  const grepInput = (pattern) => ({ pattern, context: 0, output_mode: 'content' });
  const cases = [
    {
      title: 'fs.grep content, literal "parse_header"',
      op: ['fs.grep', 2, grepInput('parse_header')],
      commands: [
        rg && ['rg -n --sort path', [rg, '-n', '--sort', 'path', 'parse_header']],
        rg && ['rg -n', [rg, '-n', 'parse_header']],
        ['grep -rn', ['grep', '-rn', 'parse_header', '.']],
      ],
    },
    {
      title: 'fs.grep content, regex "fn [a-z]+_handler\\("',
      op: ['fs.grep', 2, grepInput('fn [a-z]+_handler\\(')],
      commands: [
        rg && ['rg -n --sort path', [rg, '-n', '--sort', 'path', 'fn [a-z]+_handler\\(']],
        rg && ['rg -n', [rg, '-n', 'fn [a-z]+_handler\\(']],
        ['grep -rnE', ['grep', '-rnE', 'fn [a-z]+_handler\\(', '.']],
      ],
    },
    {
      title: 'fs.grep content, no match "zqxj_absent_token"',
      op: ['fs.grep', 2, grepInput('zqxj_absent_token')],
      commands: [
        rg && ['rg -n --sort path', [rg, '-n', '--sort', 'path', 'zqxj_absent_token']],
        rg && ['rg -n', [rg, '-n', 'zqxj_absent_token']],
        ['grep -rn', ['grep', '-rn', 'zqxj_absent_token', '.']],
      ],
    },
    // Counted repetitions in ordinary use: the engine alone, no literal to
    // narrow the lines down.
    {
      title: 'fs.grep content, repetition "\\w{200}"',
      op: ['fs.grep', 2, grepInput('\\w{200}')],
      commands: [rg && ['rg -n --sort path', [rg, '-n', '--sort', 'path', '\\w{200}']]],
    },
    {
      title: 'fs.grep content, repetition "(ab|cd){300}"',
      op: ['fs.grep', 2, grepInput('(ab|cd){300}')],
      commands: [rg && ['rg -n --sort path', [rg, '-n', '--sort', 'path', '(ab|cd){300}']]],
    },
    {
      title: 'fs.list v3, recursive',
      op: ['fs.list', 3, { path: '.', recursive: true, max_entries: 1_000_000 }],
      commands: [
        fd && ['fd -t f', [fd, '-t', 'f']],
        ['find -type f (no ignore rules)', ['find', '.', '-type', 'f']],
      ],
    },
    {
      title: 'fs.search, names "*.rs"',
      op: ['fs.search', 1, { path: '.', pattern: '*.rs', max_entries: 1_000_000 }],
      commands: [
        fd && ['fd -g', [fd, '-g', '*.rs']],
        ['find -name (no ignore rules)', ['find', '.', '-name', '*.rs']],
      ],
    },
    {
      title: 'fs.glob "**/*.rs" (no ignore rules)',
      op: ['fs.glob', 2, { pattern: '**/*.rs', max_matches: 1_000_000 }],
      commands: [fd && ['fd -u -t f -g', [fd, '-u', '-t', 'f', '-g', '*.rs']]],
    },
  ];

  if (!rg) console.log('rg not found: its columns are left out (scripts/install-deps installs ripgrep)');
  if (!fd) console.log('fd not found: its columns are left out (scripts/install-deps installs fd-find)');
  for (const c of cases) {
    const commands = c.commands.filter(Boolean);
    const best = { op: null, cmd: commands.map(() => null) };
    let missing = null;
    for (let round = 0; round <= ROUNDS; round++) {
      if (!missing) {
        const r = await runOperation(...c.op);
        if (r.error === 'unknown_operation') missing = r;
        else if (r.error) throw new Error(`${c.op[0]} failed: ${r.error}: ${r.message}`);
        else if (round > 0 && (!best.op || r.ms < best.op.ms)) best.op = r;
      }
      commands.forEach(([, argv], i) => {
        const t = runCommand(argv);
        if (round > 0 && (!best.cmd[i] || t.ms < best.cmd[i].ms)) best.cmd[i] = t;
      });
    }
    console.log(c.title);
    const fmt = (ms) => `${ms.toFixed(1).padStart(9)} ms`;
    const name = `${c.op[0]} v${c.op[1]}`.padEnd(32);
    if (missing) console.log(`  ${name}unknown_operation (not in this build)`);
    else console.log(`  ${name}${fmt(best.op.ms)}  ${best.op.count} lines/items${best.op.note}`);
    commands.forEach(([label], i) => {
      const t = best.cmd[i];
      const ratio = missing ? '' : `  (toolbox ${(best.op.ms / t.ms).toFixed(2)}x)`;
      console.log(`  ${label.padEnd(32)}${fmt(t.ms)}  ${t.count} lines${ratio}`);
    });
  }
  const status = readFileSync(`/proc/${tb.pid}/status`, 'utf8');
  console.log(`toolbox peak memory: ${status.match(/VmHWM:\s*(.*)/)?.[1] ?? 'unknown'}`);
} finally {
  await close();
  rmSync(scratch, { recursive: true, force: true });
}
