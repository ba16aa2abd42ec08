// The users page and the user's own account walked in Debian's Chromium against
// the real velkor-server: an admin adds a technician, resets a password, unlocks,
// disables (the account's session dead at once) and enables an account, is
// refused disabling the last enabled admin, removes an account after a
// confirmation; then ends one of their own sessions and changes their own
// password. A technician sees no users page. Every view and dialog is
// photographed and judged by axe-core; the audit chain verifies at the end.
//   node panel_users.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PanelBrowser, PanelServer, authenticators, codeWithinReach, nextCode, walkOptions } from './panel_session.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const adminPassword = 'correct horse battery';
const techPassword = 'technician staple';
const lastAdmin = 'זהו המנהל הפעיל האחרון: אי אפשר להשבית או להסיר אותו. הוסיפו או הפעילו מנהל אחר קודם.';

const server = new PanelServer(serverProgram);
let serverURL, panel, page;
const shot = (name) => panel.shot(name);
const users = () => server.json(['user', 'list', '--json']);
const userNamed = (name) => users().find((u) => u.name === name);
const rowOf = (name) => page.locator('#user-rows tr', { has: page.locator(`td:first-child bdi:text-is("${name}")`) });
const messageIs = (id, text) => page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);

// A session of the panel opened outside the browser, as a second device would.
async function signInElsewhere(name, password) {
  await codeWithinReach(name);
  const next = nextCode(name);
  const response = await fetch(serverURL + '/panel/api/signin', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, password, code: next.code }),
  });
  assert.equal(response.status, 200, `${name} signs in`);
  authenticators.get(name).step = next.step;
  return response.headers.get('set-cookie').split(';')[0];
}
const statusWith = async (cookie) => (await fetch(serverURL + '/panel/api/me', { headers: { Cookie: cookie } })).status;

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['tenant', 'add', 'מרפאת שיניים']);
  server.command(['user', 'add', 'dana', '--role', 'admin'], adminPassword + '\n');
  server.command(['user', 'add', 'eli', '--role', 'technician', '--tenant', 'Acme Ltd'], techPassword + '\n');
  serverURL = await server.start();
  panel = await PanelBrowser.signedIn(serverURL, shots, 'dana', adminPassword);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

test('users: the list, and a technician added for one customer', async () => {
  await page.click('#nav-users');
  await page.waitForSelector('#users-view:not([hidden])');
  assert.equal(await page.locator('#user-rows tr').count(), 2);
  assert.equal(await page.locator('#user-tenants-box').isHidden(), false, 'a technician is the default role');
  await page.fill('#user-name', 'noa');
  await page.fill('#user-password', 'short');
  await page.click('#user-add');
  await messageIs('user-form-message', 'סיסמה צריכה להכיל לפחות 10 תווים.');
  await page.fill('#user-password', 'noa technician');
  await page.click('#user-add');
  await messageIs('user-form-message', 'טכנאי צריך לפחות לקוח אחד.');
  await page.fill('#user-password', 'noa technician');
  await page.check('#user-tenants input[value="מרפאת שיניים"]');
  await page.click('#user-add');
  await messageIs('user-form-message', 'המשתמש נוסף: noa.');
  assert.equal(await page.inputValue('#user-password'), '', 'the password is not kept in the form');
  assert.deepEqual(userNamed('noa').tenants, ['מרפאת שיניים']);
  assert.match(await rowOf('noa').innerText(), /טכנאי\s+מרפאת שיניים\s+פעיל/);
  await shot('50-users');
});

test('users: a password reset in its dialog, and a lock lifted', async () => {
  const elsewhere = await signInElsewhere('eli', techPassword);
  await rowOf('eli').locator('button:text-is("איפוס סיסמה")').click();
  await page.waitForSelector('#user-password-dialog:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'user-password-new');
  await shot('51-users-reset-dialog');
  await page.fill('#user-password-new', 'a fresh staple');
  await page.click('#user-password-form button[type=submit]');
  await page.waitForSelector('#user-password-dialog', { state: 'hidden' });
  assert.equal(await statusWith(elsewhere), 401, 'a reset password ends the sessions');

  // Five failures, and the attempt after them finds the lock.
  for (let i = 0; i < 6; i++) {
    await fetch(serverURL + '/panel/api/signin', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'eli', password: 'a wrong guess' }) });
  }
  await page.click('#nav-fleet');
  await page.click('#nav-users');
  await rowOf('eli').locator('.badge.locked').waitFor();
  await rowOf('eli').locator('button:text-is("שחרור נעילה")').click();
  await messageIs('users-message', 'הנעילה שוחררה: eli.');
  assert.equal(userNamed('eli').locked, false);
  await signInElsewhere('eli', 'a fresh staple');
});

test('users: disabling ends a session at once; the last enabled admin stays', async () => {
  const elsewhere = await signInElsewhere('eli', 'a fresh staple');
  await page.click('#nav-fleet');
  await page.click('#nav-users');
  // The list is asked for again on opening: until it answers, the row is the old one.
  for (let i = 0; i < 150 && !/\t2\t/.test(await rowOf('eli').innerText()); i++) await page.waitForTimeout(100);
  assert.match(await rowOf('eli').innerText(), /\t2\t/, 'its two live sessions listed');
  await rowOf('eli').locator('button:text-is("השבתה")').click();
  await messageIs('users-message', 'החשבון הושבת וההתחברויות שלו נותקו: eli.');
  assert.equal(await statusWith(elsewhere), 401, 'its very next request is refused');
  assert.equal(await rowOf('eli').locator('.badge.disabled').innerText(), 'מושבת');
  await shot('52-users-disabled');

  await rowOf('dana').locator('button:text-is("השבתה")').click();
  await messageIs('users-message', lastAdmin);
  assert.equal(userNamed('dana').disabled, false);
  await shot('53-users-last-admin');

  await rowOf('eli').locator('button:text-is("הפעלה")').click();
  await messageIs('users-message', 'החשבון הופעל: eli.');
  assert.equal(await statusWith(elsewhere), 401, 'an ended session stays ended');
});

test('users: removal asks first, and can be cancelled', async () => {
  await rowOf('noa').locator('button:text-is("הסרה")').click();
  await page.waitForSelector('#user-remove-dialog:not([hidden])');
  await shot('54-users-remove-dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#user-remove-dialog', { state: 'hidden' });
  assert.ok(userNamed('noa'), 'cancelled: still there');
  await rowOf('noa').locator('button:text-is("הסרה")').click();
  await page.click('#user-remove-confirm');
  await messageIs('users-message', 'המשתמש הוסר: noa.');
  assert.equal(userNamed('noa'), undefined);
  assert.equal(await page.locator('#user-rows tr').count(), 2);
});

test('my account: sessions seen and one ended, then a new password', async () => {
  const other = await signInElsewhere('dana', adminPassword);
  await page.click('#nav-account');
  await page.waitForSelector('#account-view:not([hidden])');
  assert.equal(await page.locator('#own-session-rows tr').count(), 2);
  assert.equal(await page.locator('#own-session-rows .badge.current').count(), 1);
  assert.match(await page.locator('#own-session-rows tr').first().innerText(), /127\.0\.0\.1/);
  await shot('55-account');
  await page.locator('#own-session-rows tr button:text-is("ניתוק")').click();
  await messageIs('own-sessions-message', 'ההתחברות נותקה.');
  assert.equal(await statusWith(other), 401);
  assert.equal(await page.locator('#own-session-rows tr').count(), 1);

  await page.fill('#own-current', 'not my password');
  await page.fill('#own-new', 'a newer horse');
  await page.fill('#own-repeat', 'a newer horse');
  await page.click('#own-password-save');
  await messageIs('own-password-message', 'הסיסמה הנוכחית שגויה, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.');
  await page.fill('#own-current', adminPassword);
  await page.fill('#own-new', 'a newer horse');
  await page.fill('#own-repeat', 'a newer horse');
  await page.click('#own-password-save');
  await messageIs('own-password-message', 'הסיסמה שונתה. ההתחברויות האחרות של החשבון נותקו.');
  assert.equal(await page.inputValue('#own-current'), '');
  await shot('56-account-password-changed');
  assert.equal((await panel.json('me')).status, 200, 'this session stays');
  await signInElsewhere('dana', 'a newer horse');
});

test('a technician has no users page, in the page or in the JSON', async () => {
  await page.click('#sign-out');
  await page.waitForSelector('#sign-in-view:not([hidden])');
  await panel.signIn('eli', 'a fresh staple');
  await page.waitForSelector('#fleet-view:not([hidden])');
  assert.equal(await page.locator('#nav-users').isHidden(), true);
  assert.equal((await panel.json('users')).status, 403);
  await page.goto(serverURL + '/panel/#/users');
  await page.waitForSelector('#fleet-view:not([hidden])');
  await page.click('#nav-account');
  await page.waitForSelector('#account-view:not([hidden])');
  assert.equal(await page.locator('#own-session-rows tr').count(), 1);
  await shot('57-account-technician');
});

test('the panel asked nothing of any other server, and the audit chain holds it all', () => {
  assert.deepEqual(panel.elsewhere, []);
  const entries = server.json(['audit', 'list', '--limit', '200', '--json']);
  const actions = entries.map((e) => `${e.actor} ${e.action}`);
  for (const expected of ['dana user add', 'dana user passwd', 'dana user unlock', 'dana user disable', 'dana user enable',
    'dana user remove', 'dana session end', 'dana password change refused', 'dana password change']) {
    assert.ok(actions.includes(expected), expected + ' in ' + actions.join(', '));
  }
  assert.match(server.command(['audit', 'verify']), /the chain is whole/);
});
