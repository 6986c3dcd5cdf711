// The page's worker: the library runs here, one call at a time, so that the
// page stays responsive while a large file is coded. Messages in:
//   { id, op: 'open', bytes }       restore, or say why not
//   { id, op: 'restore', bytes, format }
//   { id, op: 'compress', bytes, name, format, mode, withChecksum }
// Messages out: { id, stage } as each step starts, then { id, result } or
// { id, error } (the library's message). Result bytes are transferred.
import init from './qpk.mjs';

const ready = init();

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

self.onmessage = async ({ data }) => {
  const { id, op } = data;
  const stage = (name) => self.postMessage({ id, stage: name });
  try {
    const qpk = await ready;
    if (op === 'open') {
      const result = open(qpk, data.bytes, stage);
      const transfer = result.restored ? [result.restored.bytes.buffer] : [];
      self.postMessage({ id, result }, transfer);
    } else if (op === 'restore') {
      stage('restoring');
      const restored = qpk.restore(data.bytes, data.format);
      self.postMessage({ id, result: { restored } }, [restored.bytes.buffer]);
    } else if (op === 'compress') {
      stage('compressing');
      const bytes = qpk.compress(data.bytes, data.name, data.format, data.mode, data.withChecksum);
      self.postMessage({ id, result: { bytes } }, [bytes.buffer]);
    } else if (op === 'formats') {
      self.postMessage({ id, result: { formats: qpk.formats } });
    } else {
      throw new Error(`unknown request ${op}`);
    }
  } catch (e) {
    self.postMessage({ id, error: e.message });
  }
};
