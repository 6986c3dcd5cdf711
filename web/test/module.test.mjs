// qpk.mjs under Node against the native programs: its archives are theirs
// byte for byte, it restores theirs, it tells what qpkinfo tells, and it
// refuses what they refuse, with the library's message.
//
//   node --test web/test/
//
// QPK_WEB_BUILD: the WebAssembly build (default build-web), QPK_NATIVE_BUILD:
// the native one with the programs (default build), QPK_CORPUS_DIR: the
// benchmark corpus (default ../shared/corpus beside the clone; without it
// its cases are skipped, or fail under QPK_REQUIRE_CORPUS=1).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { generatedInputs, prose } from './inputs.mjs';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const webBuild = resolve(process.env.QPK_WEB_BUILD ?? join(root, 'build-web'));
const nativeBuild = resolve(process.env.QPK_NATIVE_BUILD ?? join(root, 'build'));
const corpusDir = resolve(process.env.QPK_CORPUS_DIR ?? join(root, '..', 'shared', 'corpus'));

const { default: init } = await import(pathToFileURL(join(webBuild, 'qpk.mjs')).href);
const qpk = await init();

const formats = ['0.05', '0.04', '0.03', '0.01'];
const tag = (format) => format.slice(2); // '05'
const program = (format) => join(nativeBuild, `format${tag(format)}`, `qpk${tag(format)}`);
const qpkProgram = join(nativeBuild, 'tools', 'qpk', 'qpk');
const qpkinfo = join(nativeBuild, 'tools', 'qpkinfo', 'qpkinfo');

const scratch = mkdtempSync(join(tmpdir(), 'qpk-web-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Runs a native program in the scratch folder; its standard output.
function run(path, args) {
  return execFileSync(path, args, { cwd: scratch, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
}

// The archive the format's program writes for bytes under name.
function nativeArchive(format, mode, name, bytes) {
  writeFileSync(join(scratch, name), bytes);
  run(program(format), ['c', String(mode), name, 'out.qpk']);
  const archive = readFileSync(join(scratch, 'out.qpk'));
  rmSync(join(scratch, name));
  return new Uint8Array(archive);
}

function corpusFiles(names) {
  if (existsSync(corpusDir)) {
    return names.map((name) => ({ name: name.split('/').pop(), bytes: new Uint8Array(readFileSync(join(corpusDir, name))) }));
  }
  assert.notEqual(process.env.QPK_REQUIRE_CORPUS, '1', `no benchmark corpus at ${corpusDir}`);
  return null;
}

const same = (a, b) => a.length === b.length && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const modesOf = (format) => (format === '0.05' ? [1, 3, 12] : [1, 2, 4]);

function checkAgainstNative(inputs) {
  for (const { name, bytes } of inputs) {
    for (const format of formats) {
      for (const mode of modesOf(format)) {
        const where = `${name}, format ${format} mode ${mode}`;
        const native = nativeArchive(format, mode, name, bytes);
        assert.ok(same(qpk.compress(bytes, name, format, mode, false), native), `${where}: archive differs`);
        // An archive of an empty or one-byte file is sound in more than one
        // format: restoring it needs the format named.
        const ambiguous = qpk.identify(native).formats.length > 1;
        if (ambiguous) assert.throws(() => qpk.restore(native), { message: /^restores soundly as format / }, where);
        const restored = qpk.restore(native, ambiguous ? format : undefined);
        assert.equal(restored.format, format, where);
        assert.equal(restored.name, name, where);
        assert.ok(same(restored.bytes, bytes), `${where}: restored bytes differ`);
      }
    }
  }
}

test('archives are the programs\' own, byte for byte, and theirs restore here', async (t) => {
  await t.test('generated inputs', () => checkAgainstNative(generatedInputs()));
  const corpus = corpusFiles(['calgary/paper1', 'calgary/obj2', 'calgary/pic', 'canterbury/kennedy.xls']);
  await t.test('corpus files', { skip: corpus ? false : `no benchmark corpus at ${corpusDir}` }, () => checkAgainstNative(corpus));
});

test('with a checksum the archive is qpk\'s, whose trailer is verified in finding the format', () => {
  const bytes = prose(50_000, 7);
  writeFileSync(join(scratch, 'notes.txt'), bytes);
  for (const format of formats) {
    const native = new Uint8Array(run(qpkProgram, [`-F${tag(format)}`, '-2', '-c', 'notes.txt']));
    const archive = qpk.compress(bytes, 'notes.txt', format, 2, true);
    assert.ok(same(archive, native), `format ${format}`);
    const restored = qpk.restore(archive);
    assert.equal(restored.format, format);
    assert.match(restored.checksum, /^[0-9a-f]{16}$/);
  }
});

test('an archive made here restores with its program', () => {
  for (const format of formats) {
    const bytes = prose(20_000, 11);
    writeFileSync(join(scratch, 'made.qpk'), qpk.compress(bytes, 'made here.txt', format, 2, true));
    run(program(format), ['d', 'made.qpk']);
    assert.ok(same(readFileSync(join(scratch, 'made here.txt')), bytes), `format ${format}`);
    rmSync(join(scratch, 'made here.txt'));
  }
});

// Past 8 MiB restoring would write from a thread of its own, which a
// build without threads cannot start; 0.04's blocks are 100 MB, so this
// input is two of them, coded one after the other.
test('large inputs: the writer without its thread, and two blocks', () => {
  const bytes = prose(100_000_000 + 300_000, 21);
  for (const [format, length] of [['0.05', 9_000_000], ['0.04', bytes.length]]) {
    const input = bytes.subarray(0, length);
    const native = nativeArchive(format, 1, 'large.txt', input);
    assert.ok(same(qpk.compress(input, 'large.txt', format, 1, false), native), `format ${format}`);
    assert.ok(same(qpk.restore(native, format).bytes, input), `format ${format}`);
  }
});

test('identify says what qpkinfo says', () => {
  const bytes = prose(30_000, 5);
  const name = 'caf\u00e9\u001b.txt';
  for (const format of formats) {
    const archive = qpk.compress(bytes, name, format, 2, true);
    for (const [what, input] of [['whole', archive], ['cut short', archive.subarray(0, 2000)]]) {
      writeFileSync(join(scratch, 'x.qpk'), input);
      let line;
      try {
        line = run(qpkinfo, ['x.qpk']).toString();
      } catch (e) {
        line = e.stdout.toString(); // exit status 1 for a damaged archive
      }
      const id = qpk.identify(input);
      const fields =
        `name "${id.printableName}", ${id.length} bytes, type ${id.type} (${id.typeMessage}), ` +
        (format === '0.01' ? `mode ${id.mode}` : `dict_limit ${id.dictLimit} (mode ${id.mode})`) +
        `, archive ${id.archiveBytes} bytes`;
      const where = `format ${format}, ${what}`;
      if (what === 'whole') {
        assert.equal(id.verdict, 'sound', where);
        assert.deepEqual(id.formats, [format], where);
        assert.equal(id.name, name, where);
        assert.ok(line.includes(`: format ${format} (qpk${tag(format)}), ${fields}`), `${where}: ${line}`);
        assert.ok(line.includes(`qpk trailer XXH64 ${id.trailer.checksum}`), where);
        assert.equal(id.trailer.length, bytes.length, where);
      } else {
        assert.equal(id.verdict, 'damaged', where);
        assert.ok(line.includes(`: damaged: as format ${id.format}, ${id.reason}; ${fields}`), `${where}: ${line}`);
      }
    }
  }
  assert.equal(qpk.identify(new Uint8Array([1, 2, 3])).verdict, 'not_qpk');
});

test('stored names come back exactly, and escaped for a file name', () => {
  const bytes = new Uint8Array([1, 2, 3]);
  const cases = [
    { name: 'notes.txt', fileName: 'notes.txt' },
    { name: 'docs/notes.txt', fileName: 'notes.txt' },
    { name: '../../etc/passwd', fileName: 'passwd' },
    { name: 'bell\u0007.txt', fileName: 'bell\\x07.txt' },
    { name: new Uint8Array([0x61, 0xff, 0x62]), fileName: 'a\\xFFb' },
  ];
  for (const { name, fileName } of cases) {
    const r = qpk.restore(qpk.compress(bytes, name, '0.05', 1, true));
    const expected = name instanceof Uint8Array ? name : new TextEncoder().encode(name);
    assert.ok(same(r.nameBytes, expected), fileName);
    assert.equal(r.fileName, fileName);
  }
});

test('what is refused, and the message', () => {
  const text = prose(40_000, 3);
  const plain = qpk.compress(text, 'a.txt', '0.04', 2, false);
  const checked = qpk.compress(text, 'a.txt', '0.04', 2, true);
  const flipped = (bytes, at, mask = 0x10) => {
    const copy = bytes.slice();
    copy[at] ^= mask;
    return copy;
  };
  // qpk's trailer of one block: 50 bytes, the XXH64 at its offset 26.
  const trailerAt = plain.length;
  assert.equal(checked.length, plain.length + 50);
  const emptyPlain = qpk.compress(new Uint8Array(0), 'e', '0.04', 1, false);
  const emptyChecked = qpk.compress(new Uint8Array(0), 'e', '0.04', 1, true);
  // A version 1 trailer (21 bytes) after the plain archive, of a given
  // version byte and length, with the checksum of the version 2 one.
  const version1 = (version, length) => {
    const t = new Uint8Array(21);
    t.set([0x51, 0x50, 0x4b, 0x54, version]);
    new DataView(t.buffer).setBigUint64(5, BigInt(length), true);
    t.set(checked.subarray(trailerAt + 26, trailerAt + 34), 13);
    const bytes = new Uint8Array(plain.length + 21);
    bytes.set(plain);
    bytes.set(t, plain.length);
    return bytes;
  };
  const version3 = version1(3, text.length);
  const cases = [
    ['a coded stream cut short', () => qpk.restore(plain.subarray(0, 5000), '0.04'), /^damaged archive: coded stream ends before the file is complete \(block 0, position \d+\)$/],
    ['a flipped byte that the checksum catches', () => qpk.restore(flipped(checked, 9000)), /^damaged archive: /],
    ['a trailer whose checksum is not the bytes\'', () => qpk.restore(flipped(checked, trailerAt + 26), '0.04'), /^damaged archive: the restored bytes do not match the trailer's checksum$/],
    ['an older trailer whose checksum is not the bytes\'', () => qpk.restore(flipped(version1(1, text.length), plain.length + 13), '0.04'), /^damaged archive: the restored bytes do not match the trailer's checksum$/],
    ['a trailer whose length is not the header\'s', () => qpk.restore(version1(1, text.length + 1), '0.04'), /^damaged archive: the trailer's length 40001 is not the header's 40000$/],
    ['a trailer of an unknown version', () => qpk.restore(version3), /trailer of version 3, which this library \(trailer version 2\) does not know/],
    ['no archive at all', () => qpk.restore(new Uint8Array([1, 2, 3])), /^not a qpk archive$/],
    ['an archive two formats restore', () => qpk.restore(emptyPlain), /^restores soundly as format 0\.04 and 0\.03; choose one$/],
    ['a mode the format lacks', () => qpk.compress(text, 'a', '0.04', 5), /^qpk: format 0\.04 has modes 1 to 4, not 5$/],
    ['an unknown format', () => qpk.compress(text, 'a', '0.02', 1), /^unknown format '0\.02': one of 0\.05, 0\.04, 0\.03, 0\.01$/],
    ['a name over 255 bytes', () => qpk.compress(text, 'n'.repeat(256), '0.05', 1), /^qpk: a stored name holds at most 255 bytes$/],
    ['a name no restore could use', () => qpk.compress(text, 'dir/', '0.05', 1), /^qpk: /],
  ];
  for (const [what, call, message] of cases) assert.throws(call, { message }, what);
  assert.throws(() => qpk.restore('not bytes'), TypeError);
  assert.throws(() => qpk.compress(text, undefined), TypeError);
  // identify says what it sees, and refuses nothing.
  assert.equal(qpk.identify(version3).unknownTrailerVersion, 3);
  // An older trailer restores as it did.
  assert.deepEqual(qpk.restore(version1(1, text.length)).bytes, text);
  // The checksum settles what the header alone cannot.
  assert.equal(qpk.restore(emptyChecked).format, '0.04');
  assert.equal(qpk.restore(emptyPlain, '0.03').bytes.length, 0);
});
