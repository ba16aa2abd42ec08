// Actions that ask for a current code, walked in Debian's Chromium against the
// real velkor-server by an admin signed in with a recovery code (so no code of
// the authenticator is on the session): a revoked PC readmitted from its page,
// after which its machine ID enrols again and its new token is taken; and a
// package of a few MB offered to everyone uploaded, the code asked for once,
// before the file is sent, and the upload then going through. Every state is
// photographed and judged by axe-core.
//   node panel_fresh_code.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { PanelBrowser, PanelServer, codeWithinReach, nextCode, authenticators, walkOptions } from './panel_session.mjs';
import { enrolMachine, reportFrom, sampleReport } from './sample_fleet.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const password = 'correct horse battery';
const tenant = 'Acme Ltd';
const everyoneRing = 2; // a rollout's last ring: every matching machine

const server = new PanelServer(serverProgram);
let panel, page, key, pc, recoveryCodes;

// The agents' protocol as a PC speaks it: the status of a poll with this identity.
async function pollStatus(identity) {
  const response = await fetch(server.url + '/api/jobs.php',
    { headers: { 'X-Machine-Id': identity.machineId, 'X-Machine-Token': identity.token } });
  return response.status;
}

async function enrolStatus(machineId) {
  const response = await fetch(server.url + '/api/enroll.php', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ enrollKey: key, hostname: 'RECEPTION-PC', machineId }) });
  return response.status;
}

// A code of dana's authenticator, as she reads it off her phone.
async function typeCode() {
  await codeWithinReach('dana');
  const next = nextCode('dana');
  await page.fill('#code-dialog-input', next.code);
  await page.click('#code-dialog-confirm');
  authenticators.get('dana').step = next.step;
}

// Signs out and in again with one of the recovery codes: a session without a
// code of the authenticator, as after a lost phone.
async function signInWithoutCurrentCode() {
  await page.click('#sign-out');
  await page.waitForSelector('#sign-in-view:not([hidden])');
  await panel.signIn('dana', password, recoveryCodes.shift());
  await page.waitForSelector('#fleet-view:not([hidden])');
}

before(async () => {
  server.command(['tenant', 'add', tenant]);
  key = server.command(['key', 'create', '--tenant', tenant]);
  server.command(['user', 'add', 'dana', '--role', 'admin'], password + '\n');
  await server.start();
  pc = await enrolMachine(server.url, key, 'RECEPTION-PC', 'pc-reception');
  await reportFrom(server.url, pc, sampleReport('RECEPTION-PC', 3));
  server.command(['machine', 'revoke', 'pc-reception']);

  panel = await PanelBrowser.open(server.url, shots);
  page = panel.page;
  await panel.signIn('dana', password, undefined, { keepRecoveryCodes: true });
  recoveryCodes = (await page.textContent('#recovery-dialog-codes')).split('\n');
  await page.click('#recovery-dialog-close');
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

test('a revoked PC readmitted from its page with a code, then enrolling again', async () => {
  await signInWithoutCurrentCode();
  assert.equal(await pollStatus(pc), 401, 'revoked: its token is refused');
  assert.equal(await enrolStatus('pc-reception'), 403, 'and its machine ID may not enrol again');
  await page.click('#fleet-rows a:text-is("RECEPTION-PC")');
  await page.waitForSelector('#machine-view:not([hidden])');
  assert.deepEqual(await page.locator('#machine-facts .badge').allInnerTexts(), ['בוטל']);
  assert.equal(await page.isVisible('#approve-machine'), false, 'no quarantine to lift');
  assert.equal(await page.locator('#readmit-machine').innerText(), 'אישור מחדש של המחשב');
  await panel.shot('fresh-01-machine-revoked');

  await page.click('#readmit-machine');
  await page.waitForSelector('#code-dialog:not([hidden])');
  await panel.shot('fresh-02-readmit-asks-for-code');
  await typeCode();
  await panel.waitForText('machine-message', 'המחשב אושר מחדש: בפנייה הבאה שלו לשרת הוא יירשם מחדש, ויקבל שוב משימות ועדכונים מהמאגר.');
  assert.equal(await page.isHidden('#code-dialog'), true);
  await page.waitForSelector('#readmit-machine', { state: 'hidden' }); // readmitted once
  assert.deepEqual(await page.locator('#machine-facts .badge').allInnerTexts(), ['בוטל', 'אושר מחדש']);
  await panel.shot('fresh-03-machine-readmitted');

  const again = await enrolMachine(server.url, key, 'RECEPTION-PC', 'pc-reception');
  assert.equal(await pollStatus(again), 200, 'the PC enrolled again: its new token is taken');
  assert.equal(await pollStatus(pc), 401, 'the revoked installation stays revoked');
  const actions = server.json(['audit', 'list', '--limit', '5', '--json']).map((e) => e.action);
  assert.ok(actions.includes('machine approve') && actions.includes('code confirmed'), actions.join(', '));
});

test('a package offered to everyone: the code asked for once, before the file goes, and the upload through', async () => {
  await signInWithoutCurrentCode();
  const installer = path.join(server.data, 'UrgentFix-2.0.exe');
  const bytes = Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(4 * 1024 * 1024)]);
  fs.writeFileSync(installer, bytes);
  const uploads = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().includes('/api/packages/upload')) uploads.push(request.url());
  });
  await page.click('#nav-catalogue');
  await page.waitForSelector('#catalogue-view:not([hidden])');
  await page.click('#upload-open');
  await page.waitForSelector('#upload-dialog:not([hidden])');
  await page.setInputFiles('#upload-file', installer);
  await page.fill('#upload-name', 'Urgent NIC fix');
  await page.fill('#upload-version', '2.0.0.1');
  await page.fill('#upload-class', 'Net');
  await page.fill('#upload-hwids', 'PCI\\VEN_8086&DEV_15BB');
  await page.check('#upload-everyone');
  await page.click('#upload-send');

  await page.waitForSelector('#code-dialog:not([hidden])');
  assert.equal(uploads.length, 0, 'asked before a byte of the file is sent');
  await panel.shot('fresh-04-upload-asks-for-code');
  await typeCode();
  await page.waitForSelector('#upload-dialog', { state: 'hidden', timeout: 60_000 });
  const row = page.locator('#package-rows tr', { hasText: 'Urgent NIC fix' });
  await row.waitFor();
  await panel.shot('fresh-05-upload-listed');
  assert.equal(uploads.length, 1, 'the file sent once: ' + uploads.join(', '));
  assert.equal(await page.isHidden('#code-dialog'), true, 'the code given once');

  const listed = server.json(['packages', '--json']).find((p) => p.package.name === 'Urgent NIC fix');
  assert.equal(listed.package.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
  assert.equal(listed.rollout.ring, everyoneRing, 'offered to everyone at once: ' + JSON.stringify(listed.rollout));
  assert.deepEqual(panel.elsewhere, [], 'the page asked no other server');
});
