// The panel's approvals walked in Debian's Chromium against the real velkor-server:
// a customer's machines report what they need (a few through the agents'
// protocol, one PC being the native build's real agent with fake Windows tools),
// the team approves one Windows Update driver and blocks another, queues "install
// approved" from the PC's page, and the agent installs the approved driver and
// nothing else; then the approved updates go to all of the customer's machines at
// once. Every new view is photographed and judged by the axe-core engine.
//   node panel_approvals.mjs --server VELKOR_SERVER --agent VELKOR_DRIVERS --fake-tool FAKE_TOOL --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NativeAgent } from './native_agent.mjs';
import { PanelBrowser, PanelServer, walkOptions } from './panel_session.mjs';
import { enrolFleet } from './sample_fleet.mjs';

const { server: serverProgram, agent: agentProgram, 'fake-tool': fakeTool, shots } =
  walkOptions('server', 'agent', 'fake-tool', 'shots');
const password = 'correct horse battery';
const tenant = 'Acme Ltd';

// The PC's drivers: two that Windows Update offers newer ones for, and a display
// adapter the catalogue has a package for.
const ethernet = { name: 'Intel(R) Ethernet Connection I219-LM', cls: 'Net', version: '12.19.1.37', hwid: 'PCI\\VEN_8086&DEV_15BB' };
const audio = { name: 'Realtek High Definition Audio', cls: 'MEDIA', version: '6.0.9049.1', maker: 'Realtek', hwid: 'HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256' };
const display = { name: 'Intel(R) UHD Graphics 630', cls: 'Display', version: '27.20.100.8681', hwid: 'PCI\\VEN_8086&DEV_3E92' };
const update = (id, device, version, maker = 'Intel') => ({
  id, title: `${maker} - ${device.cls} - ${version}`, cls: device.cls, hwid: device.hwid, manufacturer: maker,
  model: device.name, provider: maker, date: '2026-10-01', version, sizeMB: 4.2,
});
const approvedUpdate = update('6b1c7a52-0d3e-4f7e-9a51-1a2b3c4d5e6f', ethernet, '12.19.2.45');
const blockedUpdate = update('0f9e8d7c-6b5a-4938-8271-605f4e3d2c1b', audio, '6.0.9235.1', 'Realtek');

const server = new PanelServer(serverProgram);
let panel, page, pc;

const rowOf = (subject) => page.locator('#approval-rows tr', { hasText: subject });
const badgeOf = (subject) => rowOf(subject).locator('.badge');
const jobsOf = (machine) => server.json(['jobs', '--machine', machine, '--json']);

before(async () => {
  server.command(['tenant', 'add', tenant]);
  const key = server.command(['key', 'create', '--tenant', tenant]);
  server.command(['user', 'add', 'dana', '--role', 'admin'], password + '\n');
  const installer = path.join(server.data, 'uhd.exe');
  fs.writeFileSync(installer, 'MZ a display driver installer');
  server.command(['package', 'add', installer, '--name', 'Intel UHD Graphics', '--class', 'Display',
    '--version', '31.0.101.2111', '--type', 'exe', '--args', '/s', '--hwid', display.hwid, '--everyone']);
  await server.start();
  await enrolFleet(server.url, key, 5, 'ACME');
  pc = new NativeAgent({ program: agentProgram, fakeTool, serverURL: server.url, enrollKey: key, machineID: 'pc-1',
                         computer: 'RECEPTION-PC', devices: [ethernet, audio, display],
                         updates: [approvedUpdate, blockedUpdate] });
  assert.equal(pc.run(), '', 'the first cycle enrols, scans and reports');

  panel = await PanelBrowser.signedIn(server.url, shots, 'dana', password);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  if (pc) pc.remove();
  server.stop();
});

test('approvals: what the machines need, one update approved and another blocked', async () => {
  await page.click('#nav-approvals');
  await page.waitForSelector('#approvals-view:not([hidden])');
  assert.equal(await page.locator('#nav-approvals').getAttribute('aria-current'), 'page');
  assert.equal(await page.inputValue('#approvals-tenant'), tenant);
  const approvedSubject = 'wu:' + approvedUpdate.id;
  const blockedSubject = 'wu:' + blockedUpdate.id;
  assert.match(await rowOf(approvedSubject).innerText(), /Windows Update/);
  assert.match(await rowOf('pkg:1').innerText(), /Intel UHD Graphics[\s\S]*מאגר הדרייברים/);
  assert.equal(await badgeOf(approvedSubject).innerText(), 'ממתין להחלטה');
  await panel.shot('30-approvals', true);

  await rowOf(approvedSubject).locator('button', { hasText: 'אישור' }).click();
  await page.waitForFunction((s) => [...document.querySelectorAll('#approval-rows tr')]
    .some((tr) => tr.textContent.includes(s) && tr.querySelector('.badge').textContent === 'מאושר'), approvedSubject);
  await rowOf(blockedSubject).locator('button', { hasText: 'חסימה' }).click();
  await page.waitForFunction((s) => [...document.querySelectorAll('#approval-rows tr')]
    .some((tr) => tr.textContent.includes(s) && tr.querySelector('.badge').textContent === 'חסום'), blockedSubject);
  assert.equal(await badgeOf('pkg:1').innerText(), 'ממתין להחלטה');
  const listed = server.json(['approvals', '--tenant', tenant, '--json']);
  const decisions = Object.fromEntries(listed.filter((n) => n.decision).map((n) => [n.subject, n.decision]));
  assert.deepEqual(decisions, { [approvedSubject]: 'approved', [blockedSubject]: 'blocked' });
  await panel.shot('31-approvals-decided', true);
});

test('machine: "install approved" queued, and the real agent installs the approved driver only', async () => {
  const machine = server.json(['machines', '--json']).find((m) => m.machineId === 'pc-1');
  await page.goto(server.url + '/panel/#/machine/' + machine.number);
  await page.waitForSelector('#machine-view:not([hidden])');
  assert.equal(await page.locator('#machine-title').innerText(), machine.hostname);
  await page.click('#queue-install-approved');
  await page.waitForSelector('#job-list li');
  assert.equal(await page.locator('#machine-message').innerText(), 'המשימה נשלחה. המחשב יבצע אותה בפנייה הבאה שלו לשרת.');
  assert.deepEqual(await page.locator('#driver-rows .badge.queued').allInnerTexts(), ['במשימה'],
    'one row, the approved one, is on its way');
  await panel.shot('32-machine-install-approved', true);
  const [queued] = jobsOf('pc-1');
  assert.equal(queued.type, 'install', 'the agent gets an ordinary install');
  assert.deepEqual(queued.refs, ['wu:' + approvedUpdate.id]);

  assert.equal(pc.run(), '', 'the second cycle runs the job');
  const [job] = jobsOf('pc-1');
  assert.equal(job.id, queued.id);
  assert.equal(job.status, 'done', job.log);
  assert.deepEqual(pc.installsRun(), ['install_wu.ps1 -Id ' + approvedUpdate.id], 'the approved driver, nothing else');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#job-list li .badge')?.textContent === 'הסתיימה');
});

test('a blocked row cannot be installed by choosing it', async () => {
  const answer = await page.evaluate(async (ref) => {
    const number = Number(location.hash.match(/\d+$/)[0]);
    const csrf = (await (await fetch('api/me')).json()).csrf;
    const response = await fetch('api/jobs', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
                                                body: JSON.stringify({ machine: number, type: 'install', refs: [ref] }) });
    return { status: response.status, body: await response.json() };
  }, 'wu:' + blockedUpdate.id);
  assert.equal(answer.status, 400);
  assert.match(answer.body.error, /שנחסם להתקנה/);
});

test('a whole customer: each machine its own approved rows, the rest skipped and counted', async () => {
  await page.click('#nav-approvals');
  await page.waitForSelector('#approvals-view:not([hidden])');
  await rowOf('wu:upd-net').locator('button', { hasText: 'אישור' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#approval-rows tr')]
    .some((tr) => tr.textContent.includes('wu:upd-net') && tr.querySelector('.badge').textContent === 'מאושר'));
  await page.click('#approvals-install');
  await page.waitForFunction(() => document.getElementById('approvals-message').textContent.startsWith('נשלחה'));
  const machines = server.json(['machines', '--tenant', tenant, '--json']);
  const queued = machines.filter((m) => jobsOf(m.machineId).some((j) => j.status === 'queued'));
  assert.ok(queued.length > 0 && queued.length < machines.length, 'some machines need the approved update, some not');
  for (const m of queued) {
    const [job] = jobsOf(m.machineId);
    assert.deepEqual(job.refs.map((r) => r.replace(/-\d+$/, '')), ['wu:net'], m.hostname + ': its own row');
  }
  const message = await page.locator('#approvals-message').innerText();
  assert.ok(message.includes(`ל־${queued.length} מחשבים`), message);
  assert.ok(message.includes(`${machines.length - queued.length} מחשבים דולגו`), message);
  await panel.shot('33-approvals-installed', true);
});

test('the panel asked nothing of any other server, and the audit chain holds every decision', () => {
  assert.deepEqual(panel.elsewhere, []);
  const entries = server.json(['audit', 'list', '--limit', '100', '--json']);
  const actions = entries.filter((e) => e.actor === 'dana').map((e) => e.action);
  assert.equal(actions.filter((a) => a === 'approval set').length, 3);
  assert.equal(actions.filter((a) => a === 'job add').length, 2);
  assert.match(server.command(['audit', 'verify']), /the chain is whole/);
});
