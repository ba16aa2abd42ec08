// The control panel walked in Debian's Chromium against the real velkor-server on
// its embedded database: sign-in (a wrong password, a lockout), a fleet of a few
// hundred machines enrolled and reported through the agents' protocol, a machine's
// page queueing an installation, the approval of a quarantined machine, and a
// technician who sees only their own customer, in the pages and in the JSON; keys
// made, shown once and revoked, and a setup personalised for a customer. Every
// view and dialog photographed is also judged by the axe-core engine, and the
// audit chain of all of it verifies at the end.
//   node panel_walk.mjs --server VELKOR_SERVER --shots DIR
// Screenshots of every view land in DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { enrolFleet } from './sample_fleet.mjs';
import { PanelBrowser, PanelServer, walkOptions } from './panel_session.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const adminPassword = 'correct horse battery';
const techPassword = 'technician staple';
const fleetSize = 300;
const setupAsBuilt = Buffer.from('MZ\x90\x00 the setup as built');
// The server's public address, not the one this browser reaches it by.
const publicURL = 'https://updates.acme-it.example/velkor';

const server = new PanelServer(serverProgram);
const data = server.data;
const command = (words, input) => server.command(words, input);
let serverURL, panel, page;
const shot = (name, fullPage) => panel.shot(name, fullPage);
const signIn = (name, password) => panel.signIn(name, password);
const json = (route) => panel.json(route);
const visibleRows = () => page.locator('#fleet-rows tr').count();

before(async () => {
  command(['tenant', 'add', 'Acme Ltd']);
  command(['tenant', 'add', 'מרפאת שיניים']);
  const acme = command(['key', 'create', '--tenant', 'Acme Ltd']);
  const clinic = command(['key', 'create', '--tenant', 'מרפאת שיניים', '--quarantine']);
  command(['user', 'add', 'dana', '--role', 'admin'], adminPassword + '\n');
  command(['user', 'add', 'eli', '--role', 'technician', '--tenant', 'Acme Ltd'], techPassword + '\n');
  command(['user', 'add', 'noa', '--role', 'admin'], adminPassword + '\n');
  fs.writeFileSync(path.join(data, 'lan.exe'), 'MZ a network driver installer');
  command(['package', 'add', path.join(data, 'lan.exe'), '--name', 'Intel Ethernet I219-LM', '--class', 'Net',
    '--version', '12.19.2.45', '--type', 'exe', '--args', '/quiet', '--hwid', 'PCI\\VEN_8086&DEV_15BB',
    '--hwid', 'PCI\\VEN_8086&DEV_15BC', '--hwid', 'PCI\\VEN_8086&DEV_0D4F', '--everyone']);
  // The setup as built stands in for the Windows build's, which this build lacks.
  fs.writeFileSync(path.join(data, 'VelkorDrivers-Setup.exe'), setupAsBuilt);

  serverURL = await server.start(['--public-url', publicURL]);
  await enrolFleet(serverURL, acme, fleetSize - 6, 'ACME');
  await enrolFleet(serverURL, clinic, 6, 'CLINIC');

  panel = await PanelBrowser.open(serverURL, shots);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

test('sign-in: a wrong password, then a lockout that a right password does not lift', async () => {
  await shot('01-sign-in');
  assert.equal(await page.locator('html').getAttribute('dir'), 'rtl');
  await signIn('dana', 'wrong horse battery');
  const refusal = 'שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.';
  await page.waitForFunction((text) => document.getElementById('sign-in-message').textContent === text, refusal);
  assert.equal(await page.inputValue('#sign-in-password'), '', 'the password is not kept in the form');
  await shot('02-sign-in-refused');

  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => { document.getElementById('sign-in-message').textContent = ''; });
    await signIn('noa', 'not the password');
    await page.waitForFunction(() => document.getElementById('sign-in-message').textContent !== '');
  }
  await page.evaluate(() => { document.getElementById('sign-in-message').textContent = ''; });
  await signIn('noa', adminPassword);
  await page.waitForFunction((text) => document.getElementById('sign-in-message').textContent === text, refusal);
  assert.equal(await page.locator('#fleet-view').isHidden(), true, 'locked: the right password does not open it');
  assert.equal(await page.locator('#footer').isHidden(), true, 'no version before signing in');
});

test('fleet: a few hundred machines, their counts, filters and search', async () => {
  await signIn('dana', adminPassword);
  await page.waitForSelector('#fleet-view:not([hidden])');
  assert.equal(await page.locator('#who-name').innerText(), 'dana');
  // The footer names the version the program itself gives.
  const version = execFileSync(serverProgram, ['--version'], { encoding: 'utf8' }).trim();
  assert.match(version, /^velkor-server \S+$/);
  assert.equal(await page.locator('#footer').isVisible(), true);
  assert.equal(await page.locator('#footer [dir=ltr]').innerText(), version);
  // A page of rows at a time, the rest a click away.
  assert.equal(await visibleRows(), 200);
  assert.equal(await page.innerText('#fleet-more-text'), `מוצגים 200 מתוך ${fleetSize} מחשבים. אפשר לצמצם בחיפוש או בסינון.`);
  await shot('03-fleet');
  await page.locator('#fleet-more').scrollIntoViewIfNeeded();
  await shot('03-fleet-page-end');
  await page.click('#fleet-more-button');
  assert.equal(await visibleRows(), fleetSize);
  assert.equal(await page.locator('#fleet-more').isHidden(), true);
  const { body } = await json('fleet');
  const counts = await page.locator('#fleet-counts .chip').allInnerTexts();
  assert.match(counts[0], new RegExp(`${fleetSize}$`));
  const critical = body.machines.filter((m) => m.critical > 0).length;
  assert.ok(critical > 0);
  assert.match(counts[2], new RegExp(`${critical}$`));

  await page.selectOption('#filter-tenant', 'מרפאת שיניים');
  assert.equal(await visibleRows(), 6);
  await page.selectOption('#filter-tenant', '');
  await page.selectOption('#filter-state', 'critical');
  assert.equal(await visibleRows(), critical);
  await page.selectOption('#filter-state', '');
  await page.fill('#filter-search', 'acme-01');
  assert.equal(await visibleRows(), 10, 'ACME-010 to ACME-019');
  await page.fill('#filter-search', '');
});

test('approval: a quarantined machine approved from the fleet', async () => {
  await page.selectOption('#filter-state', 'quarantined');
  assert.equal(await visibleRows(), 6);
  await shot('04-fleet-quarantined');
  await page.click('#fleet-rows tr:first-child button');
  await page.waitForFunction(() => document.querySelectorAll('#fleet-rows tr').length === 5);
  const listed = JSON.parse(command(['machines', '--json']));
  assert.equal(listed.filter((m) => m.quarantined).length, 5);
  await page.selectOption('#filter-state', '');
});

test('machine: its rows, and an installation of two of them queued', async () => {
  await page.click('#fleet-rows a:text-is("ACME-005")');
  await page.waitForSelector('#machine-view:not([hidden])');
  assert.equal(await page.locator('#machine-title').innerText(), 'ACME-005');
  const boxes = page.locator('#driver-rows input[type=checkbox]:not([disabled])');
  assert.ok(await boxes.count() >= 2);
  assert.equal(await page.locator('#queue-install').isDisabled(), true);
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  assert.equal(await page.locator('#queue-install').innerText(), 'התקנת הנבחרים (2)');
  await shot('05-machine-selected', true);
  await page.click('#queue-install');
  await page.waitForSelector('#job-list li');
  assert.equal(await page.locator('#machine-message').innerText(), 'המשימה נשלחה. המחשב יבצע אותה בפנייה הבאה שלו לשרת.');
  assert.equal(await page.locator('#job-list li .badge').first().innerText(), 'ממתינה');
  assert.deepEqual(await page.locator('#driver-rows .badge.queued').allInnerTexts(), ['במשימה', 'במשימה'],
    'the two rows show that a job will install them');
  const number = (await page.locator('#machine-subtitle').innerText()).match(/#(\d+)/)[1];
  const jobs = JSON.parse(command(['jobs', '--machine', '#' + number, '--json']));
  assert.equal(jobs.length, 1);
  assert.equal(jobs[0].type, 'install');
  assert.equal(jobs[0].refs.length, 2);
  await shot('06-machine-queued', true);
});

test('catalogue: a package with its reach, withdrawn by an admin', async () => {
  await page.click('#nav-catalogue');
  await page.waitForSelector('#catalogue-view:not([hidden])');
  assert.equal(await page.locator('#package-rows tr').count(), 1);
  assert.match(await page.locator('#package-rows tr').innerText(), /Intel Ethernet I219-LM/);
  await shot('10-catalogue');
  await page.click('#package-rows tr button[data-action=withdraw]');
  await page.waitForFunction(() => document.querySelector('#package-rows .badge')?.textContent === 'הוסרה');
  assert.equal(JSON.parse(command(['packages', '--json']))[0].withdrawn, true);
});

test('keys: one made and shown once, one revoked, a setup made for a customer', async () => {
  await page.click('#nav-keys');
  await page.waitForSelector('#keys-view:not([hidden])');
  const before = await page.locator('#key-rows tr').count();
  assert.equal(before, 2, 'the two keys the command line made');
  await page.selectOption('#key-tenant', 'Acme Ltd');
  await page.fill('#key-days', '30');
  await page.fill('#key-uses', '10');
  await page.click('#key-create');
  await page.waitForSelector('#key-dialog:not([hidden])');
  const key = await page.locator('#key-dialog-key').innerText();
  assert.match(key, /^[0-9a-f]{40}$/);
  await shot('08-key-shown-once');
  await page.click('#key-dialog-close');
  assert.equal(await page.locator('#key-dialog').isHidden(), true);
  assert.equal(await page.locator('#key-rows tr').count(), before + 1);
  assert.equal((await page.content()).includes(key), false, 'the key is gone from the page once closed');
  assert.match(await page.locator('#key-rows tr').first().innerText(), /0 \/ 10/);

  await page.click('#key-rows tr:first-child button');
  await page.waitForFunction(() => document.querySelector('#key-rows tr .badge').textContent === 'בוטל');
  const enrol = await fetch(serverURL + '/api/enroll.php', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ enrollKey: key, hostname: 'LATE', machineId: 'late-1' }),
  });
  assert.equal((await enrol.json()).ok, false, 'a revoked key enrols nothing');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#key-setup')]);
  const file = fs.readFileSync(await download.path());
  assert.equal(download.suggestedFilename(), 'VelkorDrivers-Setup.exe');
  assert.ok(file.subarray(0, setupAsBuilt.length).equals(setupAsBuilt), 'the build, then its trailer');
  const trailer = file.subarray(setupAsBuilt.length);
  assert.equal(trailer.subarray(-8).toString('latin1'), 'VKCFG1\0\0');
  const settings = JSON.parse(trailer.subarray(0, trailer.length - 12).toString('utf8'));
  assert.equal(settings.serverUrl, publicURL);
  const enrolled = await fetch(serverURL + '/api/enroll.php', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ enrollKey: settings.enrollKey, hostname: 'NEW-PC', machineId: 'new-pc-1' }),
  });
  assert.equal((await enrolled.json()).ok, true, "the setup's own key enrols");
  await page.waitForFunction(() => document.getElementById('key-message').textContent.startsWith('קובץ ההתקנה הורד'));
  await shot('09-keys');
  await page.click('#nav-fleet');
  await page.waitForSelector('#fleet-view:not([hidden])');
});

test('technician: one customer only, in the pages and in the JSON', async () => {
  const { body } = await json('fleet');
  const clinicMachine = body.machines.find((m) => m.tenant === 'מרפאת שיניים');
  await page.click('#sign-out');
  await page.waitForSelector('#sign-in-view:not([hidden])');
  assert.equal((await json('me')).status, 401, 'signed out');

  await signIn('eli', techPassword);
  await page.waitForSelector('#fleet-view:not([hidden])');
  await page.click('#fleet-more-button');
  assert.equal(await visibleRows(), fleetSize - 6 + 1, "Acme's machines and the one the setup's key enrolled");
  const options = await page.locator('#filter-tenant option').allInnerTexts();
  assert.deepEqual(options, ['כל הלקוחות', 'Acme Ltd']);
  const seen = await json('fleet');
  assert.ok(seen.body.machines.every((m) => m.tenant === 'Acme Ltd'));
  const other = await json('machine?number=' + clinicMachine.number);
  assert.equal(other.status, 404);
  await page.goto(serverURL + '/panel/#/machine/' + clinicMachine.number);
  await page.waitForSelector('#fleet-view:not([hidden])');
  await page.waitForFunction(() => document.getElementById('fleet-message').textContent !== '');
  assert.equal(await page.locator('#fleet-message').innerText(), 'המחשב לא נמצא, או שאינו של לקוח שלכם.');
  await shot('07-technician-fleet');
});

test('the panel asked nothing of any other server', () => {
  assert.deepEqual(panel.elsewhere, []);
});

test('the audit chain holds all of it, and verifies', () => {
  const entries = JSON.parse(command(['audit', 'list', '--limit', '100', '--json']));
  const actions = entries.filter((e) => e.address === '127.0.0.1').map((e) => `${e.actor} ${e.action}`).reverse();
  for (const expected of ['dana sign-in failed', 'noa sign-in failed', 'dana sign-in', 'dana machine approve', 'dana job add',
    'dana package withdraw', 'dana key create', 'dana key revoke', 'dana setup download', 'dana sign-out', 'eli sign-in']) {
    assert.ok(actions.includes(expected), expected + ' in ' + actions.join(', '));
  }
  assert.match(command(['audit', 'verify']), /the chain is whole/);
});
