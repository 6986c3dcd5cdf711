// The module's speed against the native programs, side by side in one run:
// each format at its program's default mode compresses and restores the
// corpus's files concatenated (one block for every format), as the native
// program (a process that reads the file and writes its output to a file),
// as qpk.mjs under Node (the file read, the output written to a file in the
// same folder) and as qpk.mjs in headless Chromium (the bytes in the page's
// memory, since a page has no file to write to). Rounds are interleaved;
// the figures are each side's median, and the ratios are to the native
// program's speed in the same run.
//
//   node web/bench.mjs [--repeat N] [FILE...]     (bash scripts/web --bench)
//
// Without FILE, every file of the corpus (QPK_CORPUS_DIR, default
// ../shared/corpus beside the clone), concatenated.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

import { launchChromium, serve } from './test/harness.mjs';

const root = resolve(fileURLToPath(new URL('..', import.meta.url)));
const webBuild = resolve(process.env.QPK_WEB_BUILD ?? join(root, 'build-web'));
const nativeBuild = resolve(process.env.QPK_NATIVE_BUILD ?? join(root, 'build'));
const corpusDir = resolve(process.env.QPK_CORPUS_DIR ?? join(root, '..', 'shared', 'corpus'));

const args = process.argv.slice(2);
let repeat = 5;
const files = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--repeat') repeat = Number(args[++i]);
  else files.push(resolve(args[i]));
}
if (files.length === 0) {
  for (const set of readdirSync(corpusDir).sort()) {
    const folder = join(corpusDir, set);
    if (!statSync(folder).isDirectory()) continue;
    for (const name of readdirSync(folder).sort()) files.push(join(folder, name));
  }
}
const input = Buffer.concat(files.map((f) => readFileSync(f)));
const runs = [
  ['0.05', 3],
  ['0.04', 2],
  ['0.03', 2],
  ['0.01', 2],
];

const scratch = mkdtempSync(join(tmpdir(), 'qpk-bench-'));
const name = 'corpus.bin';
writeFileSync(join(scratch, name), input);

const { default: init } = await import(pathToFileURL(join(webBuild, 'qpk.mjs')).href);
const qpk = await init();
const server = await serve(webBuild, { '/corpus.bin': join(scratch, name), '/native.qpk': join(scratch, 'native.qpk') });
const browser = await launchChromium();
const page = await browser.newPage();
await page.goto(`${server.url}index.html`);
await page.waitForSelector('body[data-ready="true"]');
// The module on the page's own thread, and the input in its memory.
await page.evaluate(async () => {
  const { default: load } = await import('./qpk.mjs');
  const input = new Uint8Array(await (await fetch('./corpus.bin')).arrayBuffer());
  window.bench = { qpk: await load(), input };
});

// The first restore in a fresh page, as someone restoring one archive
// sees it: with warmUp (and a pause, as before a file is chosen) or not.
async function firstRestore(format, warm) {
  const fresh = await browser.newPage();
  await fresh.goto(`${server.url}index.html`);
  const d = await fresh.evaluate(
    async ([format, warm]) => {
      const { default: load } = await import('./qpk.mjs');
      const archive = new Uint8Array(await (await fetch('./native.qpk')).arrayBuffer());
      const qpk = await load();
      if (warm) {
        qpk.warmUp();
        await new Promise((done) => setTimeout(done, 200));
      }
      const start = performance.now();
      qpk.restore(archive, format);
      return (performance.now() - start) / 1000;
    },
    [format, warm],
  );
  await fresh.close();
  return d;
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

const rows = [];
for (const [format, mode] of runs) {
  const tag = format.slice(2);
  const program = join(nativeBuild, `format${tag}`, `qpk${tag}`);
  const t = { native: { c: [], d: [] }, native1: { d: [] }, node: { c: [], d: [] }, chromium: { c: [], d: [] } };
  let archiveBytes = 0;
  for (let round = 0; round < repeat; ++round) {
    let start = process.hrtime.bigint();
    execFileSync(program, ['c', String(mode), name, 'native.qpk'], { cwd: scratch, stdio: 'ignore' });
    t.native.c.push(seconds(start));
    rmSync(join(scratch, name));
    start = process.hrtime.bigint();
    execFileSync(program, ['d', 'native.qpk'], { cwd: scratch, stdio: 'ignore' });
    t.native.d.push(seconds(start));
    rmSync(join(scratch, name));
    start = process.hrtime.bigint();
    execFileSync(program, ['d', 'native.qpk'], { cwd: scratch, stdio: 'ignore', env: { ...process.env, QPK_THREADS: '1' } });
    t.native1.d.push(seconds(start));

    start = process.hrtime.bigint();
    const archive = qpk.compress(readFileSync(join(scratch, name)), name, format, mode, false);
    writeFileSync(join(scratch, 'node.qpk'), archive);
    t.node.c.push(seconds(start));
    start = process.hrtime.bigint();
    const restored = qpk.restore(readFileSync(join(scratch, 'node.qpk')), format);
    writeFileSync(join(scratch, 'node.out'), restored.bytes);
    t.node.d.push(seconds(start));
    if (Buffer.compare(Buffer.from(restored.bytes), input) !== 0) {
      throw new Error(`format ${format}: the module restored other bytes`);
    }
    if (Buffer.compare(Buffer.from(archive), readFileSync(join(scratch, 'native.qpk'))) !== 0) {
      throw new Error(`format ${format}: the module's archive is not the program's`);
    }
    archiveBytes = archive.length;

    const [c, d] = await page.evaluate(
      ([format, mode]) => {
        const { qpk, input } = window.bench;
        let start = performance.now();
        const archive = qpk.compress(input, 'corpus.bin', format, mode, false);
        const c = (performance.now() - start) / 1000;
        start = performance.now();
        const restored = qpk.restore(archive, format);
        const d = (performance.now() - start) / 1000;
        if (restored.bytes.length !== input.length) throw new Error('restored a different length');
        return [c, d];
      },
      [format, mode],
    );
    t.chromium.c.push(c);
    t.chromium.d.push(d);
  }
  const first = { cold: [], warm: [] };
  for (let round = 0; round < 3; ++round) {
    first.cold.push(await firstRestore(format, false));
    first.warm.push(await firstRestore(format, true));
  }
  const mb = input.length / 1e6;
  const speed = (side, op) => mb / median(t[side][op]);
  rows.push({
    tool: `qpk${tag} -${mode}`,
    ratio: archiveBytes / input.length,
    native: [speed('native', 'c'), speed('native', 'd'), speed('native1', 'd')],
    node: [speed('node', 'c'), speed('node', 'd')],
    chromium: [speed('chromium', 'c'), speed('chromium', 'd')],
    first: [mb / median(first.cold), mb / median(first.warm)],
  });
}
await browser.close();
await server.close();
rmSync(scratch, { recursive: true, force: true });

const wasm = readFileSync(join(webBuild, 'qpk.wasm'));
const f1 = (x) => x.toFixed(1);
const f2 = (x) => x.toFixed(2);
console.log(`input: ${files.length} files concatenated, ${input.length} bytes; medians of ${repeat} interleaved rounds`);
console.log(`qpk.wasm: ${wasm.length} bytes, ${gzipSync(wasm, { level: 9 }).length} gzip'd (-9)`);
console.log('(native T1: the program with QPK_THREADS=1, restoring on one thread as the module does)');
console.log('| tool | ratio | compress MB/s native / Node / Chromium | restore MB/s native / native T1 / Node / Chromium | compress ÷ native, Node / Chromium | restore ÷ native, Node / Chromium | restore ÷ native T1, Node / Chromium |');
console.log('|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(
    `| ${r.tool} | ${r.ratio.toFixed(3)} | ${f1(r.native[0])} / ${f1(r.node[0])} / ${f1(r.chromium[0])} | ` +
      `${f1(r.native[1])} / ${f1(r.native[2])} / ${f1(r.node[1])} / ${f1(r.chromium[1])} | ` +
      `${f2(r.node[0] / r.native[0])} / ${f2(r.chromium[0] / r.native[0])} | ${f2(r.node[1] / r.native[1])} / ${f2(r.chromium[1] / r.native[1])} | ` +
      `${f2(r.node[1] / r.native[2])} / ${f2(r.chromium[1] / r.native[2])} |`,
  );
}
console.log('');
console.log('A first restore in a fresh Chromium page (medians of 3), MB/s and ÷ native:');
console.log('| tool | first restore | after warmUp |');
console.log('|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.tool} | ${f1(r.first[0])} (${f2(r.first[0] / r.native[1])}) | ${f1(r.first[1])} (${f2(r.first[1] / r.native[1])}) |`);
}
