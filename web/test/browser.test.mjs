// The page in headless Chromium (the system's, driven by playwright-core;
// no browser is downloaded), served from 127.0.0.1: it restores an archive
// of each of the native programs, makes one that qpk05 restores, and tells
// a damaged archive and an ambiguous one apart, with no request leaving
// the server. A screenshot of each state is kept in
// build-web/test-artefacts/.
//
//   node --test web/test/browser.test.mjs
//
// QPK_WEB_BUILD and QPK_NATIVE_BUILD as for module.test.mjs; QPK_CHROMIUM:
// the browser (default: chromium on PATH).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, serve } from './harness.mjs';
import { prose, records } from './inputs.mjs';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const webBuild = resolve(process.env.QPK_WEB_BUILD ?? join(root, 'build-web'));
const nativeBuild = resolve(process.env.QPK_NATIVE_BUILD ?? join(root, 'build'));
const artefacts = join(webBuild, 'test-artefacts');
const formats = ['0.05', '0.04', '0.03', '0.01'];
const program = (format) => join(nativeBuild, `format${format.slice(2)}`, `qpk${format.slice(2)}`);

const scratch = mkdtempSync(join(tmpdir(), 'qpk-page-'));
let server;
let browser;
let page;
const outside = []; // requests to anywhere but the server

before(async () => {
  mkdirSync(artefacts, { recursive: true });
  server = await serve(webBuild);
  browser = await launchChromium();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 900, height: 760 } });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.url) || url.startsWith('blob:') || url.startsWith('data:')) return route.continue();
    outside.push(url);
    return route.abort();
  });
  page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 20_000 });
  assert.deepEqual(problems, []);
});

after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(scratch, { recursive: true, force: true });
});

function nativeArchive(format, mode, name, bytes) {
  writeFileSync(join(scratch, name), bytes);
  execFileSync(program(format), ['c', String(mode), name, 'out.qpk'], { cwd: scratch, stdio: 'ignore' });
  rmSync(join(scratch, name));
  return readFileSync(join(scratch, 'out.qpk'));
}

// Hands the page a file as the file picker would.
async function pick(name, bytes) {
  await page.setInputFiles('#pick', { name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) });
}

// Drops a file on the page as a file manager would.
async function drop(name, bytes) {
  const transfer = await page.evaluateHandle(
    ({ name, data }) => {
      const t = new DataTransfer();
      t.items.add(new File([new Uint8Array(data)], name));
      return t;
    },
    { name, data: [...bytes] },
  );
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: transfer });
}

// Clicks a download link; the file's suggested name and bytes.
async function download(selector) {
  await page.waitForSelector(`${selector}:not([hidden])`, { timeout: 60_000 });
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const path = join(scratch, 'download');
  await file.saveAs(path);
  return { name: file.suggestedFilename(), bytes: readFileSync(path) };
}

async function message() {
  await page.waitForSelector('#message:not([hidden])', { timeout: 60_000 });
  return page.textContent('#message');
}

test('restores an archive of each program and of qpk, under its stored name', async () => {
  const bytes = prose(200_000, 31);
  writeFileSync(join(scratch, 'notes.txt'), bytes);
  const qpkArchive = execFileSync(join(nativeBuild, 'tools', 'qpk', 'qpk'), ['-F03', '-2', '-c', 'notes.txt'], { cwd: scratch });
  const archives = formats.map((format) => [format, nativeArchive(format, 2, 'notes.txt', bytes), 'none']);
  archives.push(['0.03', qpkArchive, 'verified']);
  for (const [format, archive, checksum] of archives) {
    await pick('notes.txt.qpk', archive);
    const got = await download('#restored-link');
    assert.equal(got.name, 'notes.txt', format);
    assert.ok(got.bytes.equals(Buffer.from(bytes)), `format ${format}: restored bytes differ`);
    const fields = await page.textContent('#archive-fields');
    assert.ok(fields.includes(`Format${format} (qpk${format.slice(2)})`), fields);
    assert.ok(fields.includes('Mode2') && fields.includes('Stored namenotes.txt'), fields);
    assert.ok(fields.includes(checksum), fields);
  }
  await page.screenshot({ path: join(artefacts, 'page-restored.png'), fullPage: true });
});

test('compresses a file into an archive that qpk05 restores', async () => {
  const bytes = records(150_000, 41);
  await pick('table.dat', bytes);
  await page.waitForSelector('#compress:not([hidden])');
  assert.equal(await page.inputValue('#format'), '0.05');
  assert.equal(await page.inputValue('#mode'), '3');
  await page.click('#compress-form button[type=submit]');
  const got = await download('#archive-link');
  assert.equal(got.name, 'table.dat.qpk');
  writeFileSync(join(scratch, 'made.qpk'), got.bytes);
  execFileSync(program('0.05'), ['d', 'made.qpk'], { cwd: scratch, stdio: 'ignore' });
  assert.ok(readFileSync(join(scratch, 'table.dat')).equals(Buffer.from(bytes)), 'qpk05 d restored other bytes');
  // Byte for byte the program's, after the trailer is taken away.
  assert.ok(got.bytes.subarray(0, -50).equals(nativeArchive('0.05', 3, 'table.dat', bytes)));

  // Another format offers its own modes, keeping the mode chosen where it can.
  await page.selectOption('#format', '0.01');
  assert.deepEqual(await page.$$eval('#mode option', (options) => options.map((o) => o.value)), ['1', '2', '3', '4']);
  assert.equal(await page.inputValue('#mode'), '3');
  await page.selectOption('#mode', '4');
  await page.uncheck('#checksum');
  await page.click('#compress-form button[type=submit]');
  const plain = await download('#archive-link');
  assert.ok(plain.bytes.equals(nativeArchive('0.01', 4, 'table.dat', bytes)), 'not qpk01 c 4 byte for byte');
  await page.selectOption('#format', '0.05');
  assert.equal(await page.$$eval('#mode option', (options) => options.length), 20);
  assert.equal(await page.inputValue('#mode'), '4');
});

test('a large file shows what is being done while the worker does it', async () => {
  const bytes = prose(40_000_000, 61);
  await pick('large.txt', bytes);
  await page.waitForSelector('#compress:not([hidden])', { timeout: 60_000 });
  await page.selectOption('#format', '0.05');
  await page.selectOption('#mode', '3');
  await page.check('#checksum');
  await page.click('#compress-form button[type=submit]');
  await page.waitForFunction(() => /^Compressing large\.txt \(40\.0 MB \(40,000,000 bytes\)\)… \d+ s$/.test(document.getElementById('busy-text').textContent));
  const got = await download('#archive-link');
  assert.ok(await page.isHidden('#busy'));
  assert.ok(got.bytes.subarray(0, -50).equals(nativeArchive('0.05', 3, 'large.txt', bytes)));

  // Another file chosen meanwhile takes over: the large file's archive,
  // coming later, is not offered.
  await page.click('#compress-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('busy-text').textContent.startsWith('Compressing large.txt'));
  const small = prose(1000, 62);
  await pick('small.txt.qpk', nativeArchive('0.05', 1, 'small.txt', small));
  const restored = await download('#restored-link');
  assert.equal(restored.name, 'small.txt');
  assert.ok(restored.bytes.equals(Buffer.from(small)));
  assert.ok(await page.$eval('#archive-link', (link) => link.hidden && !link.href));
  assert.ok(await page.isHidden('#compress'));
});

test('a damaged archive is named as such, and nothing is offered', async () => {
  const archive = nativeArchive('0.04', 2, 'notes.txt', prose(100_000, 51));
  await drop('notes.txt.qpk', archive.subarray(0, archive.length >> 1));
  const text = await message();
  assert.match(text, /^This archive is damaged and cannot be restored: as format 0\.04, cut short: coded stream ends before the file is complete/);
  assert.ok(await page.isHidden('#restored-link'));
  await page.screenshot({ path: join(artefacts, 'page-damaged.png'), fullPage: true });
});

test('an archive two formats restore asks which, and restores with the one chosen', async () => {
  await pick('empty.qpk', nativeArchive('0.03', 1, 'empty', new Uint8Array(0)));
  assert.match(await message(), /restores soundly as format 0\.04 and as 0\.03/);
  await page.click('text=Restore as 0.03');
  const got = await download('#restored-link');
  assert.equal(got.name, 'empty');
  assert.equal(got.bytes.length, 0);
});

test('no request left the server', () => {
  assert.deepEqual(outside, []);
});
