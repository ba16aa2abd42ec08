// The agent's versions page, walked in Debian's Chromium against the real
// velkor-server: a version signed with a release key made here and published to
// the pilots, taken by the pilot PC through the protocol; the page's chart and its
// table giving the same numbers; a second pilot's refusal counted beside the
// returns, a forged one not; an admin's promote, pause and pin, each seen by
// the server's own command. Every state is photographed and judged by axe-core.
//   node panel_agents.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { PanelBrowser, PanelServer, walkOptions } from './panel_session.mjs';
import { enrolFleet, reportFrom, sampleReport } from './sample_fleet.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const password = 'correct horse battery';

const server = new PanelServer(serverProgram);
let panel, page, fleet;

// A release as the maker makes one: the file, its FILE.sig (the base64 of r and s)
// and the release public key.
function signedRelease(folder, bytes) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const file = path.join(folder, 'VelkorDrivers.exe');
  fs.writeFileSync(file, bytes);
  const signature = crypto.sign('sha256', bytes, { key: privateKey, dsaEncoding: 'ieee-p1363' });
  fs.writeFileSync(file + '.sig', signature.toString('base64') + '\n');
  fs.writeFileSync(path.join(folder, 'release.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
  return { file, sig: file + '.sig', key: path.join(folder, 'release.pem') };
}

async function agentCall(identity, target) {
  return fetch(server.url + target, { headers: { 'X-Machine-Id': identity.machineId, 'X-Machine-Token': identity.token } });
}

function listed(version) {
  return server.json(['agent', 'versions', '--json']).find((v) => v.version === version);
}

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['tenant', 'add', 'Beta']);
  const key = server.command(['key', 'create', '--tenant', 'Acme Ltd']);
  server.command(['user', 'add', 'dana', '--role', 'admin'], password + '\n');
  await server.start();
  fleet = await enrolFleet(server.url, key, 5);
  server.command(['machine', 'pilot', fleet[0].machineId, 'on']);
  const release = signedRelease(server.data, Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(64 * 1024)]));
  assert.equal(server.command(['agent', 'publish', release.file, '--version', '1.0.2', '--signature', release.sig,
    '--release-key', release.key]), '1.0.2');
  // The pilot takes it and reports with it, as an agent that updated itself does.
  const jobs = await (await agentCall(fleet[0], '/api/jobs.php')).json();
  assert.equal(jobs.update.version, '1.0.2');
  const file = await agentCall(fleet[0], jobs.update.url);
  assert.equal(file.status, 200);
  const body = Buffer.from(await file.arrayBuffer());
  assert.equal(crypto.createHash('sha256').update(body).digest('hex'), jobs.update.sha256);
  await reportFrom(server.url, fleet[0], { ...sampleReport(fleet[0].hostname, 1), appVersion: '1.0.2' });
  const other = await (await agentCall(fleet[1], '/api/jobs.php')).json();
  assert.equal(other.update, undefined, 'outside the ring: no update member');
  // A second pilot refuses it; a machine never offered it forges a refusal, which
  // the server ignores.
  server.command(['machine', 'pilot', fleet[2].machineId, 'on']);
  assert.equal((await (await agentCall(fleet[2], '/api/jobs.php')).json()).update.version, '1.0.2');
  const refused = { version: '1.0.2', reason: 'wrong sha256' };
  await reportFrom(server.url, fleet[2], { ...sampleReport(fleet[2].hostname, 3), updateRefused: refused });
  await reportFrom(server.url, fleet[1], { ...sampleReport(fleet[1].hostname, 2), updateRefused: refused });

  panel = await PanelBrowser.signedIn(server.url, shots, 'dana', password);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

test('the fleet by version: the chart and its table agree', async () => {
  await page.click('#nav-agents');
  await page.waitForSelector('#agents-view:not([hidden])');
  const rows = await page.locator('#agents-fleet-rows tr').allInnerTexts();
  const bars = await page.locator('#agents-chart .version-bar').allInnerTexts();
  const table = rows.map((r) => r.split('\t').map((s) => s.trim()));
  const chart = bars.map((b) => b.split('\n').map((s) => s.trim()).filter(Boolean));
  assert.deepEqual(chart, table);
  assert.deepEqual(table, [['1.0.0', '4'], ['1.0.2', '1']]);
  const row = page.locator('#agents-rows tr[data-version="1.0.2"]');
  assert.deepEqual((await row.locator('td').allInnerTexts()).slice(2, 8).map((s) => s.trim()),
    ['מחשבי פיילוט', '1', '1', '0', '1', '0']);
  assert.equal(listed('1.0.2').refused, 1, 'the forged refusal changed nothing');
  assert.match(await page.innerText('#agents-newest'), /1\.0\.2/);
  assert.match(await page.innerText('#agents-newest'), /סירבו לעדכון: 1 /);
  await panel.shot('agents-01-versions', true);
});

test('an admin promotes, pauses and pins, and the server holds each change', async () => {
  const row = page.locator('#agents-rows tr[data-version="1.0.2"]');
  await row.locator('[data-action="promote"]').click();
  await panel.waitForText('agents-message', 'הגרסה 1.0.2 עברה לשלב הבא.');
  assert.equal(listed('1.0.2').ring, 1);
  await row.locator('[data-action="pause"]').click();
  await panel.waitForText('agents-message', 'הגרסה 1.0.2 נעצרה.');
  assert.equal(listed('1.0.2').paused, true);
  await page.waitForSelector('#agents-rows tr[data-version="1.0.2"] .badge.failed');
  await panel.shot('agents-02-paused', true);
  await page.selectOption('#agents-pin-tenant', 'Beta');
  await page.selectOption('#agents-pin-version', '1.0.2');
  await page.click('#agents-pin');
  await panel.waitForText('agents-message', 'הלקוח Beta מקובע לגרסה 1.0.2.');
  assert.deepEqual(listed('1.0.2').pinnedBy, ['Beta']);
  await panel.shot('agents-03-pinned', true);
  const actions = server.json(['audit', 'list', '--limit', '3', '--json']).map((e) => e.action);
  assert.deepEqual(actions.sort(), ['agent pause', 'agent pin', 'agent promote']);
  assert.deepEqual(panel.elsewhere, [], 'the page asked no other server');
});
