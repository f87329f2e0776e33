// Appends an init segment and a media segment to a Media Source Extensions
// source buffer in headless Chromium, as DASH players do, and prints the
// ranges the browser buffered: "buffered START END" (seconds to the
// microsecond), one line each, then "done" or "error ...".
// Usage: node mse_buffered.js INIT MEDIA MIME
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [init, media, mime] = process.argv.slice(2);
const origin = 'http://mse.test';
const page = `<!doctype html><video id="v" muted></video><script>
window.result = null;
(async () => {
  const mime = ${JSON.stringify(mime)};
  if (!MediaSource.isTypeSupported(mime)) throw new Error('not supported: ' + mime);
  const source = new MediaSource();
  document.getElementById('v').src = URL.createObjectURL(source);
  await new Promise(r => source.addEventListener('sourceopen', r, { once: true }));
  const buffer = source.addSourceBuffer(mime);
  for (const name of ['/init', '/media']) {
    const bytes = await (await fetch(name)).arrayBuffer();
    await new Promise((resolve, reject) => {
      buffer.addEventListener('updateend', resolve, { once: true });
      buffer.addEventListener('error', () => reject(new Error('append ' + name)), { once: true });
      buffer.appendBuffer(bytes);
    });
  }
  const out = [];
  for (let i = 0; i < buffer.buffered.length; ++i) {
    out.push('buffered ' + buffer.buffered.start(i).toFixed(6) + ' ' + buffer.buffered.end(i).toFixed(6));
  }
  window.result = out.concat(['done']);
})().catch(e => { window.result = ['error ' + (e.message || e)]; });
</script>`;

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mse-prof-'));
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    await browser.route(origin + '/**', route => {
      const name = new URL(route.request().url()).pathname;
      if (name === '/index.html') return route.fulfill({ contentType: 'text/html', body: page });
      if (name === '/init') return route.fulfill({ contentType: 'application/octet-stream', path: init });
      if (name === '/media') return route.fulfill({ contentType: 'application/octet-stream', path: media });
      return route.fulfill({ status: 404, body: '' });
    });
    const tab = await browser.newPage();
    await tab.goto(origin + '/index.html');
    await tab.waitForFunction(() => window.result !== null, null, { timeout: 90000 });
    for (const line of await tab.evaluate(() => window.result)) console.log(line);
  } catch (e) {
    console.log('error ' + e.message);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})();
