// Builds the synthetic tree the search benchmark runs on, the same bytes on
// every run (a seeded generator):
//
//   node bench/search_tree.mjs DIR
//
// About 41,000 files and 700 MB: source-like text in 20 modules of 100
// leaf directories, 20 large text files of 15 MB, 500 binary files, a few
// directories 40 levels deep, and what the ignore rules hide (a .git
// directory, build/, generated/ and dist/ trees, *.log files) under a root
// .gitignore and one .gitignore per module. Prints one line: files, bytes.
//
// In the text, one line in 500 holds "parse_header(", one in 500 defines a
// "fn ..._handler(", and "zqxj_absent_token" never occurs.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const root = process.argv[2];
if (!root) {
  console.error('usage: node search_tree.mjs DIR');
  process.exit(2);
}

// mulberry32: small, fast, and the same sequence everywhere.
let seed = 0x5eed1234;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (xs) => xs[Math.floor(rand() * xs.length)];

const words = ['value', 'buffer', 'count', 'index', 'state', 'config', 'entry', 'node', 'token', 'cursor',
  'offset', 'length', 'result', 'error', 'stream', 'reader', 'writer', 'cache', 'queue', 'frame'];
const verbs = ['load', 'store', 'read', 'write', 'parse', 'build', 'check', 'update', 'flush', 'merge'];
const ident = () => `${pick(verbs)}_${pick(words)}`;

// A pool of 2,000 lines; each file draws its lines from it at random, so
// the rare lines keep their frequency everywhere.
const pool = [];
for (let i = 0; i < 2000; i++) {
  const n = Math.floor(rand() * 1000);
  switch (i % 10) {
    case 0: pool.push(`fn ${ident()}(${pick(words)}: &mut ${pick(words)}, n: u32) -> Result<u32, Error> {`); break;
    case 1: pool.push(`    let ${pick(words)} = ${ident()}(&${pick(words)}, ${n});`); break;
    case 2: pool.push(`    if ${pick(words)}.${pick(words)} > ${n} { return Err(Error::${pick(words)}); }`); break;
    case 3: pool.push(`// ${pick(verbs)} the ${pick(words)} before the ${pick(words)} is ${pick(verbs)}ed again`); break;
    case 4: pool.push(`    ${pick(words)}.push(${pick(words)}[${n} % ${pick(words)}.len()]);`); break;
    case 5: pool.push(`static int ${ident()}(struct ${pick(words)} *p, size_t ${pick(words)}) { return ${n}; }`); break;
    case 6: pool.push(`def ${ident()}(self, ${pick(words)}=None):  # ${pick(words)} größe prüfen`); break;
    case 7: pool.push(`    }`); break;
    case 8: pool.push(`const ${pick(words)}_${n} = await ${ident()}(${pick(words)}, { ${pick(words)}: ${n} });`); break;
    default: pool.push(''); break;
  }
}
pool[17] = '    let header = parse_header(&buf, 42)?;';
pool[517] = '        match parse_header(input) { Ok(h) => h, Err(e) => return Err(e) }';
pool[1017] = '    /* parse_header() reads the fixed part first */';
pool[1517] = 'parse_header(stream, options);';
pool[30] = 'fn request_handler(req: &Request) -> Response {';
pool[530] = 'pub fn error_handler(e: Error) {';
pool[1030] = 'async fn upload_handler(ctx: Ctx) -> Result<(), Error> {';
pool[1530] = 'fn close_handler() {}';

function text(bytes) {
  const lines = [];
  let size = 0;
  while (size < bytes) {
    const line = pick(pool);
    lines.push(line);
    size += line.length + 1;
  }
  return `${lines.join('\n')}\n`;
}

let files = 0;
let total = 0;
function put(rel, content) {
  const file = path.join(root, rel);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, content);
  files += 1;
  total += Buffer.byteLength(content);
}
// Mostly small files, a few of tens of KiB (mean about 7 KiB).
const sourceSize = () => 500 + Math.floor(rand() ** 3 * 26_000);
const exts = ['rs', 'rs', 'c', 'h', 'py', 'js', 'md', 'toml'];

mkdirSync(root, { recursive: true });
put('.gitignore', '*.log\n/dist/\nbuild/\n*.tmp\n');
put('.git/HEAD', 'ref: refs/heads/main\n');
put('.git/config', '[core]\n\trepositoryformatversion = 0\n');
for (let i = 0; i < 200; i++) put(`.git/objects/${(i % 50).toString(16).padStart(2, '0')}/obj${i}`, text(4000));
for (let i = 0; i < 200; i++) put(`dist/bundle${i}.js`, text(sourceSize()));

for (let m = 0; m < 20; m++) {
  const mod = `mod${String(m).padStart(2, '0')}`;
  put(`${mod}/.gitignore`, 'generated/\n*.bak\n!keep.log\n');
  put(`${mod}/keep.log`, text(2000));
  put(`${mod}/run.log`, text(2000));
  for (let i = 0; i < 50; i++) put(`${mod}/generated/gen${i}.rs`, text(sourceSize()));
  for (let i = 0; i < 50; i++) put(`${mod}/build/out${i}.o.txt`, text(sourceSize()));
  for (let p = 0; p < 10; p++) {
    for (let s = 0; s < 10; s++) {
      const dir = `${mod}/src/pkg${p}/sub${s}`;
      for (let f = 0; f < 19; f++) put(`${dir}/${ident()}_${f}.${exts[f % exts.length]}`, text(sourceSize()));
    }
  }
}

// Large text files: a few distinct megabytes in random order.
const chunks = Array.from({ length: 4 }, () => text(1 << 20));
for (let i = 0; i < 20; i++) {
  const parts = Array.from({ length: 15 }, () => pick(chunks));
  put(`big/data${i}.txt`, parts.join(''));
}

// Binary files: random bytes, NULs among them.
for (let i = 0; i < 500; i++) {
  const b = Buffer.alloc(200_000);
  for (let k = 0; k < b.length; k += 4) b.writeUInt32LE(Math.floor(rand() * 4294967296), k);
  put(`assets/${String(i % 10)}/blob${i}.bin`, b);
}

// Deep directories.
for (let c = 0; c < 5; c++) {
  let dir = `deep/chain${c}`;
  for (let d = 0; d < 40; d++) {
    dir += `/level${d}`;
    put(`${dir}/file${d}.rs`, text(1500));
  }
}

console.log(`${files} files, ${total} bytes`);
