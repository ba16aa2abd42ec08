// A package uploaded from the control panel in Debian's Chromium against the real
// velkor-server: the dialog refusing an incomplete form in Hebrew, a file of a few
// MB streamed with its progress shown, the new package in the catalogue under the
// digest the server computed; then the native agent of a PC whose device matches
// downloads that very file and installs it. Every dialog state photographed is
// judged by the axe-core engine.
//   node panel_upload.mjs --server VELKOR_SERVER --agent VELKORDRIVERS --fake-tool FAKE_TOOL --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { checkAccessibility } from './accessibility.mjs';
import { NativeAgent } from './native_agent.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const serverProgram = option('--server');
const agentProgram = option('--agent');
const fakeTool = option('--fake-tool');
const shots = option('--shots');
if (!serverProgram || !agentProgram || !fakeTool || !shots) {
  console.error('usage: panel_upload.mjs --server VELKOR_SERVER --agent VELKORDRIVERS --fake-tool FAKE_TOOL --shots DIR');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const data = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-upload-'));
const adminPassword = 'correct horse battery';
const hwid = 'PCI\\VEN_8086&DEV_15F3';

// A few MB that no two runs compress alike, so the digest proves the bytes.
const installer = path.join(data, 'IntelLAN-29.1.exe');
const installerBytes = Buffer.concat([Buffer.from('MZ'), crypto.randomBytes(4 * 1024 * 1024)]);
const installerDigest = crypto.createHash('sha256').update(installerBytes).digest('hex');

let server, serverURL, browser, page, pc;

function command(words, input = '') {
  const ran = spawnSync(serverProgram, [...words, '--data', data], { input, encoding: 'utf8' });
  assert.equal(ran.status, 0, `velkor-server ${words.join(' ')}: ${ran.stderr}`);
  return ran.stdout.trim();
}

// The package store's files, finished or still arriving.
const storedFiles = () => fs.readdirSync(path.join(data, 'packages'), { recursive: true })
  .filter((name) => fs.statSync(path.join(data, 'packages', name)).isFile()).map((name) => path.basename(name));

// The server notices a dropped upload at its next read: a moment, not a deadline.
async function waitUntil(done, message) {
  for (let i = 0; i < 100 && !done(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(done(), message);
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, name + '.png') });
  await checkAccessibility(page, name);
}

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  fs.writeFileSync(installer, installerBytes);
  command(['tenant', 'add', 'Acme Ltd']);
  command(['tenant', 'add', 'מרפאת שיניים']);
  command(['user', 'add', 'dana', '--role', 'admin'], adminPassword + '\n');

  server = spawn(serverProgram, ['serve', '--listen', '127.0.0.1:0', '--data', data], { stdio: ['ignore', 'pipe', 'inherit'] });
  serverURL = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const found = out.match(/listening on (\S+)/);
      if (found) resolve(found[1]);
    });
    server.on('exit', (code) => reject(new Error('velkor-server ended: ' + code)));
  });

  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1320, height: 900 }, locale: 'he-IL' });
  page = await context.newPage();
  await page.goto(serverURL + '/panel/#/catalogue');
  await page.fill('#sign-in-name', 'dana');
  await page.fill('#sign-in-password', adminPassword);
  await page.click('#sign-in-button');
  await page.waitForSelector('#catalogue-view:not([hidden])');
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill();
  if (pc) pc.remove();
  fs.rmSync(data, { recursive: true, force: true });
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
  await shot('20-upload-missing-hwid');

  await page.fill('#upload-hwids', hwid + '\nPCI\\VEN_8086&DEV_15F2');
  await page.check('#upload-tenants input[value="Acme Ltd"]');
  await shot('21-upload-filled');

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
  await shot('22-upload-cancelled');
  await waitUntil(() => storedFiles().length === 0, 'the broken upload left files: ' + storedFiles());
  assert.equal((JSON.parse(command(['packages', '--json'])) || []).length, 0, 'and no package');

  await page.click('#upload-send');
  await page.waitForFunction(() => {
    const percent = parseInt(document.getElementById('upload-percent').textContent, 10);
    return percent >= 20 && percent < 90;
  });
  await shot('23-upload-progress');
  await page.waitForSelector('#upload-dialog', { state: 'hidden', timeout: 60_000 });
  await network.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  const row = page.locator('#package-rows tr', { hasText: 'Intel Ethernet I225-V' });
  await row.waitFor();
  assert.match(await row.innerText(), /Acme Ltd/);
  assert.match(await page.locator('#catalogue-message').innerText(), new RegExp(installerDigest.slice(0, 12)));
  await shot('24-upload-listed');

  const listed = await page.evaluate(async () => (await (await fetch('api/packages')).json()).packages);
  const uploaded = listed.find((p) => p.package.name === 'Intel Ethernet I225-V');
  assert.equal(uploaded.package.sha256, installerDigest, 'the server computed the digest of the bytes sent');
  assert.equal(uploaded.package.size, installerBytes.length);
  assert.equal(uploaded.package.args, '/s /norestart');
  assert.deepEqual(uploaded.tenants, ['Acme Ltd']);
});

test('the native agent of a matching PC downloads the uploaded package and installs it', async () => {
  const key = command(['key', 'create', '--tenant', 'Acme Ltd']);
  pc = new NativeAgent({ program: agentProgram, fakeTool, serverURL, enrollKey: key, machineID: 'pc-upload',
                         devices: [{ name: 'Intel Ethernet I225-V', cls: 'Net', version: '1.0.0', hwid }] });
  assert.equal(pc.run(), '', 'the first cycle enrols, scans and reports');
  command(['job', 'add', '--machine', 'pc-upload', '--install-all']);
  assert.equal(pc.run(), '', 'the second cycle runs the job');

  const downloaded = pc.downloaded().map((name) => fs.readFileSync(path.join(pc.dataDir, 'pkgs', name)));
  assert.ok(downloaded.some((bytes) => bytes.equals(installerBytes)), 'the agent kept the uploaded bytes');
  const installs = pc.installsRun();
  assert.equal(installs.length, 1, installs.join('\n'));
  assert.match(installs[0], /^install_pkg\.ps1 .*-Type exe/);

  assert.deepEqual(storedFiles(), [installerDigest], 'one file, under its digest');
  const shown = JSON.parse(command(['machine', 'show', 'pc-upload', '--json']));
  const job = shown.jobs.find((j) => j.type === 'install_all');
  assert.equal(job.status, 'done', JSON.stringify(job));
  assert.match(job.log, /Intel Ethernet I225-V/);
  console.log('job ' + job.id + ' ' + job.status + ':\n' + job.log);
});
