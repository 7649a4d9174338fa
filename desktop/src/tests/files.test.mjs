import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, plain } from './harness.mjs';

const { ZelkFiles: Z } = loadScripts(['files.js']);
const MB = 1048576;

const err = (code, message = code) => Object.assign(new Error(message), code ? { code } : {});

function source(size, extra = {}) {
  const bytes = new Uint8Array(size).map((_, i) => i % 251);
  return { name: 'a.bin', size, mime: 'application/octet-stream', sha256: async () => 'f'.repeat(64), read: async (o, n) => bytes.slice(o, o + n), preview: null, ...extra };
}

// A host that keeps what it received per upload. `script` may fail calls:
// a function of (op, body, calls) that throws or returns an answer to use.
function host({ script, have = 0, chunkBytes, file } = {}) {
  const calls = [];
  let received = 0;
  const rpc = async (op, body) => {
    calls.push({ op, body });
    const scripted = script && script(op, body, calls);
    if (scripted) return scripted;
    switch (op) {
      case 'file.upload.begin': received = Math.max(have, received); return { upload: 'u1', received, chunkBytes, file };
      case 'file.upload.chunk':
        assert.equal(body.offset, received, 'chunks continue where the host is');
        received += Z.fromBase64(body.data).length; return { received };
      case 'file.upload.finish': return { file: { id: 'f1', size: received } };
      case 'file.upload.cancel': return {};
      default: throw err('unknown_op');
    }
  };
  return { rpc, calls, ops: () => calls.map((c) => c.op) };
}

const run = (h, src, extra = {}) => {
  const sleeps = [];
  const phases = [];
  const p = Z.upload({ rpc: h.rpc, conv: 'c1', source: src, onProgress: (ph, f) => phases.push([ph, f]), waitOnline: async () => {}, sleep: async (ms) => { sleeps.push(ms); }, ...extra });
  return { p, sleeps, phases };
};

test('refusals and sizes', () => {
  assert.equal(Z.refuse({ name: 'e.txt', size: 0 }), 'e.txt is empty.');
  assert.equal(Z.refuse({ name: 'big.mov', size: 104857601 }), 'big.mov is 100 MB. Zelk takes files up to 100 MB.');
  assert.equal(Z.refuse({ name: 'ok', size: 104857600 }), null);
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1500, '1 KB'], [MB - 1, '1024 KB'], [MB, '1.0 MB'], [9.96 * MB, '10.0 MB'], [10 * MB, '10 MB'], [15.5 * MB, '16 MB']];
  for (const [n, want] of sizes) assert.equal(Z.humanSize(n), want, String(n));
});

test('types from names', () => {
  const cases = [['A.PDF', 'application/pdf'], ['x.tar.gz', 'application/octet-stream'], ['photo.heic', 'image/heic'], ['png', 'image/png'], ['noext', 'application/octet-stream'], ['s.pptx', 'application/vnd.openxmlformats-officedocument.presentationml.presentation']];
  for (const [n, want] of cases) assert.equal(Z.mimeOf(n), want, n);
  assert.equal(Z.isImage('image/gif'), true);
  assert.equal(Z.isImage('application/pdf'), false);
});

test('transient errors', () => {
  const cases = [[null, true], [err(undefined, 'x'), true], [err('busy'), true], [err('rate_limited'), true], [err('io', 'Not Connected'), true], [err('not_found'), false], [err('bad_request'), false]];
  for (const [e, want] of cases) assert.equal(Z.transient(e), want, String(e && e.code));
});

test('an empty or oversized file never reaches the host', async () => {
  for (const size of [0, 104857601]) {
    const h = host();
    await assert.rejects(run(h, source(0, { size })).p, (e) => e.code === 'too_large');
    assert.deepEqual(h.calls, []);
  }
});

test('a whole upload sends chunks of at most 512 KiB and the host chunk size when smaller', async () => {
  const h = host();
  const r = run(h, source(1200000));
  assert.deepEqual(await r.p, { id: 'f1', size: 1200000 });
  assert.deepEqual(h.ops(), ['file.upload.begin', 'file.upload.chunk', 'file.upload.chunk', 'file.upload.chunk', 'file.upload.finish']);
  assert.deepEqual(plain(h.calls[0].body), { conv: 'c1', name: 'a.bin', size: 1200000, sha256: 'f'.repeat(64), mime: 'application/octet-stream' });
  assert.deepEqual(r.phases[0], ['hashing', 0]);
  assert.deepEqual(r.phases.at(-1), ['done', 1]);
  const small = host({ chunkBytes: 400000 });
  await run(small, source(1000000)).p;
  assert.equal(small.ops().filter((o) => o === 'file.upload.chunk').length, 3);
  const huge = host({ chunkBytes: 4 * MB });
  await run(huge, source(1000000)).p;
  assert.equal(huge.ops().filter((o) => o === 'file.upload.chunk').length, 2);
});

test('a begin answered with the file finishes without chunks; one with half resumes in the middle', async () => {
  const known = host({ file: { id: 'known' } });
  assert.deepEqual(await run(known, source(1000)).p, { id: 'known' });
  assert.deepEqual(known.ops(), ['file.upload.begin']);
  const half = host({ have: 500 });
  await run(half, source(1000)).p;
  assert.equal(half.calls[1].body.offset, 500);
});

test('a chunk answered "not connected" waits, pauses 300 ms, begins again and resumes from the host', async () => {
  let failed = false;
  const h = host({ script: (op, body) => { if (op === 'file.upload.chunk' && body.offset > 0 && !failed) { failed = true; throw err(undefined, 'not connected'); } } });
  const r = run(h, source(1200000));
  await r.p;
  assert.deepEqual(r.sleeps, [300]);
  assert.deepEqual(h.ops(), ['file.upload.begin', 'file.upload.chunk', 'file.upload.chunk', 'file.upload.begin', 'file.upload.chunk', 'file.upload.chunk', 'file.upload.finish']);
});

test('a checksum mismatch restarts once; a second fails the upload', async () => {
  let n = 0;
  const once = host({ script: (op) => { if (op === 'file.upload.finish' && n++ === 0) throw err('bad_request', 'Checksum mismatch'); } });
  await run(once, source(10)).p;
  assert.deepEqual(once.ops().filter((o) => o === 'file.upload.begin').length, 2);
  const twice = host({ script: (op) => { if (op === 'file.upload.finish') throw err('bad_request', 'checksum mismatch'); } });
  await assert.rejects(run(twice, source(10)).p, /checksum/);
});

test('conflicts begin again without counting as tries', async () => {
  let n = 0;
  const h = host({ script: (op) => { if (op === 'file.upload.chunk' && n++ < 8) throw err('conflict'); } });
  const r = run(h, source(10));
  await r.p;
  assert.deepEqual(r.sleeps, []);
});

test('six transient failures in a row are survived and a seventh fails, with the pause schedule', async () => {
  for (const [failures, ok] of [[6, true], [7, false]]) {
    let n = 0;
    const h = host({ script: (op) => { if (op === 'file.upload.chunk' && n++ < failures) throw err('unavailable'); } });
    const r = run(h, source(10));
    if (ok) { await r.p; assert.deepEqual(r.sleeps, [300, 600, 1200, 2400, 4000, 4000]); }
    else await assert.rejects(r.p, (e) => e.code === 'unavailable');
  }
  let b = 0;
  const firstBegin = host({ script: (op) => { if (op === 'file.upload.begin' && b++ < 2) throw err('busy'); } });
  const r = run(firstBegin, source(10));
  await r.p;
  assert.deepEqual(r.sleeps, [], 'the first begin waits for the bridge without pausing');
  const refused = host({ script: (op) => { if (op === 'file.upload.begin') throw err('forbidden', 'no'); } });
  await assert.rejects(run(refused, source(10)).p, /no/);
  assert.equal(refused.calls.length, 1);
});

test('cancelling sends file.upload.cancel before the next chunk', async () => {
  let stop = false;
  const h = host({ script: (op) => { if (op === 'file.upload.chunk') stop = true; } });
  await assert.rejects(run(h, source(1200000), { cancelled: () => stop }).p, (e) => e.code === 'cancelled');
  assert.deepEqual(h.ops(), ['file.upload.begin', 'file.upload.chunk', 'file.upload.cancel']);
});

function reader(chunks) {
  const calls = [];
  return { calls, rpc: async (op, body) => { calls.push(body); const c = chunks.shift(); if (c instanceof Error) throw c; return c; } };
}
const b64 = (n) => Buffer.alloc(n, 7).toString('base64');

test('download reads in chunks until eof and checks every answer', async () => {
  const good = reader([{ data: b64(524288), offset: 0, size: 524290, eof: false }, { data: b64(2), offset: 524288, size: 524290, eof: true }]);
  const chunks = await Z.download({ rpc: good.rpc, file: { id: 'f', size: 524290 } });
  assert.deepEqual(Array.from(chunks, (c) => c.length), [524288, 2]);
  assert.deepEqual(plain(good.calls[1]), { file: 'f', offset: 524288, length: 524288 });
  const bad = [
    [{ data: b64(4), offset: 0, size: 5, eof: true }, 4],
    [{ data: b64(4), offset: 0, size: 4, eof: true }, 9],
    [{ data: '', offset: 0, size: 0, eof: true }, 0],
    [{ data: b64(4), offset: 1, size: 4, eof: true }, 4],
    [{ data: b64(6), offset: 0, size: 4, eof: true }, 4],
  ];
  for (const [answer, size] of bad) {
    await assert.rejects(Z.download({ rpc: reader([answer]).rpc, file: { id: 'f', size } }), (e) => e.message === "Couldn't read the complete file.");
  }
  const controller = new AbortController();
  controller.abort();
  const none = reader([]);
  await assert.rejects(Z.download({ rpc: none.rpc, file: { id: 'f', size: 4 }, signal: controller.signal }));
  assert.equal(none.calls.length, 0);
});
