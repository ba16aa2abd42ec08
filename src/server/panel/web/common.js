// What every view of the control panel shares: building elements, the JSON API
// with the session's CSRF token, times, and which view shows. Every text from the
// server reaches the page as text (textContent), never as markup.

export const $ = (id) => document.getElementById(id);

// An element with classes and children; strings become text.
export function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) {
    if (child == null) continue;
    node.append(typeof child === 'string' || typeof child === 'number' ? String(child) : child);
  }
  return node;
}

let csrf = '';
let sessionEnded = () => {};

export const csrfToken = () => csrf;
export function setCsrfToken(token) {
  csrf = token;
}
// Called when the server says the session is over.
export function onSessionEnded(handler) {
  sessionEnded = handler;
}

// Asks in a dialog for a current code and confirms it with the server: whether
// it was taken. Mass actions ask for one within the last few minutes.
export function confirmWithCode() {
  return new Promise((resolve) => {
    const dialog = $('code-dialog');
    const input = $('code-dialog-input');
    const done = (taken) => {
      dialog.hidden = true;
      input.value = '';
      $('code-dialog-message').textContent = '';
      $('code-dialog-form').onsubmit = null;
      $('code-dialog-cancel').onclick = null;
      resolve(taken);
    };
    $('code-dialog-form').onsubmit = async (event) => {
      event.preventDefault();
      const answer = await send('POST', 'confirm', { code: input.value.trim() });
      if (answer.ok) done(true);
      else $('code-dialog-message').textContent = answer.error;
    };
    $('code-dialog-cancel').onclick = () => done(false);
    dialog.hidden = false;
    input.focus();
  });
}

// A request of the API; a mass action refused for want of a recent code is asked
// for one and sent again.
export async function api(method, path, body) {
  const answer = await send(method, path, body);
  if (answer.needsCode && await confirmWithCode()) return send(method, path, body);
  return answer;
}

async function send(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
  const response = await fetch('api/' + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), credentials: 'same-origin' });
  let answer = {};
  try {
    answer = await response.json();
  } catch {
    answer = { ok: false, error: 'תשובה לא צפויה מהשרת (' + response.status + ').' };
  }
  if (response.status === 401 && path !== 'signin') sessionEnded();
  return answer;
}

export function when(seconds) {
  if (!seconds) return 'אף פעם';
  return new Date(seconds * 1000).toLocaleString('he-IL', { dateStyle: 'short', timeStyle: 'short' });
}

// A status line: its colour by the outcome, its parts as text or elements.
export function say(id, ok, ...parts) {
  const line = $(id);
  line.className = 'message ' + (ok ? 'ok' : 'bad');
  line.replaceChildren(...parts);
}

const views = ['sign-in-view', 'enrol-view', 'fleet-view', 'machine-view', 'catalogue-view', 'keys-view', 'approvals-view', 'agents-view', 'users-view', 'account-view'];
const links = [['nav-fleet', ['fleet-view', 'machine-view']], ['nav-catalogue', ['catalogue-view']], ['nav-keys', ['keys-view']], ['nav-approvals', ['approvals-view']], ['nav-agents', ['agents-view']],
  ['nav-users', ['users-view']], ['nav-account', ['account-view']]];

export function show(view) {
  for (const id of views) $(id).hidden = id !== view;
  for (const [link, of] of links) {
    if (of.includes(view)) $(link).setAttribute('aria-current', 'page');
    else $(link).removeAttribute('aria-current');
  }
}
