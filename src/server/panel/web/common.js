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

export async function api(method, path, body) {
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

const views = ['sign-in-view', 'enrol-view', 'fleet-view', 'machine-view', 'catalogue-view', 'keys-view', 'approvals-view'];
const links = [['nav-fleet', ['fleet-view', 'machine-view']], ['nav-catalogue', ['catalogue-view']], ['nav-keys', ['keys-view']], ['nav-approvals', ['approvals-view']]];

export function show(view) {
  for (const id of views) $(id).hidden = id !== view;
  for (const [link, of] of links) {
    if (of.includes(view)) $(link).setAttribute('aria-current', 'page');
    else $(link).removeAttribute('aria-current');
  }
}
