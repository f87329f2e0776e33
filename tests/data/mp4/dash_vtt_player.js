// Plays WebVTT segments with shaka-player in headless Chromium and prints the
// cues the player puts on the video element's text track, one line each:
// "cue START END SETTINGS TEXT" (seconds to the millisecond), then "done" or
// "error ...". The files of DIR are served from a made-up origin; DIR holds
// manifest.mpd and the segments it names.
// Usage: node dash_vtt_player.js DIR
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const dir = process.argv[2];
const shaka = require.resolve('shaka-player/dist/shaka-player.compiled.js');
const origin = 'http://vtt.test';
const page = `<!doctype html><video id="v" muted></video><script src="/shaka.js"></script><script>
window.errors = [];
window.cues = null;
(async () => {
  shaka.polyfill.installAll();
  const video = document.getElementById('v');
  video.addEventListener('error', () => errors.push('video ' + (video.error && video.error.message)));
  const player = new shaka.Player();
  await player.attach(video);
  player.addEventListener('error', e => errors.push('shaka ' + e.detail.code));
  await player.load('/manifest.mpd');
  const tracks = player.getTextTracks();
  if (!tracks.length) throw new Error('no text track');
  player.selectTextTrack(tracks[0]);
  // Older players show text only once asked to.
  if (player.setTextTrackVisibility) await player.setTextTrackVisibility(true);
  await video.play();
})().catch(e => errors.push('load ' + (e.code || e.message || e)));
</script>`;

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vtt-prof-'));
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--autoplay-policy=no-user-gesture-required'],
    });
    await browser.route(origin + '/**', route => {
      const name = new URL(route.request().url()).pathname.slice(1);
      if (name === 'index.html') return route.fulfill({ contentType: 'text/html', body: page });
      if (name === 'shaka.js') return route.fulfill({ contentType: 'text/javascript', path: shaka });
      const file = path.join(dir, path.basename(name));
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ contentType: 'application/octet-stream', path: file });
    });
    const tab = await browser.newPage();
    await tab.goto(origin + '/index.html');
    const shown = () => tab.evaluate(() => {
      const out = [];
      for (const t of document.getElementById('v').textTracks) for (const c of t.cues || []) {
        out.push([c.startTime.toFixed(3), c.endTime.toFixed(3),
          'line=' + c.line + ',align=' + c.align, JSON.stringify(c.text)].join(' '));
      }
      return { errors: window.errors, cues: out.sort() };
    });
    // Cues arrive once the player has fetched the text segment; the cues of
    // one segment are added together.
    const deadline = Date.now() + 90000;
    let result = await shown();
    while (Date.now() < deadline && !result.errors.length && !result.cues.length) {
      await new Promise(r => setTimeout(r, 100));
      result = await shown();
    }
    for (const c of result.cues) console.log('cue ' + c);
    console.log(result.errors.length ? 'error ' + result.errors.join('; ') : 'done');
  } catch (e) {
    console.log('error ' + e.message);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})();
