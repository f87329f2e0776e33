// Prints what mp4box.js reads from one WebVTT track's init segment followed
// by its media segment: the track, its 'vttC' text, then one line per sample
// with its time, duration and the cue boxes it holds, so that a test can
// compare them with what it wrote.
// Usage: node dash_vtt_samples.js INIT MEDIA
'use strict';
const fs = require('fs');
const MP4Box = require('mp4box');

const bytes = Buffer.concat(process.argv.slice(2).map(f => fs.readFileSync(f)));
const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
ab.fileStart = 0;

const esc = s => JSON.stringify(s);
const text = b => Buffer.from(b.data || []).toString('utf8');

// One cue box: 'vtte', or 'vttc' with its children as mp4box.js read them.
function cue(box) {
  if (box.type !== 'vttc') return box.type;
  const parts = [];
  for (const child of box.boxes || []) {
    if (child.type === 'vsid') parts.push('vsid=' + Buffer.from(child.data).readUInt32BE(0));
    else if (child.type === 'payl') parts.push('payl=' + esc(child.text));
    else parts.push(child.type + '=' + esc(text(child)));
  }
  return 'vttc(' + parts.join(',') + ')';
}

const mp4 = MP4Box.createFile();
mp4.onError = e => console.log('error ' + e);
mp4.onReady = info => {
  for (const t of info.tracks) {
    console.log('track id=' + t.id + ' codec=' + t.codec + ' timescale=' + t.timescale + ' type=' + t.type);
    mp4.setExtractionOptions(t.id, null, { nbSamples: 100000 });
  }
  const entry = mp4.moov.traks[0].mdia.minf.stbl.stsd.entries[0];
  const config = (entry.boxes || []).find(b => b.type === 'vttC');
  console.log('vttC=' + esc(config ? config.text : ''));
  mp4.start();
};
const parser = new MP4Box.VTTin4Parser();
mp4.onSamples = (id, user, samples) => {
  for (const s of samples) {
    const boxes = [];
    const data = s.data;
    for (let at = 0; at + 8 <= data.length;) {
      const size = new DataView(data.buffer, data.byteOffset + at, 4).getUint32(0);
      const type = String.fromCharCode(...data.slice(at + 4, at + 8));
      boxes.push({ type, size });
      if (size < 8) break;
      at += size;
    }
    const cues = parser.parseSample(data);
    let next = 0;
    const shown = boxes.map(b => (b.type === 'vttc' ? cue(cues[next++]) : b.type));
    console.log('sample dts=' + s.dts + ' duration=' + s.duration + ' size=' + s.size + ' sync=' + s.is_sync +
                ' ' + shown.join('+'));
  }
};
mp4.appendBuffer(ab);
mp4.flush();
