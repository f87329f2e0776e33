// Prints every box that mp4box.js (or codem-isoboxer) finds in the files named
// on the command line, one "path.field=value" line per plain field, so that a
// test can compare the values with what it wrote.
// Usage: node dump_boxes.js mp4box|isoboxer|mp4box,isoboxer FILE...
'use strict';
const fs = require('fs');
const which = process.argv[2];
const files = process.argv.slice(3);

function scalar(v) {
  if (typeof v === 'number' || typeof v === 'string' || typeof v === 'bigint' || typeof v === 'boolean') return String(v);
  if (v && (ArrayBuffer.isView(v) || Array.isArray(v)) && v.length <= 64 &&
      Array.prototype.every.call(v, x => typeof x === 'number' || typeof x === 'string')) {
    return '[' + Array.prototype.join.call(v, ',') + ']';
  }
  return null;
}

const skip = new Set(['boxes', 'entries', 'data', 'hdr_size', 'start', 'fileStart', 'uuid', 'sampleEntries']);
function walk(boxes, prefix) {
  const seen = {};
  for (const box of boxes || []) {
    if (!box || !box.type) continue;
    let name = box.type;
    seen[name] = (seen[name] || 0) + 1;
    if (seen[name] > 1) name += '#' + seen[name];
    const path = prefix ? prefix + '/' + name : name;
    for (const key of Object.keys(box)) {
      if (skip.has(key) || key.startsWith('_')) continue;
      const s = scalar(box[key]);
      if (s !== null) console.log(path + '.' + key + '=' + s);
    }
    for (const key of ['samples', 'references', 'entries', 'subsamples', 'kid', 'KID', 'nalu_arrays', 'SPS', 'PPS']) {
      const list = box[key];
      if (!Array.isArray(list) || list.length === 0 || list.length > 64) continue;
      list.forEach((item, i) => {
        if (item && typeof item === 'object' && !item.type) {
          for (const k of Object.keys(item)) {
            const s = scalar(item[k]);
            if (s !== null) console.log(path + '.' + key + '[' + i + '].' + k + '=' + s);
          }
        }
      });
    }
    if (box.ESDescriptor) dumpDescriptor(box.ESDescriptor, path + '.es');
    walk(box.boxes, path);
    if (box.type === 'stsd' || box.type === 'dref') walk(box.entries, path);
  }
}

function dumpDescriptor(d, path) {
  for (const key of Object.keys(d)) {
    if (key === 'descs' || key === 'data') continue;
    const s = scalar(d[key]);
    if (s !== null) console.log(path + '.' + key + '=' + s);
  }
  if (d.data && d.data.length <= 64) console.log(path + '.data=[' + Array.prototype.join.call(d.data, ',') + ']');
  (d.descs || []).forEach((c, i) => dumpDescriptor(c, path + '.d' + c.tag));
}

// Each reader named (comma-separated) reads the files in turn, in one node
// start; its lines follow a "== READER" line.
const total = Buffer.concat(files.map(f => fs.readFileSync(f)));
for (const reader of which.split(',')) {
  console.log('== ' + reader);
  const ab = total.buffer.slice(total.byteOffset, total.byteOffset + total.length);
  if (reader === 'mp4box') {
    const MP4Box = require('mp4box');
    const file = MP4Box.createFile();
    file.onError = e => console.log('error=' + e);
    ab.fileStart = 0;
    file.appendBuffer(ab);
    file.flush();
    walk(file.boxes, '');
  } else {
    const ISOBoxer = require('codem-isoboxer');
    const parsed = ISOBoxer.parseBuffer(ab);
    walk(parsed.boxes, '');
  }
}
