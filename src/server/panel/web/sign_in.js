// Signing in, in two steps (the password, then the authenticator's code), and the
// enrolment of an authenticator for an account that has none. The password is
// kept in this module's memory between the steps only: never in the address,
// never in storage, cleared once the server has answered.
import { $, api, show } from './common.js';

let typed = null; // { name, password } between the steps

function backToPassword(message) {
  typed = null;
  $('sign-in-code').value = '';
  $('sign-in-code-form').hidden = true;
  $('sign-in-form').hidden = false;
  show('sign-in-view');
  $('sign-in-message').textContent = message;
  $('sign-in-name').focus();
}

function showRecoveryCodes(codes) {
  $('recovery-dialog-codes').textContent = codes.join('\n');
  $('recovery-dialog').hidden = false;
  $('recovery-dialog-close').focus();
}

function showEnrolment(enrol) {
  $('enrol-qr').src = enrol.qr;
  $('enrol-secret').textContent = enrol.secret;
  $('enrol-code').value = '';
  $('enrol-message').textContent = '';
  show('enrol-view');
  $('enrol-code').focus();
}

function forgetEnrolment() {
  $('enrol-qr').removeAttribute('src');
  $('enrol-secret').textContent = '';
}

async function send(code, button) {
  button.disabled = true;
  const answer = await api('POST', 'signin', { name: typed.name, password: typed.password, code });
  button.disabled = false;
  return answer;
}

// The sign-in's forms; enter(answer) opens the panel once a session is made.
export function wireSignIn(enter) {
  $('sign-in-form').addEventListener('submit', (event) => {
    event.preventDefault();
    typed = { name: $('sign-in-name').value, password: $('sign-in-password').value };
    $('sign-in-password').value = '';
    $('sign-in-message').textContent = '';
    $('sign-in-form').hidden = true;
    $('sign-in-code-form').hidden = false;
    $('sign-in-code').focus();
  });
  $('sign-in-back').addEventListener('click', () => backToPassword(''));
  $('sign-in-code-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = await send($('sign-in-code').value.trim(), $('sign-in-code-button'));
    $('sign-in-code').value = '';
    if (answer.ok && answer.enrol) return showEnrolment(answer.enrol);
    if (!answer.ok) return backToPassword(answer.error);
    backToPassword('');
    enter(answer);
    if (answer.recoveryCodes) showRecoveryCodes(answer.recoveryCodes);
  });
  $('enrol-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const code = $('enrol-code').value.trim();
    if (!code) {
      $('enrol-message').textContent = 'הזינו את הקוד שאפליקציית האימות מציגה.';
      return;
    }
    const answer = await send(code, $('enrol-button'));
    $('enrol-code').value = '';
    if (!answer.ok) {
      $('enrol-message').textContent = 'הקוד לא התקבל. ודאו שהשעה בטלפון נכונה והזינו את הקוד הנוכחי.';
      return;
    }
    forgetEnrolment();
    backToPassword('');
    enter(answer);
    if (answer.recoveryCodes) showRecoveryCodes(answer.recoveryCodes);
  });
  $('recovery-dialog-close').addEventListener('click', () => {
    $('recovery-dialog').hidden = true;
    $('recovery-dialog-codes').textContent = '';
  });
}

// Back to the first step, with a message (a session that ended, a sign-out).
export function resetSignIn(message) {
  forgetEnrolment();
  backToPassword(message);
}
