// transfer.sync between two programs, and fs.store of a large file, through
// the fake gateway of the end-to-end tests on loopback, next to the
// command-line tools on the same input in the same run:
//
//   node bench/transfer_bench.mjs [path/to/zorv-toolbox]
//
// Scratch space (about 4 GiB) goes under ZORV_BENCH_DIR, else the system's
// temporary directory.
//
// - A first sync of a 10,000-file, 500 MB tree into an empty destination,
//   next to `tar -cf - . | tar -xf -` into an empty directory (the floor)
//   and a first `rsync -a`.
// - A second sync after 1% of the files changed, next to `rsync -a` on the
//   same change.
// - fs.store of a 1 GiB file the gateway serves, next to `curl -o` of the
//   same URL.
// Each figure is the best of three rounds, on a warm page cache. The
// programs' peak resident memory is read from /proc after each part: a
// bundle or download held whole would show there.

import { spawn, spawnSync } from 'node:child_process';
import { createReadStream, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { drainFrames, registerOn, startGateway } from './bench_session.mjs';

if (process.argv[2]) process.env.ZORV_TOOLBOX_BIN = path.resolve(process.argv[2]);

const ROUNDS = 3;
const DIRS = 100;
const FILES_PER_DIR = 100;
const MEAN_SIZE = 50_000; // 10,000 files of 0..100 KB: about 500 MB
const STORE_SIZE = 1 << 30;
const TOKEN = 'tok-bench';

const scratch = mkdtempSync(path.join(process.env.ZORV_BENCH_DIR ?? os.tmpdir(), 'zorv-transfer-bench-'));
const at = (...p) => path.join(scratch, ...p);

// Incompressible content, cut from one random megabyte at shifting offsets
// so that no two files are alike.
const noise = Buffer.alloc(1 << 20);
for (let i = 0; i < noise.length; i += 65536) {
  noise.set(spawnSync('head', ['-c', '65536', '/dev/urandom']).stdout, i);
}
let seed = 12345;
function rand(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}
function content(size, salt) {
  const out = Buffer.alloc(size);
  let off = 0;
  let from = (salt * 7919) % noise.length;
  while (off < size) {
    const n = Math.min(size - off, noise.length - from);
    noise.copy(out, off, from, from + n);
    off += n;
    from = 0;
  }
  return out;
}

const fileNames = [];
function buildTree(root) {
  let bytes = 0;
  for (let d = 0; d < DIRS; d += 1) {
    const dir = path.join(root, `d${String(d).padStart(3, '0')}`);
    mkdirSync(dir, { recursive: true });
    for (let f = 0; f < FILES_PER_DIR; f += 1) {
      const rel = path.join(`d${String(d).padStart(3, '0')}`, `f${String(f).padStart(3, '0')}.bin`);
      const size = rand(2 * MEAN_SIZE + 1);
      writeFileSync(path.join(root, rel), content(size, fileNames.length));
      fileNames.push(rel);
      bytes += size;
    }
  }
  return bytes;
}

// Rewrites 1% of the files (every hundredth) with new content of the same
// size and a new modification time.
let changeRound = 0;
function changeOnePercent(root) {
  changeRound += 1;
  const when = 1_700_000_000 + changeRound * 1000;
  for (let i = 0; i < fileNames.length; i += 100) {
    const file = path.join(root, fileNames[i]);
    const size = statSync(file).size;
    writeFileSync(file, content(size, i + changeRound * 104729));
    utimesSync(file, when, when);
  }
}

function sh(script) {
  const start = process.hrtime.bigint();
  const r = spawnSync('sh', ['-c', script], { stdio: ['ignore', 'ignore', 'inherit'] });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.status !== 0) throw new Error(`failed (${r.status}): ${script}`);
  return ms;
}

// The same, for a command that talks to the gateway of this very process:
// a synchronous spawn would stop the gateway from answering it.
function shAsync(script) {
  const start = process.hrtime.bigint();
  const child = spawn('sh', ['-c', script], { stdio: ['ignore', 'ignore', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`failed (${code}): ${script}`));
      else resolve(Number(process.hrtime.bigint() - start) / 1e6);
    });
  });
}

// The tree and its copy hold the same files with the same bytes.
function sameTree(a, b) {
  return spawnSync('diff', ['-rq', a, b], { stdio: 'ignore' }).status === 0;
}

function peakRssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? NaN);
  return (kb / 1024).toFixed(0);
}

// User + system CPU seconds a process has used so far.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
function gatewayCpuSeconds() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1e6;
}

const best = (xs) => Math.min(...xs);
const fmt = (ms) => `${(ms / 1000).toFixed(2).padStart(7)} s`;
const ratio = (a, b) => `${(a / b).toFixed(2)}×`;

const gw = await startGateway({ token: TOKEN });
const src = await registerOn(gw, TOKEN);
const dst = await registerOn(gw, TOKEN);
try {
  drainFrames(src.conn);
  drainFrames(dst.conn);
  const posts = gw.posts.reader();

  process.stdout.write('building the tree... ');
  const treeBytes = buildTree(at('src'));
  console.log(`${fileNames.length} files, ${(treeBytes / 1e6).toFixed(0)} MB`);
  sh(`tar -C ${at('src')} -cf - . | cat > /dev/null`); // warm the page cache

  let seq = 0;
  // One sync of src into `dest`, both roles started together; the time
  // until both results have been posted.
  async function sync(dest) {
    const n = ++seq;
    const legs = {
      sync_id: `bench-${n}`,
      manifest_url: `/api/transfers/${n}/manifest`,
      manifest_token: 'mt',
      bundle_url: `/api/transfers/${n}/bundle`,
      bundle_token: 'bt',
      instance_id: 'bench',
    };
    const start = process.hrtime.bigint();
    const send = (side, id, input) => side.conn.send({
      type: 'operation.execute', invocation_id: id, operation: 'transfer.sync', version: 1, input,
      context: { workdir: scratch },
    });
    send(dst, `d-${n}`, { ...legs, role: 'dest', local_path: dest });
    send(src, `s-${n}`, { ...legs, role: 'source', local_path: at('src') });
    const results = {};
    while (!results[`d-${n}`] || !results[`s-${n}`]) {
      const post = await posts.find((p) => p.id === `d-${n}` || p.id === `s-${n}`, 300_000, `sync ${n}`);
      results[post.id] = post.json;
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    for (const r of Object.values(results)) {
      if (r.error) throw new Error(`sync ${n}: ${r.error.code}: ${r.error.message}`);
    }
    return { ms, applied: results[`d-${n}`].result };
  }

  const first = { sync: [], tar: [], rsync: [] };
  let firstApplied;
  const cpu = { src: 0, dst: 0, gw: 0 };
  for (let round = 0; round < ROUNDS; round += 1) {
    rmSync(at('tar-copy'), { recursive: true, force: true });
    mkdirSync(at('tar-copy'));
    first.tar.push(sh(`tar -C ${at('src')} -cf - . | tar -C ${at('tar-copy')} -xf -`));
    rmSync(at('sync-copy'), { recursive: true, force: true });
    const before = { src: cpuSeconds(src.tb.pid), dst: cpuSeconds(dst.tb.pid), gw: gatewayCpuSeconds() };
    const s = await sync(at('sync-copy'));
    cpu.src += (cpuSeconds(src.tb.pid) - before.src) / ROUNDS;
    cpu.dst += (cpuSeconds(dst.tb.pid) - before.dst) / ROUNDS;
    cpu.gw += (gatewayCpuSeconds() - before.gw) / ROUNDS;
    first.sync.push(s.ms);
    firstApplied = s.applied;
    rmSync(at('rsync-copy'), { recursive: true, force: true });
    first.rsync.push(sh(`rsync -a ${at('src')}/ ${at('rsync-copy')}/`));
  }
  if (!sameTree(at('src'), at('sync-copy'))) throw new Error('the synced copy differs from the source');
  const firstRss = { src: peakRssMiB(src.tb.pid), dst: peakRssMiB(dst.tb.pid) };

  const second = { sync: [], rsync: [] };
  let secondApplied;
  for (let round = 0; round < ROUNDS; round += 1) {
    changeOnePercent(at('src'));
    const s = await sync(at('sync-copy'));
    second.sync.push(s.ms);
    secondApplied = s.applied;
    second.rsync.push(sh(`rsync -a ${at('src')}/ ${at('rsync-copy')}/`));
  }
  if (!sameTree(at('src'), at('sync-copy'))) throw new Error('the synced copy differs after the change');
  const secondRss = { src: peakRssMiB(src.tb.pid), dst: peakRssMiB(dst.tb.pid) };

  console.log('\ntransfer.sync, two programs through the loopback gateway');
  console.log(`  first sync, empty destination  ${fmt(best(first.sync))}   (${firstApplied.files_changed} files, ${(firstApplied.bytes / 1e6).toFixed(0)} MB of bundle)`);
  console.log(`  CPU per first sync: source ${cpu.src.toFixed(2)} s, destination ${cpu.dst.toFixed(2)} s, gateway (node) ${cpu.gw.toFixed(2)} s`);
  console.log(`  tar -cf - . | tar -xf -        ${fmt(best(first.tar))}   sync/tar ${ratio(best(first.sync), best(first.tar))}`);
  console.log(`  rsync -a, empty destination    ${fmt(best(first.rsync))}   sync/rsync ${ratio(best(first.sync), best(first.rsync))}`);
  console.log(`  second sync, 1% changed        ${fmt(best(second.sync))}   (${secondApplied.files_changed} files, ${(secondApplied.bytes / 1e6).toFixed(1)} MB of bundle)`);
  console.log(`  rsync -a, same change          ${fmt(best(second.rsync))}   sync/rsync ${ratio(best(second.sync), best(second.rsync))}`);
  console.log(`  peak resident memory: source ${firstRss.src} MiB, destination ${firstRss.dst} MiB after the first syncs;`
    + ` ${secondRss.src} / ${secondRss.dst} MiB after the second`);

  // fs.store: the gateway serves one large file, streamed from disk.
  rmSync(at('sync-copy'), { recursive: true, force: true });
  rmSync(at('tar-copy'), { recursive: true, force: true });
  rmSync(at('rsync-copy'), { recursive: true, force: true });
  const big = at('big.bin');
  {
    const chunk = content(noise.length, 1);
    writeFileSync(big, '');
    for (let off = 0; off < STORE_SIZE; off += chunk.length) writeFileSync(big, chunk, { flag: 'a' });
  }
  const downloadPath = '/api/transfers/big/download';
  gw.serveRaw(downloadPath, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(STORE_SIZE) });
    createReadStream(big, { highWaterMark: 1 << 20 }).pipe(res);
  });
  sh(`cat ${big} > /dev/null`);
  const store = { op: [], curl: [] };
  for (let round = 0; round < ROUNDS; round += 1) {
    rmSync(at('stored.bin'), { force: true });
    const id = `store-${round}`;
    const start = process.hrtime.bigint();
    dst.conn.send({
      type: 'operation.execute', invocation_id: id, operation: 'fs.store', version: 1,
      input: { download_url: downloadPath, download_token: 'dl', instance_id: 'bench', dest_path: 'stored.bin', name: 'big.bin' },
      context: { workdir: scratch },
    });
    const post = await posts.find((p) => p.id === id, 300_000, `result of ${id}`);
    store.op.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (post.json.error) throw new Error(`fs.store: ${post.json.error.code}: ${post.json.error.message}`);
    rmSync(at('curled.bin'), { force: true });
    store.curl.push(await shAsync(`curl -sS -H 'Authorization: Bearer dl' -o ${at('curled.bin')} http://127.0.0.1:${gw.port}${downloadPath}`));
  }
  if (statSync(at('stored.bin')).size !== STORE_SIZE) throw new Error('fs.store wrote the wrong size');
  if (spawnSync('cmp', ['-s', big, at('stored.bin')]).status !== 0) throw new Error('fs.store wrote other bytes');
  console.log('\nfs.store of a 1 GiB file from the loopback gateway');
  console.log(`  fs.store    ${fmt(best(store.op))}   ${(STORE_SIZE / 1e6 / (best(store.op) / 1000)).toFixed(0)} MB/s`);
  console.log(`  curl -o     ${fmt(best(store.curl))}   ${(STORE_SIZE / 1e6 / (best(store.curl) / 1000)).toFixed(0)} MB/s   fs.store/curl ${ratio(best(store.op), best(store.curl))}`);
  console.log(`  peak resident memory of the storing program: ${peakRssMiB(dst.tb.pid)} MiB`);
} catch (e) {
  // What the programs said last shows where a failed run stopped.
  for (const [name, side] of [['source', src], ['destination', dst]]) {
    console.error(`--- the ${name} program's log, last lines ---\n${side.tb.stderr.slice(-3000)}`);
  }
  throw e;
} finally {
  await src.close();
  await dst.close();
  await gw.close();
  rmSync(scratch, { recursive: true, force: true });
}
