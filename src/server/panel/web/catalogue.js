// The catalogue: its packages, how far each has reached, its staged rollout, and
// withdrawing one.
import { $, api, el, say, show, when } from './common.js';
import { openRolloutSettings } from './rollout.js';

// Where a package's rollout stands, as a badge and a line under it.
function stage(entry, share) {
  const r = entry.rollout;
  if (entry.withdrawn) return [el('span', 'badge withdrawn', 'הוסרה')];
  if (r.paused) {
    return [el('span', 'badge failed', 'ההפצה עצורה'), el('div', 'sub reason', r.pauseReason), el('div', 'sub', when(r.pausedAt))];
  }
  const rings = ['מחשבי פיילוט', share + '% מהמחשבים', 'כל המחשבים'];
  const counted = r.ring < 2 ? el('div', 'sub', 'בשלב הזה: ' + r.ringInstalled + ' הותקנו, ' + r.ringFailed + ' נכשלו') : null;
  return [el('span', r.ring < 2 ? 'badge running' : 'badge active', rings[r.ring]), counted];
}

// A small button that posts one change of the package and shows the outcome.
function change(label, name, route, p, done) {
  const button = el('button', 'secondary small', label);
  button.type = 'button';
  button.setAttribute('aria-label', label + ': ' + p.name + ' ' + p.version);
  button.addEventListener('click', async () => {
    button.disabled = true;
    const answer = await api('POST', route, { id: p.id });
    say('catalogue-message', answer.ok, ...(answer.ok ? ['החבילה ', el('bdi', '', p.name), ' ' + done] : [answer.error]));
    if (answer.ok) await openCatalogue();
    else button.disabled = false;
  });
  button.dataset.action = name;
  return button;
}

function actions(entry, mayChange) {
  const p = entry.package;
  const r = entry.rollout;
  if (!mayChange || entry.withdrawn) return null;
  return el('div', 'row-actions',
    !r.paused && r.ring < 2 ? change('קידום לשלב הבא', 'promote', 'packages/promote', p, 'עברה לשלב הבא בהפצה.') : null,
    r.paused ? change('חידוש ההפצה', 'resume', 'packages/resume', p, 'מוצעת שוב. הכישלונות נספרים מעכשיו.') : change('עצירה', 'pause', 'packages/pause', p, 'נעצרה: היא לא תוצע עד שתחודש.'),
    change('הסרה', 'withdraw', 'packages/withdraw', p, 'הוסרה: היא לא תוצע עוד למחשבים.'));
}

function packageRow(entry, mayChange, share) {
  const p = entry.package;
  const reach = entry.reach;
  const hwids = p.hwids || [];
  const row = el('tr', '',
    el('td', '', el('div', 'name', p.name), el('div', 'sub', [p.cls, p.type].filter(Boolean).join(' · '))),
    el('td', 'version', p.version),
    el('td', '', el('div', 'hwids', hwids.slice(0, 2).join('\n')), hwids.length > 2 ? el('div', 'sub', 'ועוד ' + (hwids.length - 2)) : null),
    el('td', '', entry.tenants.length ? entry.tenants.join(', ') : el('span', 'muted', 'כל הלקוחות')),
    el('td', 'num', String(reach.machines)),
    el('td', 'num', String(reach.installed)),
    el('td', reach.failed > 0 ? 'num red' : 'num', String(reach.failed)),
    el('td', 'stage', ...stage(entry, share)),
    el('td', '', actions(entry, mayChange)));
  row.dataset.package = p.id;
  return row;
}

export async function openCatalogue() {
  const [answer, rollout] = await Promise.all([api('GET', 'packages'), api('GET', 'rollout')]);
  if (!answer.ok || !rollout.ok) return;
  const share = rollout.settings.ringShare;
  $('package-rows').replaceChildren(...answer.packages.map((p) => packageRow(p, answer.mayChange, share)));
  $('packages-empty').hidden = answer.packages.length > 0;
  $('package-table').hidden = answer.packages.length === 0;
  $('rollout-settings').hidden = !rollout.mayChange;
  show('catalogue-view');
}

export function wireCatalogue() {
  $('rollout-settings').addEventListener('click', () => openRolloutSettings(openCatalogue));
}
