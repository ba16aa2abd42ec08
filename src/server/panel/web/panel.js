// The control panel's entry: signing in and out, and which view the address names.
import { $, api, onSessionEnded, setCsrfToken } from './common.js';
import { forgetApprovals, openApprovals, wireApprovals } from './approvals.js';
import { openAgents, wireAgents } from './agents.js';
import { openCatalogue, wireCatalogue } from './catalogue.js';
import { forgetFleet, openFleet, wireFleet } from './fleet.js';
import { openKeys, wireKeys } from './keys.js';
import { forgetMachine, openMachine, wireMachine } from './machine.js';
import { wireRolloutSettings } from './rollout.js';
import { resetSignIn, wireSignIn } from './sign_in.js';
import { wireUpload } from './upload.js';
import { openUsers, wireUsers } from './users.js';
import { openAccount, wireAccount } from './account.js';

let signedIn = false;

function showSignIn(message) {
  signedIn = false;
  setCsrfToken('');
  $('who').hidden = true;
  $('nav').hidden = true;
  $('footer').hidden = true;
  resetSignIn(message);
}

function enter(answer) {
  signedIn = true;
  setCsrfToken(answer.csrf);
  $('who').hidden = false;
  $('nav').hidden = false;
  $('who-name').textContent = answer.user.name;
  $('who-role').textContent = answer.user.role === 'admin' ? 'מנהל' : 'טכנאי';
  $('nav-users').hidden = answer.user.role !== 'admin';
  $('server-version').textContent = answer.version;
  $('footer').hidden = false;
  route();
}

async function route() {
  if (!signedIn) return;
  const match = location.hash.match(/^#\/machine\/(\d+)$/);
  if (match) await openMachine(Number(match[1]));
  else if (location.hash === '#/keys') await openKeys();
  else if (location.hash === '#/catalogue') await openCatalogue();
  else if (location.hash === '#/approvals') await openApprovals();
  else if (location.hash === '#/agents') await openAgents();
  else if (location.hash === '#/users' && !$('nav-users').hidden) await openUsers();
  else if (location.hash === '#/account') await openAccount();
  else await openFleet();
}

$('sign-out').addEventListener('click', async () => {
  await api('POST', 'signout');
  forgetFleet();
  forgetMachine();
  forgetApprovals();
  // The next one to sign in starts at the fleet, not on this user's last page.
  history.replaceState(null, '', location.pathname);
  showSignIn('');
});
onSessionEnded(() => showSignIn(''));
wireSignIn(enter);
wireFleet();
wireMachine();
wireKeys();
wireApprovals();
wireCatalogue();
wireAgents();
wireRolloutSettings();
wireUpload();
wireUsers();
wireAccount();
window.addEventListener('hashchange', route);

const me = await api('GET', 'me');
if (me.ok) enter(me);
else showSignIn('');
