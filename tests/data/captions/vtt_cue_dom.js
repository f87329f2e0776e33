// Parses WebVTT cue texts with headless Chromium's own cue text parser
// (VTTCue.getCueAsHTML) and prints each cue's resulting DOM as HTML, one line
// per cue text. The cue texts are read from the file FILE, one per line.
// Usage: CHROMIUM=/usr/bin/chromium node vtt_cue_dom.js FILE
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

(async () => {
  const texts = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(t => t.length > 0);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtt-cue-dom-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    const dom = await page.evaluate(list => list.map(t => {
      const div = document.createElement('div');
      div.appendChild(new VTTCue(0, 1, t).getCueAsHTML());
      return div.innerHTML;
    }), texts);
    for (const d of dom) console.log(d);
  } finally {
    await ctx.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch(e => { console.log('error ' + e.message); process.exit(1); });
