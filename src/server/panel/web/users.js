// The users page, for admins: the support team's accounts, a new one, and each
// account's actions (a new password, disable or enable, unlock, end its
// sessions, remove). The server refuses what must not happen (the last enabled
// admin) and says why; the page only shows it.
import { $, api, el, say, show, when } from './common.js';

let removing = '';
let resetting = '';
let opener = null; // the button a dialog returns the focus to

const roleName = (role) => (role === 'admin' ? 'מנהל' : 'טכנאי');

function stateBadges(u) {
  const badges = [u.disabled ? el('span', 'badge disabled', 'מושבת') : el('span', 'badge active', 'פעיל')];
  if (u.locked) badges.push(el('span', 'badge locked', 'נעול עד ' + when(u.lockedUntil)));
  return el('div', 'badges', ...badges);
}

function actionButton(label, name, run) {
  const button = el('button', 'secondary small', label);
  button.type = 'button';
  button.setAttribute('aria-label', label + ': ' + name);
  button.addEventListener('click', () => run(button));
  return button;
}

// A change to the account name through route, then the page again.
async function change(route, name, done) {
  const answer = await api('POST', 'users/' + route, { name });
  if (!answer.ok) {
    say('users-message', false, answer.error);
    return;
  }
  await openUsers();
  say('users-message', true, done, el('bdi', '', name), '.');
}

function userRow(u) {
  const actions = el('div', 'row-actions',
    actionButton('איפוס סיסמה', u.name, (button) => openReset(u.name, button)),
    u.disabled
      ? actionButton('הפעלה', u.name, () => change('enable', u.name, 'החשבון הופעל: '))
      : actionButton('השבתה', u.name, () => change('disable', u.name, 'החשבון הושבת וההתחברויות שלו נותקו: ')),
    u.locked ? actionButton('שחרור נעילה', u.name, () => change('unlock', u.name, 'הנעילה שוחררה: ')) : null,
    u.sessions > 0 ? actionButton('ניתוק ההתחברויות', u.name, () => change('revoke', u.name, 'ההתחברויות נותקו: ')) : null,
    actionButton('הסרה', u.name, (button) => openRemove(u.name, button)));
  return el('tr', '',
    el('td', 'name', el('bdi', '', u.name)),
    el('td', '', roleName(u.role)),
    el('td', '', u.role === 'admin' ? el('span', 'muted', 'כל הלקוחות') : u.tenants.join(', ')),
    el('td', '', stateBadges(u)),
    el('td', 'num', String(u.sessions)),
    el('td', '', u.lastUsed ? when(u.lastUsed) : el('span', 'muted', 'אין')),
    el('td', '', actions));
}

function tenantChecks(tenants) {
  const chosen = new Set([...document.querySelectorAll('#user-tenants input:checked')].map((box) => box.value));
  $('user-tenants').replaceChildren(...tenants.map((name) => {
    const box = el('input');
    box.type = 'checkbox';
    box.value = name;
    box.checked = chosen.has(name);
    return el('label', 'check', box, el('span', '', name));
  }));
}

// The page afresh; a caller that has something to say says it after.
export async function openUsers() {
  for (const id of ['users-message', 'user-form-message']) $(id).replaceChildren();
  const answer = await api('GET', 'users');
  if (!answer.ok) {
    say('users-message', false, answer.error);
    show('users-view');
    return;
  }
  tenantChecks(answer.tenants);
  $('user-rows').replaceChildren(...answer.users.map(userRow));
  show('users-view');
}

function closeDialog(id) {
  $(id).hidden = true;
  if (opener && opener.isConnected) opener.focus();
  else $('user-name').focus();
}

function openReset(name, button) {
  resetting = name;
  opener = button;
  $('user-password-name').textContent = name;
  $('user-password-new').value = '';
  $('user-password-message').textContent = '';
  $('user-password-dialog').hidden = false;
  $('user-password-new').focus();
}

function openRemove(name, button) {
  removing = name;
  opener = button;
  $('user-remove-name').textContent = name;
  $('user-remove-message').textContent = '';
  $('user-remove-dialog').hidden = false;
  $('user-remove-cancel').focus();
}

async function addUser(event) {
  event.preventDefault();
  const body = {
    name: $('user-name').value.trim(),
    role: $('user-role').value,
    tenants: [...document.querySelectorAll('#user-tenants input:checked')].map((box) => box.value),
    password: $('user-password').value,
  };
  if (body.role === 'admin') body.tenants = [];
  const answer = await api('POST', 'users', body);
  $('user-password').value = '';
  if (!answer.ok) {
    say('user-form-message', false, answer.error);
    return;
  }
  $('user-name').value = '';
  await openUsers();
  say('user-form-message', true, 'המשתמש נוסף: ', el('bdi', '', body.name), '.');
}

function wireDialogs() {
  $('user-password-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = await api('POST', 'users/password', { name: resetting, password: $('user-password-new').value });
    $('user-password-new').value = '';
    if (!answer.ok) {
      say('user-password-message', false, answer.error);
      return;
    }
    closeDialog('user-password-dialog');
    await openUsers();
    say('users-message', true, 'הסיסמה אופסה וההתחברויות של החשבון נותקו: ', el('bdi', '', resetting), '.');
  });
  $('user-password-cancel').addEventListener('click', () => closeDialog('user-password-dialog'));
  $('user-remove-confirm').addEventListener('click', async () => {
    const answer = await api('POST', 'users/remove', { name: removing });
    if (!answer.ok) {
      say('user-remove-message', false, answer.error);
      return;
    }
    closeDialog('user-remove-dialog');
    await openUsers();
    say('users-message', true, 'המשתמש הוסר: ', el('bdi', '', removing), '.');
  });
  $('user-remove-cancel').addEventListener('click', () => closeDialog('user-remove-dialog'));
  for (const id of ['user-password-dialog', 'user-remove-dialog']) {
    $(id).addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeDialog(id);
    });
  }
}

export function wireUsers() {
  $('user-form').addEventListener('submit', addUser);
  const showTenants = () => { $('user-tenants-box').hidden = $('user-role').value === 'admin'; };
  $('user-role').addEventListener('change', showTenants);
  showTenants();
  wireDialogs();
}
