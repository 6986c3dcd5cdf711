// Generated inputs for the module's and the page's tests, the same on every
// run: text whose phrases outgrow the small modes' dictionaries, binary
// records, x86-like code under an MZ header (the branch filter's path) and
// a 24-bit bitmap, each named so that its extension picks its profile as a
// file's would.

// A small deterministic generator (xorshift32): no two runs differ.
function generator(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
}

export function prose(n, seed) {
  const next = generator(seed);
  const syllables = ['ka', 'lo', 'mi', 'ne', 'ru', 'sta', 'ber', 'quo', 'in', 'the', 'ion', 'ed', 'ly', 'pre', 'con', 'ar'];
  const words = [];
  for (let w = 0; w < 3000; ++w) {
    let word = '';
    for (let k = 1 + (next() % 4); k > 0; --k) word += syllables[next() % 16];
    words.push(word);
  }
  const out = new Uint8Array(n);
  let at = 0;
  let line = 0;
  while (at < n) {
    // Zipf-like: a few words are everywhere, most are rare.
    let token = words[Math.floor(words.length * (next() / 2 ** 32) ** 3)];
    if (next() % 40 === 0) token = String(next() % 100000);
    token += ' ';
    line += token.length;
    if (line > 70) {
      token = `${token.slice(0, -1)}\n`;
      line = 0;
    }
    for (let i = 0; i < token.length && at < n; ++i) out[at++] = token.charCodeAt(i);
  }
  return out;
}

export function records(n, seed) {
  const next = generator(seed);
  const names = ['alpha', 'beta', 'gamma', 'delta', 'omega'];
  const out = new Uint8Array(n);
  for (let id = 0, at = 0; at < n; ++id) {
    const record = [id & 255, (id >> 8) & 255, (id >> 16) & 255, 0, next() % 4, 0];
    const name = names[next() % 5];
    for (let i = 0; i < 12; ++i) record.push(i < name.length ? name.charCodeAt(i) : 0);
    for (let b = 0; b < 6; ++b) record.push(next() & 255);
    for (const byte of record) if (at < n) out[at++] = byte;
  }
  return out;
}

export function executable(n, seed) {
  const next = generator(seed);
  const out = new Uint8Array(n);
  out.set([0x4d, 0x5a, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00]);
  const opcodes = [0x55, 0x89, 0xe5, 0x8b, 0x45, 0x08, 0x83, 0xc4, 0x5d, 0xc3, 0x50, 0x51];
  for (let at = 8; at < n; ) {
    if (next() % 6 === 0 && at + 5 <= n) {
      // A call to one of a few hundred routines, as a relative address.
      const target = 4096 * (next() % 300);
      const rel = (target - (at + 5)) | 0;
      out.set([0xe8, rel & 255, (rel >> 8) & 255, (rel >> 16) & 255, (rel >>> 24) & 255], at);
      at += 5;
    } else {
      out[at++] = opcodes[next() % opcodes.length];
    }
  }
  return out;
}

export function bitmap(width, height, seed) {
  const next = generator(seed);
  const out = new Uint8Array(54 + 3 * width * height);
  out[0] = 0x42;
  out[1] = 0x4d;
  let at = 54;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      out[at++] = (x + y + (next() % 4)) & 255;
      out[at++] = ((x * y) >> 6) & 255;
      out[at++] = (y * 2 + (next() % 2)) & 255;
    }
  }
  return out;
}

// A few hundred kilobytes of each kind, and the edge lengths.
export function generatedInputs() {
  return [
    { name: 'book.txt', bytes: prose(300_000, 101) },
    { name: 'records.dat', bytes: records(120_000, 102) },
    { name: 'program.exe', bytes: executable(150_000, 103) },
    { name: 'picture.bmp', bytes: bitmap(200, 150, 104) },
    { name: 'empty', bytes: new Uint8Array(0) },
    { name: 'one', bytes: new Uint8Array([0x61]) },
  ];
}
