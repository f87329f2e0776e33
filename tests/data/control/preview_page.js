// Opens the thumbnail preview page in headless Chromium and watches it for a
// few seconds: prints "thumbs N width W outside M", where N counts the
// thumbnails the page loaded, W is the shown picture's width and M counts
// requests that left the page's own server; or "error ...".
// Usage: node preview_page.js URL_OF_THE_PAGE
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const url = process.argv[2];

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'preview-prof-'));
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const tab = await browser.newPage();
    const host = new URL(url).host;
    let thumbs = 0;
    let outside = 0;
    tab.on('request', r => { if (new URL(r.url()).host !== host) outside++; });
    tab.on('requestfinished', r => { if (r.url().includes('/preview/genthumb')) thumbs++; });
    await tab.goto(url);
    // The page swaps in the next thumbnail all the time, and a picture that
    // is still loading has no width: keep the width of each one as it loads.
    await tab.evaluate(() => {
      const img = document.getElementById('thumb');
      window.shownWidth = img.complete ? img.naturalWidth : 0;
      img.addEventListener('load', () => { window.shownWidth = img.naturalWidth; });
    });
    // Each load is followed by the next one 100 ms later; a loaded machine
    // (a sanitizer build beside other tests on two cores) took over 5 s for
    // three, so the wait ends on the third thumbnail or after 30 s.
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && thumbs < 3) await new Promise(r => setTimeout(r, 50));
    let width = await tab.evaluate(() => window.shownWidth);
    for (const shown = Date.now() + 15000; width === 0 && Date.now() < shown;) {
      await new Promise(r => setTimeout(r, 50));
      width = await tab.evaluate(() => window.shownWidth);
    }
    console.log(`thumbs ${thumbs} width ${width} outside ${outside}`);
  } catch (e) {
    console.log('error ' + e.message);
  } finally {
    if (browser) await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})();
