// A package's staged rollout, driven from the control panel in Debian's Chromium
// and carried out by real agents: the native VelkorDrivers run as the hourly
// agent of five PCs against the real velkor-server. A new package reaches the
// pilot PC alone; the admin moves it on to a share of the fleet and then to
// everyone; installations queued from a machine's page and from the command
// line fail on three PCs with the same network adapter, and the package stops by
// itself: the next catalogue answer leaves it out, and the panel says why.
//   node panel_rollout.mjs --server VELKOR_SERVER --agent VELKOR_DRIVERS --fake-tool FAKE_TOOL --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NativeAgent } from './native_agent.mjs';
import { PanelBrowser, PanelServer, walkOptions } from './panel_session.mjs';

const { server: serverProgram, agent: agentProgram, 'fake-tool': fakeTool, shots } =
  walkOptions('server', 'agent', 'fake-tool', 'shots');
const password = 'correct horse battery';
const adapter = 'PCI\\VEN_8086&DEV_15F3';
const installFailed = { ok: false, reboot: false, error: 'ההתקנה נכשלה (קוד 1603)' };

const server = new PanelServer(serverProgram);
let panel, page, packageID;
const pcs = {};

// The PC's rows as the server keeps them from its last report.
const rowsOf = (pc) => server.json(['machine', 'show', pc, '--json']).drivers;
const packageRow = (pc) => rowsOf(pc).find((row) => row.id.startsWith(`pkg:${packageID}:`));
const numberOf = (pc) => server.json(['machine', 'show', pc, '--json']).machine.number;
const stageBadge = () => page.locator(`#package-rows tr[data-package="${packageID}"] td.stage .badge`);

async function openCatalogue() {
  await page.goto(server.url + '/panel/#/catalogue');
  await page.waitForSelector('#catalogue-view:not([hidden])');
}

async function click(action) {
  await page.click(`#package-rows tr[data-package="${packageID}"] button[data-action=${action}]`);
  await page.waitForFunction(() => document.getElementById('catalogue-message').className === 'message ok');
}

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  const key = server.command(['key', 'create', '--tenant', 'Acme Ltd']);
  server.command(['user', 'add', 'dana', '--role', 'admin'], password + '\n');
  fs.writeFileSync(path.join(server.data, 'i225.exe'), 'MZ the adapter vendor installer');
  packageID = server.command(['package', 'add', path.join(server.data, 'i225.exe'), '--name', 'Intel Ethernet I225-V',
    '--class', 'Net', '--version', '2.1.0', '--type', 'exe', '--args', '/quiet', '--hwid', adapter]);
  await server.start();
  for (let i = 1; i <= 5; i++) {
    pcs[`pc-${i}`] = new NativeAgent({
      program: agentProgram, fakeTool, serverURL: server.url, enrollKey: key, machineID: `pc-${i}`,
      devices: [{ name: 'Intel Ethernet I225-V', cls: 'Net', version: '1.0.0', hwid: adapter + '&SUBSYS_00011028' }],
    });
  }
  for (const pc of Object.values(pcs)) assert.equal(pc.run(), '');
  panel = await PanelBrowser.signedIn(server.url, shots, 'dana', password);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
  for (const pc of Object.values(pcs)) pc.remove();
});

test('a new package reaches no one until a pilot PC is marked, and then that PC alone', async () => {
  assert.equal(packageRow('pc-1'), undefined, 'no pilots yet: offered to no one');
  await page.goto(server.url + '/panel/#/machine/' + numberOf('pc-1'));
  await page.waitForSelector('#machine-view:not([hidden])');
  assert.equal(await page.locator('#toggle-pilot').innerText(), 'סימון כמחשב פיילוט');
  await page.click('#toggle-pilot');
  await panel.waitForText('toggle-pilot', 'הסרה ממחשבי הפיילוט');
  assert.match(await page.locator('#machine-facts').innerText(), /פיילוט/);
  await panel.shot('20-machine-pilot');

  // A scan queued from the page: the agent's next run rescans, which asks the
  // catalogue afresh. The other PCs' scans come from the command line.
  await page.click('#queue-scan');
  await page.waitForSelector('#job-list li');
  server.command(['job', 'add', '--machine', 'pc-2', '--scan']);
  assert.equal(pcs['pc-1'].run(), '');
  pcs['pc-2'].run();
  assert.equal(server.json(['jobs', '--machine', 'pc-1', '--json'])[0].status, 'done');
  const offered = packageRow('pc-1');
  assert.ok(offered, 'the pilot is offered the package');
  assert.equal(offered.next, '2.1.0');
  assert.equal(packageRow('pc-2'), undefined, 'the others are not');

  // The pilot installs it: the real agent downloads it, checks its digest and runs it.
  server.command(['job', 'add', '--machine', 'pc-1', '--ref', offered.id]);
  assert.equal(pcs['pc-1'].run(), '');
  const [job] = server.json(['jobs', '--machine', 'pc-1', '--json']);
  assert.equal(job.status, 'done', job.log);
  assert.equal(packageRow('pc-1').status, 'done');
  assert.equal(pcs['pc-1'].downloaded().length, 1);
  await openCatalogue();
  assert.equal(await stageBadge().innerText(), 'מחשבי פיילוט');
  assert.match(await page.locator(`#package-rows tr[data-package="${packageID}"]`).innerText(), /1 הותקנו, 0 נכשלו/);
  await panel.shot('21-catalogue-pilot-ring');
});

test('the settings dialog, and the package moved on to a share and then to everyone', async () => {
  await page.click('#rollout-settings');
  await page.waitForSelector('#rollout-dialog:not([hidden])');
  assert.equal(await page.inputValue('#rollout-ringShare'), '20');
  await page.fill('#rollout-ringShare', '150');
  await page.click('#rollout-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('rollout-message').textContent !== '');
  assert.equal(await page.locator('#rollout-message').innerText(), 'הערך של ringShare הוא מ-1 עד 100.');
  await page.fill('#rollout-ringShare', '50');
  await panel.shot('22-rollout-settings');
  await page.click('#rollout-form button[type=submit]');
  await page.waitForSelector('#rollout-dialog', { state: 'hidden' });
  assert.match(server.command(['rollout', 'show']), /^ringShare\t50$/m);

  await click('promote');
  await page.waitForFunction(() => document.querySelector('#package-rows td.stage .badge').textContent === '50% מהמחשבים');
  await click('promote');
  await page.waitForFunction(() => document.querySelector('#package-rows td.stage .badge').textContent === 'כל המחשבים');
  await panel.shot('23-catalogue-everyone');
  for (const pc of ['pc-2', 'pc-3', 'pc-4', 'pc-5']) {
    server.command(['job', 'add', '--machine', pc, '--scan']);
    pcs[pc].run();
    assert.ok(packageRow(pc), pc + ' is offered the package');
  }
});

test('three failed installs on one adapter stop the package for everyone, from the next catalogue answer', async () => {
  // pc-2's installation queued from its page, the others' from the command line.
  await page.goto(server.url + '/panel/#/machine/' + numberOf('pc-2'));
  await page.waitForSelector('#machine-view:not([hidden])');
  await page.locator('#driver-rows tr', { hasText: '2.1.0' }).locator('input[type=checkbox]').check();
  await page.click('#queue-install');
  await page.waitForSelector('#job-list li');
  await panel.shot('24-machine-install-queued', true);
  for (const pc of ['pc-3', 'pc-4']) server.command(['job', 'add', '--machine', pc, '--ref', packageRow(pc).id]);

  for (const pc of ['pc-2', 'pc-3', 'pc-4']) {
    pcs[pc].packageInstall = installFailed;
    pcs[pc].run();
    const [job] = server.json(['jobs', '--machine', pc, '--json']);
    assert.equal(job.status, 'failed', pc + ': ' + job.log);
    assert.match(job.log, /1603/);
  }
  const [listed] = server.json(['packages', '--json']);
  assert.equal(listed.rollout.paused, true);
  assert.equal(listed.rollout.pauseReason, `ההפצה נעצרה מעצמה: 3 מתוך 4 ההתקנות נכשלו במזהה החומרה ${adapter}.`);

  // pc-5 was offered it before the pause; an installation queued for it now finds
  // it gone from the catalogue answer of the rescan that comes first.
  server.command(['job', 'add', '--machine', 'pc-5', '--ref', packageRow('pc-5').id]);
  pcs['pc-5'].run();
  assert.equal(packageRow('pc-5'), undefined, 'gone from the next catalogue answer');
  assert.deepEqual(pcs['pc-5'].downloaded(), []);
  assert.deepEqual(pcs['pc-5'].installsRun(), []);
  assert.equal(server.json(['packages', '--json'])[0].rollout.failed, 3, 'what it did not install does not count');

  await openCatalogue();
  assert.equal(await stageBadge().innerText(), 'ההפצה עצורה');
  assert.match(await page.locator(`#package-rows tr[data-package="${packageID}"] .reason`).innerText(), /3 מתוך 4/);
  await panel.shot('25-catalogue-paused');

  await click('resume');
  await page.waitForFunction(() => document.querySelector('#package-rows td.stage .badge').textContent === 'כל המחשבים');
  server.command(['job', 'add', '--machine', 'pc-5', '--scan']);
  pcs['pc-5'].run();
  assert.ok(packageRow('pc-5'), 'offered again once resumed');
});

test('the panel asked nothing of any other server, and the audit chain verifies', () => {
  assert.deepEqual(panel.elsewhere, []);
  const entries = server.json(['audit', 'list', '--limit', '100', '--json']);
  const actions = entries.map((e) => `${e.actor} ${e.action}`);
  for (const expected of ['dana machine pilot', 'dana rollout set', 'dana package promote', 'dana job add',
    'dana package resume']) {
    assert.ok(actions.includes(expected), expected + ' in ' + actions.join(', '));
  }
  assert.match(server.command(['audit', 'verify']), /the chain is whole/);
});
