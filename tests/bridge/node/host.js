// The Node.js host: loads the library through koffi, as the Node.js binding does, and runs a
// query through the jsnem family: a SELECT of two statements with bound values of several types,
// its metadata and row batches, the next result and the close; then an asynchronous request,
// refused calls while it runs (751, 752, 753), its polling, and its result.
//   node host.js LIBRARY EXPECT_FILE
// EXPECT_FILE holds "key<TAB>value" lines (host_query.py). Lines "@wait LABEL" and "@release" on
// standard output ask host_query.py to wait for the server and to let it answer.
'use strict';

const fs = require('fs');
const koffi = require('koffi');

const [libraryPath, expectPath] = process.argv.slice(2);
const expected = {};
for (const line of fs.readFileSync(expectPath, 'utf8').split('\n')) {
  const tab = line.indexOf('\t');
  if (tab > 0) expected[line.slice(0, tab)] = line.slice(tab + 1);
}

const lib = koffi.load(libraryPath);
// Every output is _Inout_: the host sets it before the call, and some calls leave it as it was.
const js = {
  parseParams: lib.func('void jsnemParseParams(const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puLog)'),
  createConnection: lib.func('void jsnemCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Inout_ void **ppcError, _Inout_ uint64_t *puConnHandle)'),
  closeConnection: lib.func('void jsnemCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)'),
  createRows: lib.func('void jsnemCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)'),
  asyncCreateRows: lib.func('void jsnemAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const void *pcBindValues, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)'),
  pollRows: lib.func('void jsnemPollRows(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError, _Inout_ uint64_t *puRowsHandle)'),
  resultMetaData: lib.func('void jsnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ uint64_t *puActivityCount, _Inout_ int32_t *pnColumnMetaDataByteCount, _Inout_ void **ppcColumnMetaData)'),
  fetchRow: lib.func('void jsnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, _Inout_ int64_t *pnColumnValuesByteCount, _Inout_ void **ppcColumnValues, int64_t nDesiredRowCount)'),
  nextResult: lib.func('void jsnemNextResult(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError, uint8_t *pcAvail)'),
  closeRows: lib.func('void jsnemCloseRows(uint64_t uLog, uint64_t uRowsHandle, _Inout_ void **ppcError)'),
  freePointer: lib.func('void jsnemFreePointer(uint64_t uLog, void *p)'),
};

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
}

// C memory handed out by the library: copied into JS, then given back.
function takeText(p) {
  if (!p) return null;
  const text = koffi.decode.string(p);
  js.freePointer(0, p);
  return text;
}
function takeBytes(p, n) {
  if (!p) return null;
  const bytes = Buffer.from(new Uint8Array(koffi.view(p, Number(n))));
  js.freePointer(0, p);
  return bytes;
}

// Big-endian bind buffer: tag, payload; Z ends each row and the buffer.
function bindBuffer(rows) {
  const parts = [];
  const tag = (c) => parts.push(Buffer.from(c, 'latin1'));
  const lengthOf = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
  for (const row of rows) {
    for (const [t, v] of row) {
      tag(t);
      if (t === 'I') { const b = Buffer.alloc(4); b.writeInt32BE(v); parts.push(b); }
      else if (t === 'L') { const b = Buffer.alloc(8); b.writeBigInt64BE(v); parts.push(b); }
      else if (t === 'D') { const b = Buffer.alloc(8); b.writeDoubleBE(v); parts.push(b); }
      else if (t === 'B') { parts.push(lengthOf(v.length), v); }
      else if (t !== 'N') { const b = Buffer.from(v, 'utf8'); parts.push(lengthOf(b.length), b); }
    }
    tag('Z');
  }
  tag('Z');
  return Buffer.concat(parts);
}

function createRows(f, conn, text, binds) {
  const err = [null];
  const handle = [0];
  f(0, conn, text, binds.length, binds, err, handle);
  return { error: takeText(err[0]), handle: Number(handle[0]) };
}
function metaData(rows) {
  const err = [null]; const activity = [0]; const count = [0]; const meta = [null];
  js.resultMetaData(0, rows, err, activity, count, meta);
  return { error: takeText(err[0]), activity: Number(activity[0]), meta: takeBytes(meta[0], count[0]) };
}
function fetch(rows, desired) {
  const err = [null]; const count = [-1]; const buf = [null];
  js.fetchRow(0, rows, err, count, buf, desired);
  return { error: takeText(err[0]), count: Number(count[0]), batch: takeBytes(buf[0], count[0]) };
}
function nextResult(rows) {
  const err = [null];
  const avail = Buffer.from('?');
  js.nextResult(0, rows, err, avail);
  return { error: takeText(err[0]), avail: avail.toString('latin1') };
}
function closeRows(rows) {
  const err = [null];
  js.closeRows(0, rows, err);
  return takeText(err[0]);
}
function closeConnection(conn) {
  const err = [null];
  js.closeConnection(0, conn, err);
  return takeText(err[0]);
}
function poll(conn) {
  const err = [null]; const handle = [0];
  js.pollRows(0, conn, err, handle);
  return { error: takeText(err[0]), handle: Number(handle[0]) };
}

const hex = (b) => (b ? b.toString('hex') : 'null');
const batchOf = (...keys) => keys.map((k) => expected[k]).join('') + '5a';
function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}
// A line from host_query.py on standard input, read synchronously.
function readAnswer() {
  const buf = Buffer.alloc(1);
  let line = '';
  while (fs.readSync(0, buf, 0, 1, null) === 1 && buf[0] !== 10) line += buf.toString('latin1');
  return line;
}

function syncQuery(conn) {
  const binds = bindBuffer([[
    ['I', 42], ['L', -5000000000n], ['D', 2.5], ['S', 'Zürich'], ['N'], ['M', '12.34'],
    ['B', Buffer.from([0x00, 0xff, 0x10])], ['U', '2024-02-29'],
  ]]);
  const r = createRows(js.createRows, conn,
    'SELECT * FROM t WHERE a=? AND b=? AND c=? AND d=? AND e=? AND f=? AND g=? AND h=?; SELECT 2 AS n',
    binds);
  check(r.error === null && r.handle > 0, `jsnemCreateRows: ${r.error}`);
  const rows = r.handle;

  let m = metaData(rows);
  check(m.error === null, `metadata: ${m.error}`);
  check(m.activity === Number(expected.activity1), `activity count ${m.activity}`);
  check(hex(m.meta) === expected.meta1, `metadata record ${hex(m.meta)}`);

  let f = fetch(rows, 1);
  check(f.error === null && hex(f.batch) === batchOf('row1_be'), `batch of 1: ${f.error} ${hex(f.batch)}`);
  check(f.count === f.batch?.length, `batch byte count ${f.count}`);
  f = fetch(rows, -1);
  check(f.error === null && hex(f.batch) === batchOf('row2_be'), `batch of the rest: ${f.error} ${hex(f.batch)}`);
  f = fetch(rows, 10);
  check(f.error === null && f.batch === null && f.count === 0, `batch past the end: ${f.error} ${f.count}`);

  let n = nextResult(rows);
  check(n.error === null && n.avail === 'Y', `next result: ${n.error} ${n.avail}`);
  m = metaData(rows);
  check(m.error === null && hex(m.meta) === expected.meta2, `second metadata: ${m.error} ${hex(m.meta)}`);
  check(m.activity === Number(expected.activity2), `second activity count ${m.activity}`);
  f = fetch(rows, -1);
  check(f.error === null && hex(f.batch) === batchOf('row3_be'), `second result's rows: ${f.error} ${hex(f.batch)}`);
  n = nextResult(rows);
  check(n.error === null && n.avail === 'N', `no third result: ${n.error} ${n.avail}`);
  n = nextResult(rows);
  check(n.error === null && n.avail === 'N', `still no third result: ${n.error} ${n.avail}`);
  return rows;
}

function asyncQuery(conn, earlierRows) {
  const refusal = (code, text) =>
    `[Version ${expected.version}] [Kelvorin Node.js Driver] [Error ${code}] A SQL request is still executing. ${text}`;
  const submitLater = refusal(751, 'Please submit the new request later.');
  const binds = bindBuffer([[['I', 7]]]);
  const text = 'SELECT label FROM t WHERE n = ?';
  const started = createRows(js.asyncCreateRows, conn, text, binds);
  check(started.error === null && started.handle === 0, `jsnemAsyncCreateRows: ${started.error} ${started.handle}`);
  if (started.error !== null) return;

  console.log('@wait async'); // the server now holds the request back
  check(readAnswer() === 'ok', 'no answer from the harness');
  check(createRows(js.asyncCreateRows, conn, text, binds).error === submitLater, 'second asynchronous request not refused');
  check(createRows(js.createRows, conn, text, binds).error === submitLater, 'jsnemCreateRows not refused');
  check(metaData(earlierRows).error === submitLater, 'jsnemResultMetaData not refused');
  check(fetch(earlierRows, -1).error === submitLater, 'jsnemFetchRow not refused');
  const n = nextResult(earlierRows);
  check(n.error === submitLater && n.avail === '?', `jsnemNextResult not refused: ${n.error}`);
  check(closeRows(earlierRows) === refusal(753, 'Please close rows later.'), 'jsnemCloseRows not refused');
  check(closeConnection(conn) === refusal(752, 'Please close the connection later.'), 'jsnemCloseConnection not refused');
  let p = poll(conn);
  check(p.error === null && p.handle === 0, `poll while executing: ${p.error} ${p.handle}`);

  console.log('@release');
  const deadline = Date.now() + 30000;
  do {
    sleep(20);
    p = poll(conn);
  } while (p.handle === 0 && p.error === null && Date.now() < deadline);
  check(p.error === null && p.handle > 0, `poll after the answer: ${p.error} ${p.handle}`);
  const again = poll(conn);
  check(again.error === null && again.handle === 0, `second poll: ${again.error} ${again.handle}`);

  const m = metaData(p.handle);
  check(m.error === null && hex(m.meta) === expected.meta_async, `asynchronous result's metadata: ${m.error} ${hex(m.meta)}`);
  const f = fetch(p.handle, -1);
  check(f.error === null && hex(f.batch) === batchOf('row_async_be'), `asynchronous result's rows: ${f.error} ${hex(f.batch)}`);
  check(closeRows(p.handle) === null, 'close the asynchronous result');
  check(closeRows(earlierRows) === null, 'close the earlier result once the outcome was collected');
  check(closeRows(earlierRows) === `${earlierRows} is not a valid rows handle`, 'close twice');
}

const err = [null];
const log = [99];
js.parseParams(expected.connect, err, log);
check(takeText(err[0]) === null && Number(log[0]) === 0, 'jsnemParseParams');
const handle = [0];
js.createConnection(0, expected.version, expected.connect, err, handle);
const connectError = takeText(err[0]);
check(connectError === null, `jsnemCreateConnection: ${connectError}`);
if (connectError === null) {
  const conn = Number(handle[0]);
  const rows = syncQuery(conn);
  asyncQuery(conn, rows);
  check(closeConnection(conn) === null, 'jsnemCloseConnection');
}
if (failures.length) {
  for (const f of failures) console.log(f);
  process.exit(1);
}
console.log('ok');
