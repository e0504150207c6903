// Patterns, globs, excludes and inputs nested or repeated far beyond what
// code calling itself per level survives on a small stack, and what each
// operation answers to them: an invalid pattern is refused where its
// nesting passes the limit, the rest is matched as usual. The add-on's tests
// use this module too.

import { makeChain } from './deep_tree.mjs';

// The stack limit, in KiB, of the small-stack runs.
export const SMALL_STACK_KIB = 256;

// Levels of the chain "tree/d/d/..." that fs.copy excludes are matched
// against: each directory's relative path holds one "d" more, and the
// exclude takes a wildcard for each.
export const EXCLUDE_LEVELS = 4000;

const NESTING = 'exceed the maximum number of nested parentheses/brackets (250) at position';

const refused = (message) => ({ error: { code: 'invalid_input', message } });
const grepRefused = (position) => refused(`Invalid regex pattern: ${NESTING} ${position}`);
const result = (r) => ({ result: r });

// JSON arrays `levels` deep around an empty one.
const nestedArrays = (levels) => JSON.parse('['.repeat(levels) + ']'.repeat(levels));

// fs.grep of the directory "flat" (one file) with `pattern`.
const grep = (pattern, version = 2) => ['fs.grep', version, { pattern, path: 'flat', context: 0 }];

// [operation, version, input, answer], all run in the directory made by
// makeScratch().
export const CASES = [
  [...grep('('.repeat(10_000) + 'a' + ')'.repeat(10_000)), grepRefused(250)],
  [...grep('('.repeat(10_000) + 'a' + ')'.repeat(10_000), 1), grepRefused(250)],
  [...grep('(?:'.repeat(20_000) + 'a' + ')'.repeat(20_000)), grepRefused(750)],
  [...grep('(?i:'.repeat(100_000) + 'a' + ')'.repeat(100_000)), grepRefused(1000)],
  [...grep('[a'.repeat(20_000) + ']'.repeat(20_000)), grepRefused(500)],
  [...grep('[[:alpha:]'.repeat(20_000) + ']'.repeat(20_000)), grepRefused(2500)],
  [...grep('('.repeat(100_000)), grepRefused(250)],
  // As deep as the limit allows (the letters are one level more): searched.
  [...grep('('.repeat(249) + 'need.e' + ')'.repeat(249)),
    result({ output: 'flat/top.txt:1:needle at the top\n', truncated: false, variant: 'matches' })],
  ['fs.grep', 2, { pattern: 'needle', path: 'flat', context: 0, file_pattern: '{'.repeat(10_000) },
    refused(`Invalid file pattern: error parsing glob '**/${'{'.repeat(10_000)}': nested alternate groups are not allowed`)],
  // The input itself as deep as the decoder lets through (the message and
  // the input are two levels more).
  ['fs.grep', 2, { pattern: 'needle', path: 'flat', context: 0, unused: nestedArrays(125) },
    result({ output: 'flat/top.txt:1:needle at the top\n', truncated: false, variant: 'matches' })],
  // Names are matched against wildcards too many for any of them.
  ['fs.list', 1, { path: 'flat', pattern: '*?'.repeat(10_000) }, result({ items: [], truncated_at: null, variant: 'entries' })],
  ['fs.search', 1, { path: 'flat', pattern: '*?'.repeat(10_000), max_entries: 10 },
    result({ entries: [], truncated: false, variant: 'entries' })],
  ['fs.glob', 2, { pattern: `flat/${'*?'.repeat(10_000)}` }, result({ items: [], truncated_at: null, variant: 'matches' })],
  ['fs.list', 1, { path: 'flat', pattern: '['.repeat(10_000) },
    refused(`invalid glob pattern "${'['.repeat(10_000)}": Pattern syntax error near position 0: invalid range pattern`)],
  // Each directory of the chain is matched whole against an exclude with a
  // wildcard per level: the last one is left out, and the file in it.
  ['fs.copy', 2, { source: 'tree', destination: 'copy', exclude: ['*d'.repeat(EXCLUDE_LEVELS)] },
    result({ changed: 1, deleted: 0, variant: 'synced_tree' })],
];

// Makes what CASES work in below `dir`: "flat" with one file, and the chain
// "tree" with a file at its top and one at its bottom.
export async function makeScratch(dir) {
  await makeChain(dir, 'flat', 0, { 0: { 'top.txt': 'needle at the top\n' } });
  await makeChain(dir, 'tree', EXCLUDE_LEVELS, {
    0: { 'top.txt': 'needle at the top\n' },
    [EXCLUDE_LEVELS]: { 'needle.txt': 'needle at the bottom\n' },
  });
}

// A case's name in messages, its long texts shortened.
export const caseName = ([operation, version, input]) =>
  `${operation} v${version} ${JSON.stringify(input).replace(/(.{1,12}?)\1{7,}/g, (run, unit) => `<${run.length / unit.length} × ${unit}>`)}`;
