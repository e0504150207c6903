// A tree 100,000 directories deep, through the program running with 512 KiB
// thread stacks: every operation that descends a tree (the searches, the
// listing, glob expansion, removal, copy, and sync in both roles) gets to
// the bottom and back, and the program lives through it. A walk that calls
// itself per level overruns such a stack long before the bottom; a path
// used by name fails past the system's path limit.

import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { execute, expectEvent, gateway, now, registered, startToolbox } from './harness.mjs';
import {
  BOTTOM, COPIES, FILES, LEVELS, SEARCHES, SMALL_STACK_KIB, STALE, brief, caseLabel, chainPath, deepScratch, makeChain,
  readChain, removeTree, stackLimitOf,
} from './deep_tree.mjs';

const TOKEN = 'tok-e2e';

// Generous: each of these operations takes seconds even on a busy machine.
const OPERATION_MS = 150_000;

function checkSmallStack(tb) {
  assert.equal(stackLimitOf(tb.pid), SMALL_STACK_KIB * 1024, 'the program runs under the small stack limit');
}

// A program on small stacks registered on `gw`.
async function smallStackToolbox(t, gw) {
  const tb = await startToolbox(t, { stackKiB: SMALL_STACK_KIB });
  checkSmallStack(tb);
  tb.config(gw.url, TOKEN);
  await expectEvent(tb, { type: 'state.connecting' });
  const conn = await gw.nextConnection();
  await conn.frames.next();
  await expectEvent(tb, { type: 'state.registered' });
  return { gw, tb, conn };
}

// One operation. Resolves with its result as JSON text; fails at once,
// naming the signal, when the program dies meanwhile.
async function call(t, session, workdir, operation, version, input) {
  const started = now();
  const run = await execute(session, workdir, operation, version, input, 'inv-deep');
  const died = session.tb.exited.then(({ code, signal }) => {
    throw new Error(`the program died during ${operation} (signal ${signal}, status ${code})\n${session.tb.stderrTail()}`);
  });
  const posted = run.post(OPERATION_MS).catch((e) => {
    throw new Error(`${e.message}\n${session.tb.stderrTail()}`);
  });
  const post = await Promise.race([posted, died]);
  t.diagnostic(`${operation} v${version} (${run.id}): ${Math.round(now() - started)} ms`);
  return post.body;
}

async function expectResult(t, session, workdir, operation, version, input, result) {
  const body = await call(t, session, workdir, operation, version, input);
  assert.equal(brief(body), brief(JSON.stringify({ result })), `${operation} v${version} ${JSON.stringify(input)}`);
}

// One sync's legs for `role`, each role with its own tokens.
const legs = (role, sync) => ({
  sync_id: `sync-${sync}`,
  role,
  manifest_url: `/api/transfers/${sync}/manifest`,
  manifest_token: `${role}-mt`,
  bundle_url: `/api/transfers/${sync}/bundle`,
  bundle_token: `${role}-bt`,
  instance_id: 'gw-7',
  delete_extraneous: true,
});

describe(`a tree ${LEVELS} levels deep, with ${SMALL_STACK_KIB} KiB thread stacks`, { concurrency: true }, () => {
  test('searched, listed and globbed to the bottom, then deleted', async (t) => {
    const session = await registered(t, { toolbox: { stackKiB: SMALL_STACK_KIB } });
    checkSmallStack(session.tb);
    const scratch = deepScratch(t, 'zorv-e2e-deep-');
    await makeChain(scratch, 'tree', LEVELS, FILES);
    const root = path.join(scratch, 'tree');

    // Every answer first, so that a failure shows each operation that went
    // wrong.
    const seen = {};
    const expected = {};
    for (const [operation, version, input, result] of SEARCHES) {
      const label = caseLabel(operation, version, input);
      seen[label] = brief(await call(t, session, root, operation, version, input));
      expected[label] = brief(JSON.stringify({ result }));
    }

    // Listing with metadata from a cursor near the bottom: the entries
    // there are examined through the directories above them.
    const cursor = { path: '.', max_entries: 2, cursor: chainPath(LEVELS - 1) };
    const page = JSON.parse(await call(t, session, root, 'fs.list', 2, cursor)).result;
    seen['fs.list v2 from a cursor'] = brief(JSON.stringify({
      entries: page?.entries?.map((e) => [e.path, e.file_type, e.file_type === 'file' ? e.size_bytes : '-']),
      next_cursor: page?.next_cursor,
    }));
    expected['fs.list v2 from a cursor'] = brief(JSON.stringify({
      entries: [[chainPath(LEVELS), 'directory', '-'], [BOTTOM, 'file', 21]],
      next_cursor: BOTTOM,
    }));

    seen['fs.delete v2'] = await call(t, session, scratch, 'fs.delete', 2, { path: 'tree', recursive: true });
    expected['fs.delete v2'] = JSON.stringify({ result: { path: root, variant: 'deleted', was_dir: true } });
    seen['left in the scratch directory'] = readdirSync(scratch);
    expected['left in the scratch directory'] = [];
    assert.deepEqual(seen, expected);
  });

  test('copied, and mirrored onto a deep tree with a stale file at its bottom', async (t) => {
    const session = await registered(t, { toolbox: { stackKiB: SMALL_STACK_KIB } });
    checkSmallStack(session.tb);
    const scratch = deepScratch(t, 'zorv-e2e-deep-');
    await Promise.all([
      makeChain(scratch, 'tree', LEVELS, FILES),
      makeChain(scratch, 'stale', LEVELS, STALE),
    ]);
    for (const [input, result] of COPIES) {
      await expectResult(t, session, scratch, 'fs.copy', 2, input, result);
      assert.deepEqual(await readChain(scratch, input.destination), { levels: LEVELS, files: FILES }, input.destination);
      await removeTree(scratch, input.destination);
    }
  });

  // The source alone, with the gateway's test end playing a destination
  // that holds nothing: a death of the destination cannot hide what the
  // source does.
  test('sent whole as the source of a sync', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await smallStackToolbox(t, gw);
    const scratch = deepScratch(t, 'zorv-e2e-deep-');
    await makeChain(scratch, 'tree', LEVELS, FILES);
    const input = { ...legs('source', 'alone'), local_path: 'tree' };
    const base = `http://127.0.0.1:${gw.port}`;
    const manifest = fetch(`${base}${input.manifest_url}`, { method: 'PUT', body: '' });
    const sent = call(t, src, scratch, 'transfer.sync', 1, input);
    const reading = manifest.then(async () => Buffer.from(await (await fetch(`${base}${input.bundle_url}`)).arrayBuffer()));
    // Failed by the gateway's closing when the source never sends.
    reading.catch(() => {});
    // The answer comes once the upload has all gone, and so has the bundle.
    assert.equal(await sent, '{"result":{"variant":"sent"}}');
    const bundle = await reading;
    for (const part of [`${chainPath(LEVELS)}/needle.txt`, 'needle at the bottom\n', 'top.txt', 'needle at the top\n']) {
      assert.ok(bundle.includes(part), `the bundle holds ${brief(part)}`);
    }
  });

  test('synced from one program to another, each on small stacks', async (t) => {
    const gw = await gateway(t, { token: TOKEN });
    const src = await smallStackToolbox(t, gw);
    const dst = await smallStackToolbox(t, gw);
    const scratch = deepScratch(t, 'zorv-e2e-deep-');
    await Promise.all([
      makeChain(scratch, 'tree', LEVELS, FILES),
      makeChain(scratch, 'copy', LEVELS, STALE),
    ]);

    // Both ends at once: the destination's manifest walk and the source's
    // bundle walk each descend the whole tree of their side. The
    // destination's answer comes first (a refusal of the bundle would leave
    // the source's upload waiting), unless the source dies before it.
    const received = call(t, dst, scratch, 'transfer.sync', 1, { ...legs('dest', 'pair'), local_path: 'copy' });
    const sent = call(t, src, scratch, 'transfer.sync', 1, { ...legs('source', 'pair'), local_path: 'tree' });
    const applied = JSON.parse(await Promise.race([received, sent.then(() => received)]));
    assert.deepEqual({ ...applied, result: { ...applied.result, bytes: typeof applied.result?.bytes } },
      { result: { bytes: 'number', files_changed: 2, files_deleted: 1, variant: 'applied' } });
    assert.equal(await sent, '{"result":{"variant":"sent"}}');
    assert.deepEqual(await readChain(scratch, 'copy'), { levels: LEVELS, files: FILES });
    assert.deepEqual(readdirSync(scratch).sort(), ['copy', 'tree'], 'no temporary bundle left behind');
  });
});
