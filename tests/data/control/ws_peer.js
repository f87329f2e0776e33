// WebSocket peers for the control tests, on 127.0.0.1.
//   node ws_peer.js server MODE   prints "PORT n" and serves until SIGTERM:
//     echo       npm ws server: greets with "hello <url> <QzAuth>", echoes
//                messages, and answers "big" with a 2 MiB binary message
//     pings      the same, and answers each ping with "pinged <payload>"
//     http200    answers the upgrade with 200
//     badaccept  answers 101 with a wrong Sec-WebSocket-Accept
//     eager      answers 101 and a text frame "early" in one write
//   node ws_peer.js client URL MSG...  npm ws client: sends each MSG ("t:text",
//     "b:N" for N binary bytes), prints one line per message received
//     ("text <text>" or "binary <length> <hex of the first 10 bytes>"), waits
//     for as many replies as it sent (plus "--extra N"), closes and prints
//     "close <code> <reason>".
'use strict';
const path = require('path');
const net = require('net');
const http = require('http');
const crypto = require('crypto');
let ws;
try { ws = require('ws'); } catch (e) {
  try { ws = require(path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'ws')); } catch (e2) {
    process.stdout.write('NOWS\n'); process.exit(3);
  }
}

function accept(key) {
  return crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}

// Whether the client's (masked, short) frames in d include a close.
function hasClose(d) {
  for (let at = 0; at + 2 <= d.length;) {
    if ((d[at] & 0x0f) === 8) return true;
    const len = d[at + 1] & 0x7f;
    if (len > 125) return true;  // no control frame: not for this peer, close
    at += 2 + 4 + len;
  }
  return false;
}

function rawServer(reply) {
  const srv = net.createServer(sock => {
    let head = '';
    let answered = false;
    sock.on('error', () => {});
    sock.on('data', d => {
      // After the reply only the client's close ends the connection: its
      // pings may come before the test has looked at the state.
      if (answered) { if (hasClose(d)) sock.destroy(); return; }
      head += d.toString('latin1');
      if (head.indexOf('\r\n\r\n') < 0) return;
      answered = true;
      const m = /sec-websocket-key:\s*(\S+)/i.exec(head);
      sock.write(Buffer.from(reply(m ? m[1] : ''), 'latin1'));
    });
  });
  return srv;
}

const [mode, arg, ...rest] = process.argv.slice(2);
if (mode === 'server') {
  let srv;
  if (arg === 'echo' || arg === 'pings') {
    srv = http.createServer();
    const wss = new ws.WebSocketServer({ server: srv });
    wss.on('connection', (c, req) => {
      c.on('error', () => {});
      c.send('hello ' + req.url + ' ' + (req.headers['qzauth'] || ''));
      c.on('message', (d, bin) => {
        if (!bin && d.toString() === 'big') c.send(Buffer.alloc(2 << 20), { binary: true });
        else c.send(d, { binary: bin });
      });
      if (arg === 'pings') c.on('ping', d => c.send('pinged ' + d.toString()));
    });
  } else if (arg === 'http200') {
    srv = http.createServer((req, res) => { res.end('no'); });
  } else if (arg === 'badaccept') {
    srv = rawServer(() => 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: ' + accept('wrong') + '\r\n\r\n');
  } else {
    srv = rawServer(key => 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: ' + accept(key) + '\r\n\r\n\x81\x05early');
  }
  srv.listen(0, '127.0.0.1', () => process.stdout.write('PORT ' + srv.address().port + '\n'));
  process.on('SIGTERM', () => process.exit(0));
} else {
  let extra = 0;
  const msgs = [];
  for (let i = 0; i < rest.length; ++i) {
    if (rest[i] === '--extra') extra = Number(rest[++i]); else msgs.push(rest[i]);
  }
  // The test servers' certificates are self-signed.
  const c = new ws.WebSocket(arg, { rejectUnauthorized: false });
  let want = msgs.length + extra;
  const done = () => c.close(1000, 'bye');
  c.on('error', e => console.log('error ' + e.message));
  c.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(0); });
  c.on('open', () => {
    for (const m of msgs) {
      if (m.startsWith('b:')) c.send(Buffer.alloc(Number(m.slice(2)), 7), { binary: true });
      else c.send(m.slice(2));
    }
    if (want === 0) done();
  });
  c.on('message', (d, bin) => {
    if (bin) console.log('binary ' + d.length + ' ' + d.subarray(0, 10).toString('hex'));
    else console.log('text ' + d.toString());
    if (--want === 0) done();
  });
  c.on('close', (code, reason) => { console.log('close ' + code + ' ' + reason.toString()); process.exit(0); });
  setTimeout(() => { console.log('timeout'); process.exit(1); }, 5000);
}
