// The page: one file at a time, handed to the worker (worker.mjs), which
// reads it and restores it when it is an archive, or compresses it with the
// format and mode chosen. Results are offered as downloads of blobs made in
// the page; nothing is sent anywhere.
const $ = (id) => document.getElementById(id);

const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
const pending = new Map();
let nextId = 1;
worker.onmessage = ({ data }) => {
  const call = pending.get(data.id);
  if (!call) return;
  if (data.stage) {
    call.onStage(data.stage);
    return;
  }
  pending.delete(data.id);
  if (data.error !== undefined) call.reject(new Error(data.error));
  else call.resolve(data.result);
};
worker.onerror = (event) => {
  event.preventDefault();
  showMessage(`The library could not be loaded: ${event.message || 'the worker failed'}.`);
};

function request(op, fields = {}, onStage = () => {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, onStage });
    worker.postMessage({ id, op, ...fields });
  });
}

const count = (n) => n.toLocaleString('en');
const size = (n) => (n < 1e6 ? `${count(n)} bytes` : `${(n / 1e6).toFixed(1)} MB (${count(n)} bytes)`);

// The busy indication: what the worker is doing, for how long.
const stageText = { reading: 'Reading', checking: 'Checking', restoring: 'Restoring', compressing: 'Compressing' };
let busyTimer = 0;
let busyRun = 0; // the run shown; an older run's stages no longer show
function busy(what, bytes) {
  const started = performance.now();
  const run = ++busyRun;
  let stage = 'reading';
  const show = () => {
    if (run !== busyRun) return;
    const seconds = Math.floor((performance.now() - started) / 1000);
    $('busy-text').textContent = `${stageText[stage]} ${what} (${size(bytes)})… ${seconds} s`;
  };
  clearInterval(busyTimer);
  $('busy').hidden = false;
  show();
  busyTimer = setInterval(show, 250);
  return (next) => {
    stage = next;
    show();
  };
}
function idle() {
  clearInterval(busyTimer);
  $('busy').hidden = true;
}

function showMessage(text, choices = []) {
  const box = $('message');
  box.replaceChildren(text);
  for (const { label, action } of choices) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('click', action);
    box.append(' ', button);
  }
  box.hidden = false;
}

let current = null; // { name, file }: the file chosen last
let links = [];

function offer(link, bytes, fileName) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  links.push(url);
  link.href = url;
  link.download = fileName;
  link.textContent = `Download ${fileName} (${size(bytes.length)})`;
  link.hidden = false;
}

function reset() {
  for (const url of links) URL.revokeObjectURL(url);
  links = [];
  for (const id of ['restored-link', 'archive-link']) $(id).removeAttribute('href');
  for (const id of ['archive', 'compress', 'message', 'restored-link', 'archive-link']) $(id).hidden = true;
}

// fields: a restored file's, or an archive's as identify reads them.
function showFields(fields, archiveBytes) {
  const rows = [];
  const { format } = fields;
  rows.push(['Format', `${format} (qpk${format.slice(2)})`]);
  rows.push(['Mode', fields.mode ? String(fields.mode) : `none (dictionary of ${count(fields.dictLimit)} phrases)`]);
  rows.push(['Type', `${fields.type}${fields.typeMessage ? ` (${fields.typeMessage})` : ''}`]);
  rows.push(['Stored name', fields.printableName]);
  rows.push(['Original size', size(fields.length)]);
  rows.push(['Archive', `${size(archiveBytes)}${fields.length ? `, ${((100 * archiveBytes) / fields.length).toFixed(1)}%` : ''}`]);
  const checksum = fields.checksum ?? fields.trailer?.checksum;
  const verified = fields.bytes && checksum ? ', verified' : '';
  rows.push(['Checksum', checksum ? `XXH64 ${checksum}${verified}` : 'none (an archive of the four programs has none)']);
  $('archive-fields').replaceChildren(
    ...rows.flatMap(([term, value]) => {
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = term;
      dd.textContent = value;
      return [dt, dd];
    }),
  );
  $('archive').hidden = false;
}

// One request for the current file, with the busy indication while it
// runs; a result that comes back after another file was chosen is dropped.
async function work(op, fields, done, failed) {
  const mine = current;
  const stage = busy(mine.name, mine.file.size);
  let result;
  let error;
  try {
    result = await request(op, { file: mine.file, ...fields }, stage);
  } catch (e) {
    error = e;
  }
  if (current !== mine) return;
  idle();
  if (error) failed(error.message);
  else done(result);
}

function restoreAs(format) {
  work(
    'restore',
    { format },
    ({ restored }) => {
      $('message').hidden = true;
      showFields(restored, current.file.size);
      offer($('restored-link'), restored.bytes, restored.fileName);
    },
    (message) => showMessage(`This archive cannot be restored: ${message}.`),
  );
}

function opened({ info, restored, error }) {
  const { name, file } = current;
  if (restored) {
    showFields(restored, file.size);
    offer($('restored-link'), restored.bytes, restored.fileName);
    return;
  }
  if (info.verdict === 'not_qpk') {
    if (/\.qpk$/i.test(name)) showMessage(`${name} is not a qpk archive: no format's header fits it. It can be compressed instead.`);
    showCompress();
    return;
  }
  showFields(info, file.size);
  if (info.formats.length > 1) {
    showMessage(
      `This archive restores soundly as format ${info.formats.join(' and as ')}: nothing in it says which program made it, ` +
        'and it has no checksum to tell. Choose the format to restore it with:',
      info.formats.map((format) => ({ label: `Restore as ${format}`, action: () => restoreAs(format) })),
    );
  } else {
    showMessage(`This archive is damaged and cannot be restored: ${error.replace(/^damaged archive: /, '')}.`);
  }
}

function open(file) {
  reset();
  current = { name: file.name, file };
  work('open', {}, opened, (message) => showMessage(`Something went wrong: ${message}.`));
}

let formats = {};
function fillModes() {
  const format = $('format').value;
  const chosen = Number($('mode').value) || 3;
  $('mode').replaceChildren();
  for (let mode = 1; mode <= formats[format]; ++mode) $('mode').append(new Option(String(mode), String(mode)));
  $('mode').value = String(Math.min(chosen, formats[format]));
}

function showCompress() {
  $('compress-name').textContent = current.name;
  $('archive-link').hidden = true;
  $('compress').hidden = false;
}

function compress(event) {
  event.preventDefault();
  $('message').hidden = true;
  $('archive-link').hidden = true;
  const { name } = current;
  work(
    'compress',
    { name, format: $('format').value, mode: Number($('mode').value), withChecksum: $('checksum').checked },
    ({ bytes }) => offer($('archive-link'), bytes, `${name}.qpk`),
    (message) => showMessage(`The file could not be compressed: ${message}.`),
  );
}

async function start() {
  ({ formats } = await request('formats'));
  for (const format of Object.keys(formats)) $('format').append(new Option(format, format));
  $('format').value = '0.05';
  $('mode').append(new Option('3', '3'));
  fillModes();
  $('format').addEventListener('change', fillModes);
  $('compress-form').addEventListener('submit', compress);
  $('compress-instead').addEventListener('click', () => {
    $('archive').hidden = true;
    $('message').hidden = true;
    showCompress();
  });
  $('pick').addEventListener('change', () => {
    if ($('pick').files.length) open($('pick').files[0]);
    $('pick').value = ''; // so that choosing the same file again is seen
  });
  // A file dropped anywhere is taken: the browser would otherwise leave the
  // page to show it.
  const drop = $('drop');
  window.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  window.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) drop.classList.remove('over');
  });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer.files.length) open(e.dataTransfer.files[0]);
  });
  document.body.dataset.ready = 'true';
}

start().catch((e) => showMessage(`The library could not be loaded: ${e.message}.`));
