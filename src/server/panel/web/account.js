// The signed-in user's own account: a new password after the current one, and
// the account's live sessions (where from, since when, last used), each of which
// can be ended.
import { $, api, el, say, show, when } from './common.js';

function sessionRow(s) {
  let action;
  if (s.current) {
    action = el('span', 'badge current', 'ההתחברות הזו');
  } else {
    action = el('button', 'secondary small', 'ניתוק');
    action.type = 'button';
    action.setAttribute('aria-label', 'ניתוק ההתחברות מ־' + s.address + ' שהתחילה ב־' + when(s.start));
    action.addEventListener('click', () => endSessions({ id: s.id }, 'ההתחברות נותקה.'));
  }
  return el('tr', '',
    el('td', 'address', s.address),
    el('td', '', when(s.start)),
    el('td', '', when(s.lastUse)),
    el('td', '', action));
}

async function endSessions(body, done) {
  const answer = await api('POST', 'account/sessions/end', body);
  if (!answer.ok) {
    say('own-sessions-message', false, answer.error);
    return;
  }
  await openAccount();
  say('own-sessions-message', true, done);
}

// The page afresh; a caller that has something to say says it after.
export async function openAccount() {
  for (const id of ['own-sessions-message', 'own-password-message']) $(id).replaceChildren();
  const answer = await api('GET', 'account');
  if (!answer.ok) return;
  $('account-subtitle').replaceChildren(el('bdi', '', answer.user.name), ' · ',
    answer.user.role === 'admin' ? 'מנהל' : 'טכנאי');
  $('own-session-rows').replaceChildren(...answer.sessions.map(sessionRow));
  $('end-other-sessions').disabled = answer.sessions.every((s) => s.current);
  show('account-view');
}

async function changePassword(event) {
  event.preventDefault();
  const fields = ['own-current', 'own-new', 'own-repeat'].map($);
  const [current, next, repeat] = fields.map((field) => field.value);
  if (next !== repeat) {
    say('own-password-message', false, 'הסיסמה החדשה והחזרה עליה אינן זהות.');
    return;
  }
  const answer = await api('POST', 'account/password', { current, password: next });
  for (const field of fields) field.value = '';
  if (!answer.ok) {
    say('own-password-message', false, answer.error);
    return;
  }
  await openAccount();
  say('own-password-message', true, 'הסיסמה שונתה. ההתחברויות האחרות של החשבון נותקו.');
}

export function wireAccount() {
  $('own-password-form').addEventListener('submit', changePassword);
  $('end-other-sessions').addEventListener('click', () => endSessions({ others: true }, 'כל ההתחברויות האחרות נותקו.'));
}
