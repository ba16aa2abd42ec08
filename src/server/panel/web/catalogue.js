// The catalogue: its packages, how far each has reached, and withdrawing one.
import { $, api, el, say, show } from './common.js';

function packageRow(entry, mayChange) {
  const p = entry.package;
  const reach = entry.reach;
  let action = null;
  if (mayChange && !entry.withdrawn) {
    action = el('button', 'secondary small', 'הסרה');
    action.type = 'button';
    action.setAttribute('aria-label', 'הסרה של ' + p.name + ' ' + p.version);
    action.addEventListener('click', async () => {
      action.disabled = true;
      const answer = await api('POST', 'packages/withdraw', { id: p.id });
      const message = $('catalogue-message');
      message.className = 'message ' + (answer.ok ? 'ok' : 'bad');
      message.replaceChildren(...(answer.ok ? ['החבילה ', el('bdi', '', p.name), ' הוסרה: היא לא תוצע עוד למחשבים.'] : [answer.error]));
      if (answer.ok) await openCatalogue();
      else action.disabled = false;
    });
  }
  const hwids = p.hwids || [];
  return el('tr', '',
    el('td', '', el('div', 'name', p.name), el('div', 'sub', [p.cls, p.type].filter(Boolean).join(' · '))),
    el('td', 'version', p.version),
    el('td', '', el('div', 'hwids', hwids.slice(0, 2).join('\n')), hwids.length > 2 ? el('div', 'sub', 'ועוד ' + (hwids.length - 2)) : null),
    el('td', '', entry.tenants.length ? entry.tenants.join(', ') : el('span', 'muted', 'כל הלקוחות')),
    el('td', 'num', String(reach.machines)),
    el('td', 'num', String(reach.installed)),
    el('td', reach.failed > 0 ? 'num red' : 'num', String(reach.failed)),
    el('td', '', entry.withdrawn ? el('span', 'badge withdrawn', 'הוסרה') : el('span', 'badge active', 'מוצעת')),
    el('td', '', action));
}

export async function openCatalogue() {
  const answer = await api('GET', 'packages');
  if (!answer.ok) return;
  $('package-rows').replaceChildren(...answer.packages.map((p) => packageRow(p, answer.mayChange)));
  $('packages-empty').hidden = answer.packages.length > 0;
  $('package-table').hidden = answer.packages.length === 0;
  $('upload-open').hidden = !answer.mayChange;
  show('catalogue-view');
}

