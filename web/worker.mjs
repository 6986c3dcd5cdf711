// The page's worker: the library runs here, one call at a time, so that the
// page stays responsive while a large file is coded. Messages in:
//   { id, op: 'open', file }       restore, or say why not
//   { id, op: 'restore', file, format }
//   { id, op: 'compress', file, name, format, mode, withChecksum }
// Messages out: { id, stage } as each step starts, then { id, result } or
// { id, error } (the library's message). The file is read here, so the page
// holds no copy of its bytes; result bytes are transferred.
import init from './qpk.mjs';

// Warmed up before the first file comes (see qpk.mjs's warmUp).
const ready = init().then((qpk) => {
  qpk.warmUp();
  return qpk;
});

// Restoring first finds the format as qpk -d does (with a trailer, one
// decode in the common case); only a file that does not restore is
// identified, to tell a file to compress from a damaged or ambiguous archive.
function open(qpk, bytes, stage) {
  stage('restoring');
  try {
    return { restored: qpk.restore(bytes) };
  } catch (e) {
    stage('checking');
    return { info: qpk.identify(bytes), error: e.message };
  }
}

async function handle(data) {
  const { id, op } = data;
  const stage = (name) => self.postMessage({ id, stage: name });
  try {
    const qpk = await ready;
    const bytes = data.file ? new Uint8Array(await data.file.arrayBuffer()) : null;
    if (op === 'open') {
      const result = open(qpk, bytes, stage);
      const transfer = result.restored ? [result.restored.bytes.buffer] : [];
      self.postMessage({ id, result }, transfer);
    } else if (op === 'restore') {
      stage('restoring');
      const restored = qpk.restore(bytes, data.format);
      self.postMessage({ id, result: { restored } }, [restored.bytes.buffer]);
    } else if (op === 'compress') {
      stage('compressing');
      const archive = qpk.compress(bytes, data.name, data.format, data.mode, data.withChecksum);
      self.postMessage({ id, result: { bytes: archive } }, [archive.buffer]);
    } else if (op === 'formats') {
      self.postMessage({ id, result: { formats: qpk.formats } });
    } else {
      throw new Error(`unknown request ${op}`);
    }
  } catch (e) {
    self.postMessage({ id, error: e.message });
  }
}

// In the order asked, each to its end before the next begins (reading a
// file awaits, and would let a later request overtake it).
let queue = Promise.resolve();
self.onmessage = ({ data }) => {
  queue = queue.then(() => handle(data));
};
