// A server started without its public address (--public-url) walked in Debian's
// Chromium: asked for a personalised setup, the panel makes none, no key with it,
// and says why in the page; photographed and judged by axe-core.
//   node panel_public_url.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PanelBrowser, PanelServer, walkOptions } from './panel_session.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const password = 'correct horse battery';

const server = new PanelServer(serverProgram);
let panel, page;

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['key', 'create', '--tenant', 'Acme Ltd']);
  server.command(['user', 'add', 'dana', '--role', 'admin'], password + '\n');
  fs.writeFileSync(path.join(server.data, 'VelkorDrivers-Setup.exe'), Buffer.from('MZ the setup as built'));
  await server.start();
  panel = await PanelBrowser.signedIn(server.url, shots, 'dana', password);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

test('no public address: no setup, and the page says why', async () => {
  await page.click('#nav-keys');
  await page.waitForSelector('#keys-view:not([hidden])');
  assert.equal((await panel.json('keys')).body.publicUrl, '');
  const keysBefore = (await panel.json('keys')).body.keys.length;
  let downloaded = false;
  page.on('download', () => { downloaded = true; });
  await page.click('#key-setup');
  await page.waitForFunction(() => document.getElementById('key-message').textContent.startsWith('לא הוכן קובץ התקנה'));
  const message = await page.locator('#key-message').innerText();
  assert.match(message, /public_url/);
  assert.match(message, /--public-url/);
  assert.equal(await page.locator('#key-message').getAttribute('class'), 'message bad', 'shown as a refusal');
  await panel.shot('60-setup-without-public-url');
  assert.equal(downloaded, false);
  assert.equal((await panel.json('keys')).body.keys.length, keysBefore, 'no key made for it');
  assert.equal(await page.isVisible('#code-dialog'), false, 'no code asked for a setup that cannot be made');
});
