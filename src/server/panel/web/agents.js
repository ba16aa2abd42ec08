// The agent's versions: the fleet by version (a chart, and the same numbers in a
// table for those who cannot see it), the published versions' rollouts, and for
// an admin the changes to them and the tenants' pins.
import { $, api, el, say, show, when } from './common.js';

function chartBar(entry, most, newest) {
  const fill = el('div', entry.version === newest ? 'fill newest' : 'fill');
  fill.style.width = (most > 0 ? Math.round(entry.machines * 100 / most) : 0) + '%';
  return el('div', 'version-bar', el('span', 'version', entry.version || 'לא דווחה'), el('div', 'track', fill),
    el('span', 'num', String(entry.machines)));
}

function drawFleet(fleet, newest) {
  const most = Math.max(0, ...fleet.map((f) => f.machines));
  $('agents-chart').replaceChildren(...fleet.map((f) => chartBar(f, most, newest)));
  $('agents-fleet-rows').replaceChildren(...fleet.map((f) =>
    el('tr', '', el('td', 'version', f.version || 'לא דווחה'), el('td', 'num', String(f.machines)))));
}

function stage(v) {
  if (v.withdrawn) return [el('span', 'badge withdrawn', 'נמשכה')];
  if (v.paused) return [el('span', 'badge failed', 'ההפצה עצורה'), el('div', 'sub reason', v.pauseReason)];
  const rings = ['מחשבי פיילוט', 'חלק מהמחשבים', 'כל המחשבים'];
  return [el('span', v.ring < 2 ? 'badge running' : 'badge active', rings[v.ring])];
}

function change(label, name, route, v, done) {
  const button = el('button', 'secondary small', label);
  button.type = 'button';
  button.dataset.action = name;
  button.setAttribute('aria-label', label + ': ' + v.version);
  button.addEventListener('click', async () => {
    button.disabled = true;
    const answer = await api('POST', route, { version: v.version });
    say('agents-message', answer.ok, answer.ok ? 'הגרסה ' + v.version + ' ' + done : answer.error);
    if (answer.ok) await openAgents();
    else button.disabled = false;
  });
  return button;
}

function actions(v, mayChange) {
  if (!mayChange || v.withdrawn) return null;
  return el('div', 'row-actions',
    !v.paused && v.ring < 2 ? change('קידום לשלב הבא', 'promote', 'agents/promote', v, 'עברה לשלב הבא.') : null,
    v.paused ? change('חידוש ההפצה', 'resume', 'agents/resume', v, 'מוצעת שוב. הכישלונות נספרים מעכשיו.')
      : change('עצירה', 'pause', 'agents/pause', v, 'נעצרה.'),
    change('משיכה', 'withdraw', 'agents/withdraw', v, 'נמשכה: היא לא תוצע עוד.'));
}

function versionRow(v, mayChange) {
  const row = el('tr', '',
    el('td', 'version', v.version),
    el('td', '', when(v.published)),
    el('td', 'stage', ...stage(v)),
    el('td', 'num', String(v.machines)),
    el('td', 'num', String(v.updated)),
    el('td', v.rolledBack > 0 ? 'num red' : 'num', String(v.rolledBack)),
    el('td', v.refused > 0 ? 'num red' : 'num', String(v.refused)),
    el('td', v.overdue > 0 ? 'num red' : 'num', String(v.overdue)),
    el('td', '', v.pinnedBy.length ? v.pinnedBy.join(', ') : el('span', 'muted', '—')),
    el('td', '', actions(v, mayChange)));
  row.dataset.version = v.version;
  return row;
}

function drawNewest(versions, trialHours) {
  const newest = versions.find((v) => v.newest);
  $('agents-newest').hidden = !newest;
  if (!newest) return;
  const failures = newest.rolledBack + newest.overdue;
  $('agents-newest').replaceChildren(
    el('h2', '', 'הגרסה החדשה: ', el('bdi', 'version', newest.version)),
    el('div', 'badges', ...stage(newest)),
    el('div', 'sub', 'כישלונות: ' + failures + ' (' + newest.rolledBack + ' חזרו לגרסה הקודמת, ' + newest.overdue +
      ' לא דיווחו בה תוך ' + trialHours + ' שעות). עודכנו: ' + newest.updated + '.'),
    // Not a failure of the rollout, which goes on; but the operator should see it.
    ...(newest.refused > 0 ? [el('div', 'sub red', 'סירבו לעדכון: ' + newest.refused +
      ' (ההפצה אינה נעצרת בשל כך).')] : []));
}

function options(select, values) {
  select.replaceChildren(...values.map((v) => {
    const option = el('option', '', v);
    option.value = v;
    return option;
  }));
}

export async function openAgents() {
  const answer = await api('GET', 'agents');
  if (!answer.ok) return;
  const newest = answer.versions.find((v) => v.newest);
  drawFleet(answer.fleet, newest ? newest.version : '');
  drawNewest(answer.versions, answer.trialHours);
  $('agents-rows').replaceChildren(...answer.versions.map((v) => versionRow(v, answer.mayChange)));
  $('agents-versions-card').hidden = !answer.mayChange;
  $('agents-empty').hidden = answer.versions.length > 0;
  $('agents-table').hidden = answer.versions.length === 0;
  $('agents-pin-form').hidden = !answer.mayChange || answer.versions.length === 0;
  options($('agents-pin-tenant'), answer.tenants);
  options($('agents-pin-version'), answer.versions.filter((v) => !v.withdrawn).map((v) => v.version));
  show('agents-view');
}

async function pin(route, body, done) {
  const answer = await api('POST', route, body);
  say('agents-message', answer.ok, answer.ok ? done : answer.error);
  if (answer.ok) await openAgents();
}

export function wireAgents() {
  $('agents-pin-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const tenant = $('agents-pin-tenant').value;
    const version = $('agents-pin-version').value;
    await pin('agents/pin', { tenant, version }, 'הלקוח ' + tenant + ' מקובע לגרסה ' + version + '.');
  });
  $('agents-unpin').addEventListener('click', async () => {
    const tenant = $('agents-pin-tenant').value;
    await pin('agents/unpin', { tenant }, 'הלקוח ' + tenant + ' מקבל שוב את הגרסה החדשה בשלבים.');
  });
}
