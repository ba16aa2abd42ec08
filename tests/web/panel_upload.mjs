// A package uploaded from the control panel in Debian's Chromium against the real
// velkor-server: the dialog refusing an incomplete form in Hebrew, a file of a few
// MB streamed with its progress shown, one upload cancelled half-way that leaves
// nothing, the new package in the catalogue under the digest the server computed;
// then the native agent of a pilot PC whose device matches downloads that very
// file and installs it. Every dialog state photographed is judged by axe-core.
//   node panel_upload.mjs --server VELKOR_SERVER --agent VELKOR_DRIVERS --fake-tool FAKE_TOOL --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { NativeAgent } from './native_agent.mjs';
import { PanelBrowser, PanelServer, sleep, walkOptions } from './panel_session.mjs';

const { server: serverProgram, agent: agentProgram, 'fake-tool': fakeTool, shots } =
  walkOptions('server', 'agent', 'fake-tool', 'shots');
const adminPassword = 'correct horse battery';
const hwid = 'PCI\\VEN_8086&DEV_15F3';

const server = new PanelServer(serverProgram);
let panel, page, pc;

// A few MB that no two runs share, so the digest proves the bytes.
const installer = path.join(server.data, 'IntelLAN-29.1.exe');
const installerBytes = Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(4 * 1024 * 1024)]);
const installerDigest = crypto.createHash('sha256').update(installerBytes).digest('hex');

// The package store's files, finished or still arriving.
const store = path.join(server.data, 'packages');
const storedFiles = () => fs.readdirSync(store, { recursive: true })
  .filter((name) => fs.statSync(path.join(store, name)).isFile()).map((name) => path.basename(name));

// The server notices a dropped upload at its next read: a moment, not a deadline.
async function waitUntil(done, message) {
  for (let i = 0; i < 100 && !done(); i++) await sleep(100);
  assert.ok(done(), message);
}

const shot = (name) => panel.shot(name);

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['tenant', 'add', 'מרפאת שיניים']);
  fs.writeFileSync(installer, installerBytes);
  server.command(['user', 'add', 'dana', '--role', 'admin'], adminPassword + '\n');
  await server.start();
  panel = await PanelBrowser.open(server.url, shots);
  page = panel.page;
  await page.setViewportSize({ width: 1320, height: 900 });
  await panel.signIn('dana', adminPassword);
  await page.waitForSelector('#fleet-view:not([hidden])');
  await page.click('#nav-catalogue');
  await page.waitForSelector('#catalogue-view:not([hidden])');
});

after(async () => {
  if (panel) await panel.close();
  if (pc) pc.remove();
  server.stop();
});

test('upload: the dialog, its Hebrew refusal, the progress, and the package in the catalogue', async () => {
  await page.click('#upload-open');
  await page.waitForSelector('#upload-dialog:not([hidden])');
  assert.deepEqual(await page.locator('#upload-tenants input').evaluateAll((boxes) => boxes.map((b) => b.value)),
    ['Acme Ltd', 'מרפאת שיניים']);
  await page.setInputFiles('#upload-file', installer);
  await page.fill('#upload-name', 'Intel Ethernet I225-V');
  await page.fill('#upload-version', '29.1.0.3');
  await page.fill('#upload-class', 'Net');
  await page.fill('#upload-args', '/s /norestart');
  await page.selectOption('#upload-importance', 'recommended');
  await page.click('#upload-send');
  assert.equal(await page.locator('#upload-message').innerText(), 'מלאו לפחות מזהה חומרה אחד, אחד בכל שורה.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'upload-hwids', 'the missing field takes the focus');
  await shot('40-upload-missing-hwid');

  await page.fill('#upload-hwids', hwid + '\nPCI\\VEN_8086&DEV_15F2');
  await page.check('#upload-tenants input[value="Acme Ltd"]');
  await shot('41-upload-filled');

  // Held to 1 MB/s, so the upload is seen on its way.
  const network = await page.context().newCDPSession(page);
  await network.send('Network.enable');
  await network.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024 });

  // Cancelled half-way: the server keeps nothing of it.
  await page.click('#upload-send');
  await page.waitForFunction(() => parseInt(document.getElementById('upload-percent').textContent, 10) >= 10);
  await page.click('#upload-cancel');
  await page.waitForFunction(() => document.getElementById('upload-message').textContent === 'ההעלאה בוטלה, ודבר לא נשמר.');
  assert.equal(await page.locator('#upload-dialog').isVisible(), true, 'the form stays, to send again');
  await shot('42-upload-cancelled');
  await waitUntil(() => storedFiles().length === 0, 'the broken upload left files: ' + storedFiles());
  assert.equal((server.json(['packages', '--json']) || []).length, 0, 'and no package');

  await page.click('#upload-send');
  await page.waitForFunction(() => {
    const percent = parseInt(document.getElementById('upload-percent').textContent, 10);
    return percent >= 20 && percent < 90;
  });
  await shot('43-upload-progress');
  await page.waitForSelector('#upload-dialog', { state: 'hidden', timeout: 60_000 });
  await network.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  const row = page.locator('#package-rows tr', { hasText: 'Intel Ethernet I225-V' });
  await row.waitFor();
  assert.match(await row.innerText(), /Acme Ltd/);
  assert.match(await page.locator('#catalogue-message').innerText(), new RegExp(installerDigest.slice(0, 12)));
  await shot('44-upload-listed');

  const listed = await page.evaluate(async () => (await (await fetch('api/packages')).json()).packages);
  const uploaded = listed.find((p) => p.package.name === 'Intel Ethernet I225-V');
  assert.equal(uploaded.package.sha256, installerDigest, 'the server computed the digest of the bytes sent');
  assert.equal(uploaded.package.size, installerBytes.length);
  assert.equal(uploaded.package.args, '/s /norestart');
  assert.deepEqual(uploaded.tenants, ['Acme Ltd']);
  assert.deepEqual(panel.elsewhere, [], 'the page asked no other server');
});

test('the native agent of a pilot PC whose device matches downloads the uploaded package and installs it', async () => {
  const key = server.command(['key', 'create', '--tenant', 'Acme Ltd']);
  pc = new NativeAgent({ program: agentProgram, fakeTool, serverURL: server.url, enrollKey: key, machineID: 'pc-upload',
                         devices: [{ name: 'Intel Ethernet I225-V', cls: 'Net', version: '1.0.0', hwid }] });
  assert.equal(pc.run(), '', 'the first cycle enrols, scans and reports');
  // A new package reaches the pilots first.
  server.command(['machine', 'pilot', 'pc-upload', 'on']);
  server.command(['job', 'add', '--machine', 'pc-upload', '--install-all']);
  assert.equal(pc.run(), '', 'the second cycle runs the job');

  const downloaded = pc.downloaded().map((name) => fs.readFileSync(path.join(pc.dataDir, 'pkgs', name)));
  assert.ok(downloaded.some((bytes) => bytes.equals(installerBytes)), 'the agent kept the uploaded bytes');
  const installs = pc.installsRun();
  assert.equal(installs.length, 1, installs.join('\n'));
  assert.match(installs[0], /^install_pkg\.ps1 .*-Type exe/);

  assert.deepEqual(storedFiles(), [installerDigest], 'one file in the store, under its digest');
  const shown = server.json(['machine', 'show', 'pc-upload', '--json']);
  const job = shown.jobs.find((j) => j.type === 'install_all');
  assert.equal(job.status, 'done', JSON.stringify(job));
  assert.match(job.log, /Intel Ethernet I225-V/);
  const row = shown.drivers.find((d) => d.id.startsWith('pkg:'));
  assert.equal(row.status, 'done', JSON.stringify(row));
  console.log('job ' + job.id + ' ' + job.status + ':\n' + job.log + '\nrow ' + row.id + ': ' + row.status);
});
