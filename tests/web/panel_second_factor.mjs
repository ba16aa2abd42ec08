// The panel's second factor walked in Debian's Chromium against the real
// velkor-server: a new account must enrol an authenticator after its password
// (the QR code and the secret shown, a first code confirming it, the recovery
// codes shown once); then it signs in with a code in a second step, a code used
// before is refused like a wrong password, a recovery code signs in once, and a
// mass action asks for a current code in a dialog and is then done.
// Each new view and dialog is photographed and judged by axe-core.
//   node panel_second_factor.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PanelBrowser, PanelServer, sleep, totpCode, walkOptions } from './panel_session.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const password = 'correct horse battery';
const refusal = 'שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.';

const server = new PanelServer(serverProgram);
let panel, page, secret, recoveryCodes;
// Steps after one another, so that no code is one the server took before, none
// before the clock's own (still good when a slow request reaches the server a
// step later) and none past the next one (waited for, as a person waits).
let step = 0;
const nextCode = async () => {
  step = Math.max(step + 1, Math.floor(Date.now() / 1000 / 30));
  while (step > Math.floor(Date.now() / 1000 / 30) + 1) await sleep(1000);
  return totpCode(secret, step * 30);
};

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['user', 'add', 'rina', '--role', 'admin'], password + '\n', { authenticator: false });
  await server.start();
  panel = await PanelBrowser.open(server.url, shots);
  page = panel.page;
});

after(async () => {
  if (panel) await panel.close();
  server.stop();
});

const signOut = async () => {
  await page.click('#sign-out');
  await page.waitForSelector('#sign-in-view:not([hidden])');
};

test('the code is asked for on a second step, the password kept out of the form', async () => {
  await page.fill('#sign-in-name', 'rina');
  await page.fill('#sign-in-password', password);
  await page.click('#sign-in-button');
  await page.waitForSelector('#sign-in-code-form:not([hidden])');
  assert.equal(await page.inputValue('#sign-in-password'), '', 'the password is held in memory only');
  assert.ok(!page.url().includes(password));
  await panel.shot('2fa-01-code-step');
  await page.click('#sign-in-back');
  await page.waitForSelector('#sign-in-form:not([hidden])');
});

test('a new account enrols an authenticator: QR code and secret shown, a first code confirms it', async () => {
  await panel.signIn('rina', password, '');
  await page.waitForSelector('#enrol-view:not([hidden])');
  assert.equal(await page.isHidden('#who'), true, 'not signed in before the authenticator is confirmed');
  assert.match(await page.getAttribute('#enrol-qr', 'src'), /^data:image\/svg\+xml;base64,/);
  assert.ok(await page.evaluate(() => document.getElementById('enrol-qr').naturalWidth > 0), 'the QR code is drawn');
  secret = await page.textContent('#enrol-secret');
  assert.match(secret, /^[A-Z2-7]{32}$/);
  await panel.shot('2fa-02-enrol');
  await page.fill('#enrol-code', 'abcdef');
  await page.click('#enrol-button');
  await panel.waitForText('enrol-message', 'הקוד לא התקבל. ודאו שהשעה בטלפון נכונה והזינו את הקוד הנוכחי.');
  await panel.shot('2fa-03-enrol-refused');
  await page.fill('#enrol-code', await nextCode());
  await page.click('#enrol-button');
  await page.waitForSelector('#recovery-dialog:not([hidden])');
  recoveryCodes = (await page.textContent('#recovery-dialog-codes')).split('\n');
  assert.equal(recoveryCodes.length, 10);
  for (const code of recoveryCodes) assert.match(code, /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/);
  await panel.shot('2fa-04-recovery-codes');
  await page.click('#recovery-dialog-close');
  assert.equal(await page.textContent('#recovery-dialog-codes'), '', 'not left in the page');
  assert.equal(await page.textContent('#enrol-secret'), '', 'nor the secret');
  await page.waitForSelector('#fleet-view:not([hidden])');
  await signOut();
});

test('a code used before is refused, the next one taken, and a recovery code signs in once', async () => {
  await panel.signIn('rina', password, totpCode(secret, step * 30));
  await panel.waitForText('sign-in-message', refusal);
  await panel.shot('2fa-05-code-refused');
  await panel.signIn('rina', password, '');
  await panel.waitForText('sign-in-message', refusal);
  assert.equal(await page.isHidden('#enrol-view'), true, 'once confirmed, no new enrolment without a code');
  await panel.signIn('rina', password, await nextCode());
  await page.waitForSelector('#fleet-view:not([hidden])');
  assert.equal(await page.isHidden('#recovery-dialog'), true, 'recovery codes are shown only once');
  await signOut();
  const [recovery] = recoveryCodes;
  await panel.signIn('rina', password, recovery);
  await page.waitForSelector('#fleet-view:not([hidden])');
  // In by a recovery code, a mass action still asks for the authenticator's code.
  await page.click('#nav-keys');
  await page.waitForSelector('#keys-view:not([hidden])');
  await page.selectOption('#key-tenant', 'Acme Ltd');
  await page.click('#key-create');
  await page.waitForSelector('#code-dialog:not([hidden])');
  await panel.shot('2fa-06-confirm-with-code');
  await page.fill('#code-dialog-input', '12345x');
  await page.click('#code-dialog-confirm');
  await panel.waitForText('code-dialog-message', 'הקוד לא התקבל. הזינו את הקוד הנוכחי מהאפליקציה.');
  await page.fill('#code-dialog-input', await nextCode());
  await page.click('#code-dialog-confirm');
  await page.waitForSelector('#key-dialog:not([hidden])');
  assert.match(await page.locator('#key-dialog-key').innerText(), /^[0-9a-f]{40}$/, 'made once confirmed');
  assert.equal(await page.isHidden('#code-dialog'), true);
  await page.click('#key-dialog-close');
  const actions = server.json(['audit', 'list', '--limit', '5', '--json']).map((e) => e.action);
  assert.ok(actions.includes('code confirmed') && actions.includes('code refused'), actions.join(', '));
  await signOut();
  await panel.signIn('rina', password, recovery);
  await panel.waitForText('sign-in-message', refusal);
  assert.deepEqual(panel.elsewhere, [], 'nothing was asked of any other host');
  const audit = server.command(['audit', 'list', '--limit', '100']);
  assert.ok(!audit.includes(recovery), 'a recovery code is never audited');
  assert.ok(!audit.includes(password), 'nor a password');
  assert.ok(!audit.includes(secret), 'nor the secret');
});
