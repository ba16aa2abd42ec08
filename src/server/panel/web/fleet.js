// The fleet: every machine the user may see, its counts, filters and search.
import { $, api, el, show, when } from './common.js';

const staleDays = 7; // past this, "not seen for N days" shows in red
const day = 86400;
export const stateLabels = { quarantined: 'בהסגר', clone: 'משוכפל', restart: 'נדרשת הפעלה מחדש', wuerror: 'שגיאת Windows Update', revoked: 'בוטל', readmitted: 'אושר מחדש', pilot: 'פיילוט' };

let fleet = null; // the last answer

export function lastSeen(m, now) {
  if (!m.lastSeen) return el('span', 'muted', 'טרם נראה');
  const days = Math.floor((now - m.lastSeen) / day);
  if (days > staleDays) return el('span', 'stale', 'לא נראה ' + days + ' ימים');
  return el('span', '', when(m.lastSeen));
}

export function statesOf(m) {
  const states = [];
  if (m.quarantined) states.push('quarantined');
  if (m.clone) states.push('clone');
  if (m.revoked) states.push('revoked');
  if (m.revoked && m.readmitted) states.push('readmitted');
  if (m.rebootRequired) states.push('restart');
  if (m.wuError) states.push('wuerror');
  if (m.pilot) states.push('pilot');
  return states;
}

const isStale = (m, now) => !m.lastSeen || now - m.lastSeen > staleDays * day;

export async function openFleet() {
  const answer = await api('GET', 'fleet');
  if (!answer.ok) return;
  fleet = answer;
  const tenantFilter = $('filter-tenant');
  const chosen = tenantFilter.value;
  tenantFilter.replaceChildren(el('option', '', 'כל הלקוחות'));
  tenantFilter.firstChild.value = '';
  for (const name of answer.tenants) {
    const option = el('option', '', name);
    option.value = name;
    tenantFilter.append(option);
  }
  tenantFilter.value = answer.tenants.includes(chosen) ? chosen : '';
  drawFleet();
  show('fleet-view');
}

function fleetFilter(m, now) {
  const tenant = $('filter-tenant').value;
  const state = $('filter-state').value;
  const search = $('filter-search').value.trim().toLowerCase();
  if (tenant && m.tenant !== tenant) return false;
  if (search && !(m.hostname + ' ' + (m.computer.name || '')).toLowerCase().includes(search)) return false;
  switch (state) {
    case 'updates': return m.updates > 0;
    case 'critical': return m.critical > 0;
    case 'restart': return m.rebootRequired;
    case 'stale': return isStale(m, now);
    case 'wuerror': return !!m.wuError;
    case 'quarantined': return m.quarantined;
    case 'clone': return m.clone;
    case 'pilot': return m.pilot;
    default: return true;
  }
}

function drawCounts(machines, now) {
  const count = (test) => machines.filter(test).length;
  const chip = (label, value, colour) => el('span', 'chip ' + colour, label, el('strong', '', String(value)));
  $('fleet-counts').replaceChildren(
    chip('מחשבים', machines.length, ''),
    chip('עם עדכונים', count((m) => m.updates > 0), 'cyan'),
    chip('קריטיים', count((m) => m.critical > 0), 'red'),
    chip('הפעלה מחדש', count((m) => m.rebootRequired), 'orange'),
    chip('לא נראו ' + staleDays + ' ימים', count((m) => isStale(m, now)), 'red'),
    chip('בהסגר', count((m) => m.quarantined), 'orange'),
  );
}

function fleetRow(m, now) {
  const computer = [m.computer.manufacturer, m.computer.model].filter(Boolean).join(' ');
  const link = el('a', 'host', m.hostname || m.computer.name || ('#' + m.number));
  link.href = '#/machine/' + m.number;
  const badges = el('div', 'badges', ...statesOf(m).map((s) => el('span', 'badge ' + s, stateLabels[s])));
  let action = null;
  if (m.quarantined && !m.revoked) { // a revoked one is readmitted from its own page
    action = el('button', 'secondary small', 'אישור');
    action.type = 'button';
    action.setAttribute('aria-label', 'אישור ' + (m.hostname || m.number));
    action.addEventListener('click', async () => {
      action.disabled = true;
      const answer = await api('POST', 'approve', { machine: m.number });
      if (answer.ok) await openFleet();
      else action.disabled = false;
    });
  }
  const row = el('tr', m.critical > 0 ? 'critical' : '',
    el('td', '', link, el('div', 'sub', computer)),
    el('td', '', m.tenant),
    el('td', '', lastSeen(m, now)),
    el('td', 'num', String(m.updates)),
    el('td', m.critical > 0 ? 'num red' : 'num', String(m.critical)),
    el('td', '', badges),
    el('td', '', action));
  return row;
}

// A fleet of thousands is drawn a page at a time: drawing every row would keep
// the browser busy for seconds before anything can be clicked, and nobody reads
// past the first few hundred without searching or filtering.
const pageRows = 200;
let drawnRows = pageRows;

function drawFleet() {
  if (!fleet) return;
  const now = fleet.now;
  drawCounts(fleet.machines, now);
  const shown = fleet.machines.filter((m) => fleetFilter(m, now));
  const drawn = shown.slice(0, drawnRows);
  $('fleet-rows').replaceChildren(...drawn.map((m) => fleetRow(m, now)));
  $('fleet-empty').hidden = shown.length > 0;
  $('fleet-table').hidden = shown.length === 0;
  $('fleet-more').hidden = drawn.length === shown.length;
  $('fleet-more-text').textContent = `מוצגים ${drawn.length.toLocaleString('he-IL')} מתוך ` +
    `${shown.length.toLocaleString('he-IL')} מחשבים. אפשר לצמצם בחיפוש או בסינון.`;
}

// A new filter or search starts again from the first page.
function redrawFromTop() {
  drawnRows = pageRows;
  drawFleet();
}

export function wireFleet() {
  for (const id of ['filter-tenant', 'filter-state']) $(id).addEventListener('change', redrawFromTop);
  $('filter-search').addEventListener('input', redrawFromTop);
  $('fleet-more-button').addEventListener('click', () => {
    drawnRows += pageRows;
    drawFleet();
  });
}

export function forgetFleet() {
  fleet = null;
  drawnRows = pageRows;
}
