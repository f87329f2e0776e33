// Prints the box tree that mp4box.js reads from a file: one "path size" line
// per box in file order, then "path.key=value" for a few main fields, so that
// a test can compare them with another reader's tree.
// Usage: node box_tree.js FILE...
'use strict';
const fs = require('fs');
const MP4Box = require('mp4box');

const fields = {
  mvhd: ['timescale', 'duration', 'next_track_id'],
  tkhd: ['track_id', 'duration', 'width', 'height'],
  mdhd: ['timescale', 'duration', 'language'],
  hdlr: ['handler', 'name'],
  stsz: ['sample_size', 'sample_count'],
  stts: ['sample_counts', 'sample_deltas'],
  stco: ['chunk_offsets'],
  trex: ['track_id', 'default_sample_duration', 'default_sample_flags'],
  mfhd: ['sequence_number'],
  tfhd: ['track_id'],
  tfdt: ['baseMediaDecodeTime'],
  trun: ['sample_count', 'data_offset'],
  tenc: ['default_Per_Sample_IV_Size', 'default_KID'],
  frma: ['data_format'],
  schm: ['scheme_type', 'scheme_version'],
  avc1: ['width', 'height', 'data_reference_index'],
  encv: ['width', 'height', 'data_reference_index'],
  avcC: ['AVCProfileIndication', 'AVCLevelIndication', 'lengthSizeMinusOne'],
  saiz: ['default_sample_info_size'],
  saio: ['offset'],
};

function value(v) {
  if (v && (ArrayBuffer.isView(v) || Array.isArray(v))) {
    if (v.length > 64) return null;
    const arr = Array.from(v);
    if (arr.every(x => typeof x === 'number' && x >= 0 && x < 256) && v instanceof Uint8Array) {
      return arr.map(x => x.toString(16).padStart(2, '0')).join('');
    }
    return '[' + arr.join(',') + ']';
  }
  return v === undefined ? null : String(v);
}

function walk(boxes, prefix, out) {
  for (const box of boxes || []) {
    if (!box || !box.type) continue;
    const path = prefix + '/' + box.type;
    out.push(path + ' ' + box.size);
    for (const key of fields[box.type] || []) {
      const s = value(box[key]);
      if (s !== null) out.push(path + '.' + key + '=' + s);
    }
    walk(box.boxes, path, out);
    if (box.type === 'stsd' || box.type === 'dref') walk(box.entries, path, out);
  }
}

// One node start for all the files: each file's lines follow a "== FILE" line.
for (const name of process.argv.slice(2)) {
  const file = fs.readFileSync(name);
  const ab = file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength);
  ab.fileStart = 0;
  const mp4 = MP4Box.createFile();
  mp4.appendBuffer(ab);
  mp4.flush();
  const out = ['== ' + name];
  walk(mp4.boxes, '', out);
  console.log(out.join('\n'));
}
