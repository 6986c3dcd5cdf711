// qpk as an ES module, for browsers, Workers and Node:
//
//   import init from './qpk.mjs';
//   const qpk = await init();
//   const archive = qpk.compress(bytes, 'notes.txt', '0.05', 3, true);
//   const { name, bytes: restored, format } = qpk.restore(archive);
//
// init loads qpk.wasm from beside this file (or takes its bytes as
// { wasmBinary }) and hands it to emscripten's loader itself: that loader
// would otherwise look for it with fetch, which Node cannot do for a file.
// Every call copies its input into the module's memory and its result out,
// so the arrays handed in and out belong to the caller. Errors are thrown
// as Error, with the library's message.
import createRuntime from './qpk-runtime.mjs';

const isNode = typeof process === 'object' && typeof process.versions === 'object' && !!process.versions.node;

async function wasmBytes() {
  const url = new URL('./qpk.wasm', import.meta.url);
  if (isNode) {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot load ${url}: ${response.status} ${response.statusText}`);
  return new Uint8Array(await response.arrayBuffer());
}

const utf8 = new TextEncoder();
const text = new TextDecoder();

function bytesOf(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; ++i) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

// Formats are named as the programs name them: '0.05', '0.04', '0.03', '0.01'.
export default async function init(options = {}) {
  const wasmBinary = options.wasmBinary ?? (await wasmBytes());
  const m = await createRuntime({ wasmBinary });

  // Copies bytes into the module's memory for the length of fn.
  function withBytes(bytes, fn) {
    if (!(bytes instanceof Uint8Array)) throw new TypeError('bytes must be a Uint8Array');
    const at = m._malloc(Math.max(bytes.length, 1)) >>> 0; // unsigned past 2 GiB
    if (!at) throw new Error('out of memory');
    try {
      m.HEAPU8.set(bytes, at);
      return fn(at, bytes.length);
    } finally {
      m._free(at);
    }
  }
  function withText(value, fn) {
    return value === undefined || value === null ? fn(0) : withBytes(utf8.encode(`${value}\0`), (at) => fn(at));
  }
  // Reads and frees a result; throws its error.
  function take(result) {
    if (!result) throw new Error('out of memory');
    try {
      // Addresses past 2 GiB come back as negative numbers.
      const fields = JSON.parse(m.UTF8ToString(m._qpkw_json(result) >>> 0));
      if (fields.error !== undefined) throw new Error(fields.error);
      const at = m._qpkw_bytes(result) >>> 0;
      fields.bytes = m.HEAPU8.slice(at, at + (m._qpkw_size(result) >>> 0));
      return fields;
    } finally {
      m._qpkw_free(result);
    }
  }
  function withName(fields) {
    fields.nameBytes = bytesOf(fields.nameHex);
    fields.name = text.decode(fields.nameBytes);
    delete fields.nameHex;
    return fields;
  }

  const formats = take(m._qpkw_formats());
  delete formats.bytes;

  const qpk = {
    // { '0.05': 20, '0.04': 4, ... }: each built-in format's highest mode.
    formats,

    // The archive of bytes under the stored name (a string, kept as UTF-8,
    // or the name's own bytes), as the format's program writes it; with
    // withChecksum, followed by the trailer qpk writes (length and XXH64),
    // which the four programs ignore.
    compress(bytes, name, format = '0.05', mode = 3, withChecksum = true) {
      if (!Number.isInteger(mode)) throw new TypeError('mode must be an integer');
      if (typeof name !== 'string' && !(name instanceof Uint8Array)) throw new TypeError('name must be a string or a Uint8Array');
      const nameBytes = name instanceof Uint8Array ? name : utf8.encode(name);
      return withBytes(bytes, (data, size) =>
        withBytes(nameBytes, (nameAt, nameSize) =>
          withText(format ?? '0.05', (formatAt) =>
            take(m._qpkw_compress(data, size, nameAt, nameSize, formatAt, mode, withChecksum ? 1 : 0)).bytes)));
    },

    // { name, bytes, format, ... } of an archive: format found as qpk -d
    // finds it when not given; a trailer is verified. Also: nameBytes (the
    // stored name's bytes), printableName and fileName (the name to save the
    // file under, escaped as the programs print names), path, length,
    // type, typeMessage, mode, dictLimit, checksum (the trailer's, or null).
    restore(bytes, format) {
      return withName(withBytes(bytes, (at, size) => withText(format, (formatAt) => take(m._qpkw_restore(at, size, formatAt)))));
    },

    // What qpkinfo says of an archive: verdict ('sound', 'damaged',
    // 'not_qpk'), formats (those that restore it soundly), format, program
    // and reason of the trial the verdict rests on with its header's fields,
    // archiveBytes, trailer ({ length, checksum } or null) and trials.
    identify(bytes) {
      const fields = withBytes(bytes, (at, size) => take(m._qpkw_identify(at, size)));
      delete fields.bytes;
      return fields.nameHex === undefined ? fields : withName(fields);
    },

    // Compresses and restores half a megabyte of text in every format.
    // The engine first runs WebAssembly through a quick baseline compiler
    // and swaps in optimized code for a function only at its next call, so
    // one large file, whose block is one long call, would otherwise be
    // coded mostly by the baseline code: in Chromium a first restore of the
    // corpus ran 15 to 25% faster after this (about 70 ms).
    warmUp() {
      const sample = warmUpText(512 * 1024);
      for (const format of Object.keys(formats)) {
        qpk.restore(qpk.compress(sample, 'warm-up.txt', format, 2, false), format);
      }
    },
  };
  return qpk;
}

// Text of made-up words, the same every time.
function warmUpText(n) {
  const syllables = ['ka', 'lo', 'mi', 'ne', 'ru', 'sta', 'ber', 'quo', 'in', 'the', 'ion', 'ed'];
  const out = new Uint8Array(n);
  let s = 12345;
  for (let at = 0; at < n; ) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    const word = syllables[s % 12] + syllables[(s >>> 8) % 12] + ((s >>> 16) % 9 === 0 ? '\n' : ' ');
    for (let i = 0; i < word.length && at < n; ++i) out[at++] = word.charCodeAt(i);
  }
  return out;
}
