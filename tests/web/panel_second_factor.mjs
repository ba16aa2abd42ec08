// The panel's second factor walked in Debian's Chromium against the real
// velkor-server: an account given an authenticator on the command line signs in
// with its first code and is shown its recovery codes once; a code used before is
// refused like a wrong password, the next one taken; a recovery code signs in
// once. Each new view and dialog is photographed and judged by axe-core.
//   node panel_second_factor.mjs --server VELKOR_SERVER --shots DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PanelBrowser, PanelServer, totpCode, walkOptions } from './panel_session.mjs';

const { server: serverProgram, shots } = walkOptions('server', 'shots');
const password = 'correct horse battery';
const refusal = 'שם המשתמש או הסיסמה שגויים, או שהחשבון ננעל לרבע שעה אחרי חמישה ניסיונות שגויים.';

const server = new PanelServer(serverProgram);
let panel, page, secret, recoveryCodes;
// Codes of steps after one another, so that none is one the server took before.
let step = 0;
const nextCode = () => {
  step = Math.max(step + 1, Math.floor(Date.now() / 1000 / 30) - 1);
  return totpCode(secret, step * 30);
};

before(async () => {
  server.command(['tenant', 'add', 'Acme Ltd']);
  server.command(['user', 'add', 'noa', '--role', 'admin'], password + '\n');
  const uri = server.command(['user', 'totp', 'noa']);
  assert.match(uri, /^otpauth:\/\/totp\/Velkor%20Drivers:noa\?secret=[A-Z2-7]{32}&/);
  secret = uri.match(/secret=([A-Z2-7]+)/)[1];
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

test('the sign-in asks for the code, and without it an account with an authenticator is refused', async () => {
  await panel.shot('2fa-01-sign-in');
  await panel.signIn('noa', password);
  await panel.waitForText('sign-in-message', refusal);
});

test('the first code confirms the authenticator and shows the recovery codes once', async () => {
  await panel.signIn('noa', password, nextCode());
  await page.waitForSelector('#recovery-dialog:not([hidden])');
  const codes = (await page.textContent('#recovery-dialog-codes')).split('\n');
  assert.equal(codes.length, 10);
  for (const code of codes) assert.match(code, /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/);
  await panel.shot('2fa-02-recovery-codes');
  await page.click('#recovery-dialog-close');
  assert.equal(await page.isHidden('#recovery-dialog'), true);
  assert.equal(await page.textContent('#recovery-dialog-codes'), '', 'not left in the page');
  await page.waitForSelector('#fleet-view:not([hidden])');
  recoveryCodes = codes;
  await signOut();
});

test('a code used before is refused, the next one taken, and a recovery code signs in once', async () => {
  const used = totpCode(secret, step * 30);
  await panel.signIn('noa', password, used);
  await panel.waitForText('sign-in-message', refusal);
  await panel.shot('2fa-03-code-refused');
  await panel.signIn('noa', password, nextCode());
  await page.waitForSelector('#fleet-view:not([hidden])');
  assert.equal(await page.isHidden('#recovery-dialog'), true, 'recovery codes are shown only once');
  await signOut();
  const [recovery] = recoveryCodes;
  await panel.signIn('noa', password, recovery);
  await page.waitForSelector('#fleet-view:not([hidden])');
  await signOut();
  await panel.signIn('noa', password, recovery);
  await panel.waitForText('sign-in-message', refusal);
  assert.deepEqual(panel.elsewhere, [], 'nothing was asked of any other host');
  const audit = server.command(['audit', 'list', '--limit', '100']);
  assert.ok(!audit.includes(recovery), 'a recovery code is never audited');
  assert.ok(!audit.includes(password), 'nor a password');
});
