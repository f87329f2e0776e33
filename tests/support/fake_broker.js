#!/usr/bin/env node
// Local stand-in for an ingest broker (HTTP and WebSocket), for tests and the demo. It checks
// what the engine sends with node's own crypto, independent of the engine:
// slice PUTs signed with QzAuth (HMAC-SHA1 under the broker key), optionally
// AES-128-CBC encrypted, and the encrypted status calls.
//
//   node fake_broker.js [--port N] [--out DIR] [--id HEX] [--slicing-key HEX]
//                       [--iv HEX] [--encrypt TEXT]
//
// Prints "PORT <n>" once it listens (port 0, the default, picks a free one)
// and serves until SIGTERM. The broker key is the byte-wise XOR of the
// hexadecimal id and slicing key; the control calls use its first 16 bytes
// and the IV --iv. With --encrypt, slice bodies are decrypted with the first
// 16 characters of that text as key and an IV of zeros ending in the slice
// number's low 16 bits (big-endian). With --out, every accepted slice is
// written decrypted to DIR/<vusk id>/<slice number>.bin, and beside them
// DIR/<vusk id>/vusk.json holds what the engine told of the vusk's windows
// (status calls and "vusk_update" events): the latest "ranges" and
// "ad_starts", and "break_durations" as {slice before the break: length}.
//
// Broker paths:
//   PUT  <upload uri>/<slice>/<sha1 hex>/<seconds>   a slice; the upload uri
//        handed out is /dralox/upload/<vusk id>/-1
//   PUT  /dralox/bandwidth/<vusk id>/<sha1 hex>     a bandwidth test body
//   POST /dralox/<vusk id>/getstatus                 the encrypted status call
//        Default reply: every requested slice the broker holds is "done",
//        every other one "unknown"; "upload_uri"; "break_duration_acks" =
//        the request's "break_durations"; "job_done_ack" 1 when the request
//        has "job_done_errors"; "commands" and "schedule" null.
// WebSocket broker (RFC 6455 framing written here, node has no server):
//   GET  /dralox/ws/vusk/<vusk id>/<alt track>/<seconds>   upgrade, signed with
//        QzAuth = HMAC-SHA1 of the path under the broker key (refused 403
//        otherwise). Events both ways are one text frame each: the JSON
//        {"event", "data"} encrypted with the control key and IV. It answers
//        "query" "upload_uri" with "upload_uri", "commands"/"schedule" with
//        the configured value (once), "vusk_update" with "vusk_update_ack"
//        (version = the document's vusk_version - 1, break_acks = its
//        break_durations), "vusk_complete" with "vusk_complete_ack". An
//        accepted slice PUT is reported with "slice_done" on the vusk's open
//        connections, and every query repeats "slice_done" for the slices
//        not yet acknowledged with "slice_done_ack".
// Control paths (plain JSON):
//   POST /_fake/script   {"kind": "status"|"upload", "replies": [r, ...]}:
//        queued replies, used before the default. r is {"http": 429} (that
//        status, no body), {"reply": {...}} (the whole reply object) or
//        {"merge": {...}} (members laid over the default reply); for status
//        replies "raw": "text" sends that text encrypted as it is.
//   POST /_fake/config   {"encrypt": text, "slicing_key": hex, "id": hex}
//   POST /_fake/ws       {"commands": v, "schedule": v, "upload_uri": text,
//        "withhold_complete": n (that many "vusk_complete" go unanswered),
//        "ack_updates": bool, "report_done": bool (slice_done events)}
//   POST /_fake/faults   {"stall_puts_ms": n, "stall_puts": count}: the next
//        count slice PUTs (-1: every one) are read whole and then answered
//        only after n ms, as a broker that stops answering; a PUT whose
//        client gave up by then is recorded with "abandoned" and its slice
//        is not stored. {"stall_puts": 0} ends the fault. {"release_stalled":
//        true} answers every PUT stalled so far at once (a test that waits
//        for a condition rather than for a time).
//   POST /_fake/ws_send  to every open connection: {"event": e, "data": d},
//        {"raw_text": t} (encrypted as it is), {"garbage": n} (n bytes that
//        do not decrypt) or {"oversize": n} (an event padded to n bytes)
//   GET  /_fake/records  {"uploads": [...], "status": [...], "ws_connects",
//        "ws_events" (decrypted, received), "ws_bad", "stalled" (the slice
//        numbers of the PUTs held by the fault now)}, oldest first;
//        ?only=<name> returns that one list, as {"<name>": [...]}
//   POST /_fake/clear    forgets the records
//   POST /_fake/reset    {"id", "slicing_key", "iv", "encrypt", "out"}: back to
//        the state of a fresh start with those options (the others as given on
//        the command line); every WebSocket connection is dropped
// The broker ends by itself once the process that started it is gone.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

const config = {
  port: parseInt(option('--port', '0'), 10),
  out: option('--out', ''),
  id: option('--id', '0f1e2d3c4b5a69788796a5b4c3d2e1f0'),
  slicingKey: option('--slicing-key', '3a91c7e05b2d84f6a1c3e9d7052b8f4e'),
  iv: option('--iv', '7175617a6c6f627230306b6976763031'),
  encrypt: option('--encrypt', ''),
};

const startConfig = Object.assign({}, config);

function freshState() {
  return {
    scripts: { status: [], upload: [] }, uploads: [], status: [], held: new Map(),
    wsConnects: [], wsEvents: [], wsBad: [], sockets: new Set(), acked: new Map(),
    ws: { withholdComplete: 0, ackUpdates: true, reportDone: true },
    faults: { stallPuts: 0, stallPutsMs: 0 }, stalled: new Map(), vuskDocs: new Map(),
  };
}
let state = freshState();

function brokerKey() {
  const a = Buffer.from(config.id, 'hex');
  const b = Buffer.from(config.slicingKey, 'hex');
  if (a.length !== b.length || a.length === 0) throw new Error('id and slicing key differ in length');
  const out = Buffer.alloc(a.length);
  for (let i = 0; i < a.length; i++) out[i] = a[i] ^ b[i];
  return out;
}

function decrypt(key, iv, data) {
  const d = crypto.createDecipheriv('aes-128-cbc', key, iv);
  return Buffer.concat([d.update(data), d.final()]);
}

function encrypt(key, iv, data) {
  const c = crypto.createCipheriv('aes-128-cbc', key, iv);
  return Buffer.concat([c.update(data), c.final()]);
}

function sliceIv(slice) {
  const iv = Buffer.alloc(16);
  iv[14] = (slice >> 8) & 0xff;
  iv[15] = slice & 0xff;
  return iv;
}

function send(res, status, body, type) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': type || 'application/json', 'Content-Length': data.length });
  res.end(data);
}

function held(vusk) {
  if (!state.held.has(vusk)) state.held.set(vusk, new Set());
  return state.held.get(vusk);
}

// The folder of a vusk's slices under --out (made when missing).
function vuskDir(vusk) {
  const dir = path.join(config.out, vusk.replace(/[^A-Za-z0-9_-]/g, '_') || 'unknown');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Keeps what an update of the vusk's bookkeeping says of its windows in
// vusk.json beside its slices (with --out).
function keepVuskDoc(vusk, update) {
  if (!config.out || !update || typeof update !== 'object') return;
  const doc = state.vuskDocs.get(vusk) || { ranges: '', ad_starts: {}, break_durations: {} };
  if (typeof update.ranges === 'string') doc.ranges = update.ranges;
  if (update.ad_starts && typeof update.ad_starts === 'object') doc.ad_starts = update.ad_starts;
  for (const pair of Array.isArray(update.break_durations) ? update.break_durations : []) {
    if (Array.isArray(pair) && pair.length === 2) doc.break_durations[pair[0]] = pair[1];
  }
  state.vuskDocs.set(vusk, doc);
  fs.writeFileSync(path.join(vuskDir(vusk), 'vusk.json'), JSON.stringify(doc));
}

function handleUpload(req, res, url, body) {
  const parts = url.split('/');
  const secs = parts.pop();
  const digest = parts.pop();
  const slice = parseInt(parts.pop(), 10);
  const uploadUri = parts.join('/');
  const m = /^\/dralox\/upload\/([^/]+)\//.exec(uploadUri + '/');
  const vusk = m ? m[1] : '';
  const record = {
    path: url, upload_uri: uploadUri, vusk: vusk, slice: slice, seconds: parseInt(secs, 10), size: body.length,
    content_type: req.headers['content-type'] || null, slice_start: req.headers['slice-start'] || null,
    timing_info: req.headers['timing-info'] || null, qzauth: req.headers['qzauth'] || null,
  };
  const expected = crypto.createHmac('sha1', brokerKey()).update(url).digest('hex');
  record.auth_ok = record.qzauth !== null && record.qzauth === expected;
  record.sha1_ok = crypto.createHash('sha1').update(body).digest('hex') === digest;
  let plain = body;
  record.decrypt_ok = null;
  if (config.encrypt) {
    try {
      plain = decrypt(Buffer.from(config.encrypt.slice(0, 16), 'latin1'), sliceIv(slice), body);
      record.decrypt_ok = true;
    } catch (e) {
      record.decrypt_ok = false;
    }
  }
  record.plain_size = plain.length;
  record.plain_sha1 = crypto.createHash('sha1').update(plain).digest('hex');
  const scripted = state.scripts.upload.shift();
  let accepted = record.auth_ok && record.sha1_ok && record.decrypt_ok !== false;
  if (scripted && scripted.http) {
    record.status = scripted.http;
    state.uploads.push(record);
    return send(res, scripted.http, '');
  }
  let reply = { error: 0, goaway: 0, msg: '' };
  if (!accepted) reply = { error: 1, msg: record.auth_ok ? (record.sha1_ok ? 'bad body' : 'bad digest') : 'bad auth' };
  if (scripted && scripted.reply) reply = scripted.reply;
  if (scripted && scripted.merge) Object.assign(reply, scripted.merge);
  accepted = accepted && !reply.error;
  record.accepted = accepted;
  record.status = record.auth_ok ? 200 : 403;
  state.uploads.push(record);
  if (accepted) {
    held(vusk).add(slice);
    if (state.ws.reportDone) wsEachOf(vusk, (c) => wsSendEvent(c, 'slice_done', [slice]));
    if (config.out) fs.writeFileSync(path.join(vuskDir(vusk), slice + '.bin'), plain);
  }
  send(res, record.status, reply);
}

function handleBandwidth(req, res, url, match, body) {
  const expected = crypto.createHmac('sha1', brokerKey()).update(url).digest('hex');
  const record = {
    kind: 'bandwidth', path: url, vusk: match[1], size: body.length,
    auth_ok: req.headers['qzauth'] === expected,
    sha1_ok: crypto.createHash('sha1').update(body).digest('hex') === match[2],
  };
  const scripted = state.scripts.upload.shift();
  record.status = scripted && scripted.http ? scripted.http : (record.auth_ok && record.sha1_ok ? 200 : 403);
  state.uploads.push(record);
  send(res, record.status, { error: record.status === 200 ? 0 : 1 });
}

function handleStatus(res, vusk, body) {
  const started = Date.now();
  const key = brokerKey().subarray(0, 16);
  const iv = Buffer.from(config.iv, 'hex');
  const record = { vusk: vusk, size: body.length, received_ms: started };
  let request = null;
  try {
    record.text = decrypt(key, iv, body).toString('utf8');
    request = JSON.parse(record.text);
    record.request = request;
    record.ok = true;
  } catch (e) {
    record.ok = false;
  }
  const scripted = state.scripts.status.shift();
  state.status.push(record);
  if (record.ok) keepVuskDoc(vusk, request);
  if (scripted && scripted.http) return send(res, scripted.http, '');
  if (!record.ok) return send(res, 400, '');
  const reply = {
    error: 0, call_dur: 0, call_end: started, timestamp: Math.floor(started / 1000),
    upload_uri: '/dralox/upload/' + vusk + '/-1', commands: null, schedule: null, slices: [],
    break_duration_acks: Array.isArray(request.break_durations) ? request.break_durations : [],
  };
  for (const n of Array.isArray(request.slices) ? request.slices : []) {
    reply.slices.push({ slice_num: n, state: held(vusk).has(n) ? 'done' : 'unknown', since_progress: 0 });
  }
  if ('job_done_errors' in request) reply.job_done_ack = 1;
  let text = JSON.stringify(reply);
  if (scripted && scripted.reply) text = JSON.stringify(scripted.reply);
  if (scripted && scripted.merge) text = JSON.stringify(Object.assign(reply, scripted.merge));
  if (scripted && typeof scripted.raw === 'string') text = scripted.raw;
  record.reply = text;
  send(res, 200, encrypt(key, iv, Buffer.from(text, 'utf8')), 'application/octet-stream');
}

function handleControl(req, res, url, body) {
  if (url === '/_fake/records') {
    const all = {
      uploads: state.uploads, status: state.status, ws_connects: state.wsConnects, ws_events: state.wsEvents,
      ws_bad: state.wsBad, stalled: [...state.stalled.values()],
    };
    const only = new URLSearchParams(req.url.split('?')[1] || '').get('only');
    if (only === null) return send(res, 200, all);
    if (!(only in all)) return send(res, 400, { error: 'no such list' });
    return send(res, 200, { [only]: all[only] });
  }
  if (req.method !== 'POST') return send(res, 405, { error: 'POST only' });
  let request;
  try {
    request = body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch (e) {
    return send(res, 400, { error: 'not JSON' });
  }
  if (url === '/_fake/script') {
    const queue = state.scripts[request.kind];
    if (!queue || !Array.isArray(request.replies)) return send(res, 400, { error: 'kind and replies' });
    queue.push(...request.replies);
    return send(res, 200, { ok: true });
  }
  if (url === '/_fake/config') {
    if (typeof request.encrypt === 'string') config.encrypt = request.encrypt;
    if (typeof request.slicing_key === 'string') config.slicingKey = request.slicing_key;
    if (typeof request.id === 'string') config.id = request.id;
    return send(res, 200, { ok: true });
  }
  if (url === '/_fake/ws') {
    for (const k of ['commands', 'schedule', 'upload_uri']) if (k in request) state.ws[k] = request[k];
    if (typeof request.withhold_complete === 'number') state.ws.withholdComplete = request.withhold_complete;
    if (typeof request.ack_updates === 'boolean') state.ws.ackUpdates = request.ack_updates;
    if (typeof request.report_done === 'boolean') state.ws.reportDone = request.report_done;
    return send(res, 200, { ok: true });
  }
  if (url === '/_fake/faults') {
    if (typeof request.stall_puts === 'number') state.faults.stallPuts = request.stall_puts;
    if (typeof request.stall_puts_ms === 'number') state.faults.stallPutsMs = request.stall_puts_ms;
    let released = 0;
    if (request.release_stalled === true) {
      for (const answer of [...state.stalled.keys()]) {
        answer();
        released++;
      }
    }
    return send(res, 200, { ok: true, released: released });
  }
  if (url === '/_fake/ws_send') {
    let sent = 0;
    for (const c of state.sockets) {
      if (typeof request.event === 'string') {
        wsSendEvent(c, request.event, request.data);
      } else if (typeof request.raw_text === 'string') {
        wsSendFrame(c, 1, encrypt(controlKey(), controlIv(), Buffer.from(request.raw_text, 'utf8')));
      } else if (typeof request.garbage === 'number') {
        wsSendFrame(c, 1, undecryptable(request.garbage));
      } else if (typeof request.oversize === 'number') {
        const text = JSON.stringify({ event: 'commands', data: 'x' }) + ' '.repeat(request.oversize);
        wsSendFrame(c, 1, encrypt(controlKey(), controlIv(), Buffer.from(text, 'utf8')));
      }
      sent++;
    }
    return send(res, 200, { ok: true, sent: sent });
  }
  if (url === '/_fake/reset') {
    for (const c of state.sockets) {
      c.closed = true;
      c.socket.destroy();
    }
    state = freshState();
    Object.assign(config, startConfig);
    const names = { id: 'id', slicing_key: 'slicingKey', iv: 'iv', encrypt: 'encrypt', out: 'out' };
    for (const k of Object.keys(names)) if (typeof request[k] === 'string') config[names[k]] = request[k];
    return send(res, 200, { ok: true });
  }
  if (url === '/_fake/clear') {
    state.uploads = [];
    state.status = [];
    return send(res, 200, { ok: true });
  }
  send(res, 404, { error: 'no such control path' });
}

// ---- WebSocket broker ----------------------------------------------------------

function controlKey() { return brokerKey().subarray(0, 16); }
function controlIv() { return Buffer.from(config.iv, 'hex'); }

// n random bytes that do not decrypt under the control key. Random blocks end
// in valid padding about once in 250 draws (and then fail only as JSON), so
// a draw that decrypts is drawn again.
function undecryptable(n) {
  for (;;) {
    const bytes = crypto.randomBytes(n);
    try {
      decrypt(controlKey(), controlIv(), bytes);
    } catch (e) {
      return bytes;
    }
  }
}

function wsSendFrame(conn, opcode, payload) {
  if (conn.closed) return;
  let head;
  if (payload.length <= 125) {
    head = Buffer.from([0x80 | opcode, payload.length]);
  } else if (payload.length <= 65535) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  conn.socket.write(Buffer.concat([head, payload]));
}

function wsSendEvent(conn, event, data) {
  const text = JSON.stringify({ event: event, data: data === undefined ? null : data });
  wsSendFrame(conn, 1, encrypt(controlKey(), controlIv(), Buffer.from(text, 'utf8')));
}

function wsEachOf(vusk, fn) {
  for (const c of state.sockets) if (c.vusk === vusk) fn(c);
}

function acked(vusk) {
  if (!state.acked.has(vusk)) state.acked.set(vusk, new Set());
  return state.acked.get(vusk);
}

function wsHandleEvent(conn, payload) {
  let message;
  try {
    message = JSON.parse(decrypt(controlKey(), controlIv(), payload).toString('utf8'));
  } catch (e) {
    state.wsBad.push({ vusk: conn.vusk, size: payload.length });
    return;
  }
  const event = message.event;
  const data = message.data;
  state.wsEvents.push({ vusk: conn.vusk, event: event, data: data, t: Date.now() });
  if (event === 'query') {
    if (data === 'upload_uri') {
      const uri = typeof state.ws.upload_uri === 'string' ? state.ws.upload_uri : '/dralox/upload/' + conn.vusk + '/-1';
      wsSendEvent(conn, 'upload_uri', uri);
    } else if ((data === 'commands' || data === 'schedule') && state.ws[data] !== undefined) {
      wsSendEvent(conn, data, state.ws[data]);
      delete state.ws[data];
    }
    if (state.ws.reportDone) {
      const waiting = [...held(conn.vusk)].filter((n) => !acked(conn.vusk).has(n));
      if (waiting.length) wsSendEvent(conn, 'slice_done', waiting);
    }
  } else if (event === 'slice_done_ack') {
    acked(conn.vusk).add(data);
  } else if (event === 'vusk_update' && data && typeof data === 'object') {
    keepVuskDoc(conn.vusk, data);
    if (state.ws.ackUpdates) {
      wsSendEvent(conn, 'vusk_update_ack', {
        version: data.vusk_version - 1,
        break_acks: Array.isArray(data.break_durations) ? data.break_durations : [],
      });
    }
  } else if (event === 'vusk_complete') {
    if (state.ws.withholdComplete > 0) {
      state.ws.withholdComplete--;
    } else {
      wsSendEvent(conn, 'vusk_complete_ack', 'ok');
    }
  }
}

// Takes every whole frame off the front of the connection's buffer.
function wsReadFrames(conn) {
  for (;;) {
    const b = conn.buffer;
    if (b.length < 2) return;
    const opcode = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let length = b[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (b.length < 4) return;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return;
      length = Number(b.readBigUInt64BE(2));
      offset = 10;
    }
    const maskAt = offset;
    if (masked) offset += 4;
    if (b.length < offset + length) return;
    const payload = Buffer.from(b.subarray(offset, offset + length));
    if (masked) for (let i = 0; i < length; i++) payload[i] ^= b[maskAt + (i % 4)];
    conn.buffer = b.subarray(offset + length);
    if (opcode === 1 || opcode === 2) {
      wsHandleEvent(conn, payload);
    } else if (opcode === 8) {
      wsSendFrame(conn, 8, payload);
      conn.closed = true;
      conn.socket.end();
      return;
    } else if (opcode === 9) {
      wsSendFrame(conn, 10, payload);
    }
  }
}

function handleUpgrade(req, socket) {
  const url = req.url.split('?')[0];
  const m = /^\/dralox\/ws\/vusk\/([^/]+)\/(-?[0-9]+)\/([0-9]+)$/.exec(url);
  const expected = crypto.createHmac('sha1', brokerKey()).update(url).digest('hex');
  const record = {
    path: url, vusk: m ? m[1] : null, alt: m ? parseInt(m[2], 10) : null, seconds: m ? parseInt(m[3], 10) : null,
    auth_ok: req.headers['qzauth'] === expected, t: Date.now(),
  };
  state.wsConnects.push(record);
  const key = req.headers['sec-websocket-key'];
  if (!m || !record.auth_ok || !key) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
  const conn = { socket: socket, vusk: record.vusk, buffer: Buffer.alloc(0), closed: false };
  state.sockets.add(conn);
  socket.setNoDelay(true);
  socket.on('data', (d) => {
    conn.buffer = Buffer.concat([conn.buffer, d]);
    try {
      wsReadFrames(conn);
    } catch (e) {
      socket.destroy();
    }
  });
  const gone = () => {
    conn.closed = true;
    state.sockets.delete(conn);
  };
  socket.on('close', gone);
  socket.on('error', gone);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = req.url.split('?')[0];
    try {
      if (url.startsWith('/_fake/')) return handleControl(req, res, url, body);
      const status = /^\/dralox\/([^/]+)\/getstatus$/.exec(url);
      if (req.method === 'POST' && status) return handleStatus(res, status[1], body);
      const bandwidth = /^\/dralox\/bandwidth\/([^/]+)\/([0-9a-f]{40})$/.exec(url);
      if (req.method === 'PUT' && bandwidth) return handleBandwidth(req, res, url, bandwidth, body);
      if (req.method === 'PUT' && url.split('/').length >= 5) {
        const f = state.faults;
        if (f.stallPuts === 0 || f.stallPutsMs <= 0) return handleUpload(req, res, url, body);
        if (f.stallPuts > 0) f.stallPuts--;
        const stalledIn = state;
        let gone = false;
        res.on('close', () => { gone = !res.writableEnded; });
        const answer = () => {
          clearTimeout(timer);
          stalledIn.stalled.delete(answer);
          if (stalledIn !== state) return;  // reset meanwhile
          if (gone || res.destroyed) {
            state.uploads.push({ path: url, slice: parseInt(url.split('/').slice(-3)[0], 10), abandoned: true });
            return;
          }
          try {
            handleUpload(req, res, url, body);
          } catch (e) {
            send(res, 500, { error: 1, msg: String(e && e.message) });
          }
        };
        const timer = setTimeout(answer, f.stallPutsMs);
        state.stalled.set(answer, parseInt(url.split('/').slice(-3)[0], 10));
        return;
      }
      send(res, 404, { error: 1, msg: 'no such path' });
    } catch (e) {
      send(res, 500, { error: 1, msg: String(e && e.message) });
    }
  });
});
server.on('upgrade', (req, socket) => handleUpgrade(req, socket));
server.keepAliveTimeout = 30000;
server.listen(config.port, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 1000).unref();
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
