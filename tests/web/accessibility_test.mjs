// The accessibility check itself, on pages made here: one it must refuse, naming
// each fault, and one it must pass. A walk that passes only means something if
// the check can fail.
//
//   node accessibility_test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { checkAccessibility } from './accessibility.mjs';

let browser, page;

before(async () => {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
});

const document = (body) => `<!doctype html><html lang="he" dir="rtl"><head><title>בדיקה</title></head>
  <body><main><h1>כותרת</h1>${body}</main></body></html>`;

test('a nameless dialog and an image without a text are refused, each named with its element', async () => {
  await page.setContent(document(`<img id="picture" src="data:image/png;base64,">
    <div id="nameless" role="dialog" aria-modal="true"><h2>חלון</h2><button type="button">סגור</button></div>`));
  await assert.rejects(checkAccessibility(page, 'faulty'), (error) => {
    assert.match(error.message, /^accessibility of "faulty": 2 rule\(s\) violated/);
    assert.match(error.message, /^ {2}aria-dialog-name \(serious\): .+\n {4}https:\/\/\S+\n {4}at #nameless$/m);
    assert.match(error.message, /^ {2}image-alt \(critical\): .+\n {4}https:\/\/\S+\n {4}at #picture$/m);
    return true;
  });
});

test('text too faint for its background is refused', async () => {
  await page.setContent(document('<p id="faint" style="color:#777;background:#888">טקסט חיוור</p>'));
  await assert.rejects(checkAccessibility(page, 'faint'), /color-contrast \(serious\)[^]*at #faint/);
});

test('the same dialog named by its title passes, and a page opened afresh is checked again', async () => {
  await page.setContent(document(`<div role="dialog" aria-modal="true" aria-labelledby="title">
    <h2 id="title">חלון</h2><button type="button">סגור</button></div>`));
  await checkAccessibility(page, 'named');
  await page.setContent(document('<div role="dialog" aria-modal="true"><h2>חלון</h2></div>'));
  await assert.rejects(checkAccessibility(page, 'afresh'), /aria-dialog-name/);
});
