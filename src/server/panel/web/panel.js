// The control panel: one page, drawn from the server's JSON. Every text from the
// server reaches the page as text (textContent), never as markup.
(() => {
  'use strict';

  const staleDays = 7; // past this, "not seen for N days" shows in red
  const day = 86400;
  const tagLabels = { critical: 'עדכון קריטי', security: 'עדכון אבטחה', update: 'דורש עדכון', ok: 'מעודכן' };
  const rowStatusLabels = { queued: 'בתור', installing: 'מתקין…', done: 'הותקן', failed: 'נכשל', skipped: 'דולג' };
  const jobStatusLabels = { queued: 'ממתינה', delivered: 'נמסרה למחשב', running: 'רצה', done: 'הסתיימה', failed: 'נכשלה', lost: 'אבדה' };
  const jobTypeLabels = { scan: 'סריקה', install_all: 'התקנת כל העדכונים', install: 'התקנת שורות נבחרות' };
  const changeLabels = { added: 'נוספה', changed: 'השתנתה', removed: 'הוסרה' };
  const stateLabels = { quarantined: 'בהסגר', clone: 'משוכפל', restart: 'נדרשת הפעלה מחדש', wuerror: 'שגיאת Windows Update', revoked: 'בוטל' };

  let csrf = '';
  let fleet = null;  // the last fleet answer
  let machine = null; // the machine shown
  const selected = new Set();

  const $ = (id) => document.getElementById(id);

  // An element with classes and children; strings become text.
  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const child of children) {
      if (child == null) continue;
      node.append(typeof child === 'string' || typeof child === 'number' ? String(child) : child);
    }
    return node;
  }

  async function api(method, path, body) {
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
    if (response.status === 401 && path !== 'signin') showSignIn('');
    return answer;
  }

  // ---- times ----
  function when(seconds) {
    if (!seconds) return 'אף פעם';
    return new Date(seconds * 1000).toLocaleString('he-IL', { dateStyle: 'short', timeStyle: 'short' });
  }

  function lastSeen(m, now) {
    if (!m.lastSeen) return el('span', 'muted', 'טרם נראה');
    const days = Math.floor((now - m.lastSeen) / day);
    if (days > staleDays) return el('span', 'stale', 'לא נראה ' + days + ' ימים');
    return el('span', '', when(m.lastSeen));
  }

  function statesOf(m, now) {
    const states = [];
    if (m.quarantined) states.push('quarantined');
    if (m.clone) states.push('clone');
    if (m.revoked) states.push('revoked');
    if (m.rebootRequired) states.push('restart');
    if (m.wuError) states.push('wuerror');
    return states;
  }

  const isStale = (m, now) => !m.lastSeen || now - m.lastSeen > staleDays * day;

  // ---- views ----
  function show(view) {
    for (const id of ['sign-in-view', 'fleet-view', 'machine-view', 'catalogue-view', 'keys-view']) $(id).hidden = id !== view;
    const links = [['nav-fleet', ['fleet-view', 'machine-view']], ['nav-catalogue', ['catalogue-view']], ['nav-keys', ['keys-view']]];
    for (const [link, views] of links) {
      if (views.includes(view)) $(link).setAttribute('aria-current', 'page');
      else $(link).removeAttribute('aria-current');
    }
  }

  function showSignIn(message) {
    csrf = '';
    $('who').hidden = true;
    $('nav').hidden = true;
    show('sign-in-view');
    $('sign-in-message').textContent = message;
    $('sign-in-name').focus();
  }

  function signedIn(answer) {
    csrf = answer.csrf;
    $('who').hidden = false;
    $('nav').hidden = false;
    $('who-name').textContent = answer.user.name;
    $('who-role').textContent = answer.user.role === 'admin' ? 'מנהל' : 'טכנאי';
    route();
  }

  async function route() {
    if (!csrf) return;
    const match = location.hash.match(/^#\/machine\/(\d+)$/);
    if (match) await openMachine(Number(match[1]));
    else if (location.hash === '#/keys') await openKeys();
    else if (location.hash === '#/catalogue') await openCatalogue();
    else await openFleet();
  }

  // ---- fleet ----
  async function openFleet() {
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
    const badges = el('div', 'badges', ...statesOf(m, now).map((s) => el('span', 'badge ' + s, stateLabels[s])));
    let action = null;
    if (m.quarantined) {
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

  function drawFleet() {
    if (!fleet) return;
    const now = fleet.now;
    drawCounts(fleet.machines, now);
    const shown = fleet.machines.filter((m) => fleetFilter(m, now));
    $('fleet-rows').replaceChildren(...shown.map((m) => fleetRow(m, now)));
    $('fleet-empty').hidden = shown.length > 0;
    $('fleet-table').hidden = shown.length === 0;
  }

  // ---- one machine ----
  async function openMachine(number) {
    const answer = await api('GET', 'machine?number=' + number);
    if (!answer.ok) {
      $('machine-message').textContent = answer.error || '';
      location.hash = '#/';
      return;
    }
    if (!machine || machine.machine.number !== number) {
      selected.clear();
      $('machine-message').textContent = '';
    }
    machine = answer;
    drawMachine();
    show('machine-view');
  }

  function fact(list, label, value) {
    if (value === '' || value == null) return;
    list.append(el('dt', '', label), el('dd', '', value));
  }

  function drawFacts(m, now) {
    const facts = $('machine-facts');
    facts.replaceChildren();
    fact(facts, 'לקוח', m.tenant);
    fact(facts, 'שם במחשב', m.computer.name);
    fact(facts, 'יצרן ודגם', [m.computer.manufacturer, m.computer.model].filter(Boolean).join(' '));
    fact(facts, 'מערכת הפעלה', [m.computer.os, m.computer.osVersion].filter(Boolean).join(' '));
    fact(facts, 'משתמש', m.computer.user);
    fact(facts, 'מזהה מחשב', m.machineId);
    fact(facts, 'גרסת התוכנה', m.appVersion);
    facts.append(el('dt', '', 'נראה לאחרונה'), el('dd', '', lastSeen(m, now)));
    fact(facts, 'כתובת', m.lastAddress);
    fact(facts, 'דוח אחרון', m.lastReport ? when(m.lastReport) : 'טרם התקבל');
    fact(facts, 'שגיאת Windows Update', m.wuError);
    const states = statesOf(m, now);
    if (states.length) facts.append(el('dt', '', 'מצב'), el('dd', '', el('div', 'badges', ...states.map((s) => el('span', 'badge ' + s, stateLabels[s])))));
  }

  const installable = (d) => d.tag !== 'ok' && d.status !== 'done';

  function driverRow(d, onTheirWay) {
    const box = el('input');
    box.type = 'checkbox';
    box.disabled = !installable(d);
    box.checked = selected.has(d.id);
    box.setAttribute('aria-label', 'בחירת ' + d.name);
    box.addEventListener('change', () => {
      if (box.checked) selected.add(d.id);
      else selected.delete(d.id);
      drawSelection();
    });
    let status = el('span', 'muted', '—');
    if (d.status) status = el('span', 'badge ' + d.status, rowStatusLabels[d.status] || d.status);
    else if (onTheirWay.has(d.id)) status = el('span', 'badge queued', 'במשימה');
    return el('tr', d.tag === 'critical' && d.status !== 'done' ? 'critical' : '',
      el('td', '', box),
      el('td', '', el('div', 'sub', d.type), el('div', 'name', d.name), d.error ? el('div', 'row-error', d.error) : null),
      el('td', 'version', d.cur || '—'),
      el('td', 'version next', d.tag === 'ok' ? '' : (d.next || '')),
      el('td', '', el('span', 'badge ' + d.tag, tagLabels[d.tag] || d.tag)),
      el('td', '', status));
  }

  function jobItem(j) {
    const what = j.type === 'install' ? 'התקנת ' + (j.refs.length === 1 ? 'שורה אחת' : j.refs.length + ' שורות') : (jobTypeLabels[j.type] || j.type);
    const head = el('div', 'job-head',
      el('div', '', el('strong', '', what), el('div', 'sub', when(j.updated))),
      el('span', 'badge ' + j.status, jobStatusLabels[j.status] || j.status));
    return el('li', '', head, j.log ? el('pre', 'job-log', j.log) : null);
  }

  // Rows that a job still on its way will install.
  function rowsOnTheirWay(jobs) {
    const rows = new Set();
    for (const j of jobs) {
      if (['queued', 'delivered', 'running'].includes(j.status)) for (const ref of j.refs) rows.add(ref);
    }
    return rows;
  }

  function historyItem(h) {
    const time = el('time', '', when(h.at));
    const what = el('div', '', el('div', 'name', h.row.name || h.rowId),
      h.row.status ? el('span', 'badge ' + h.row.status, rowStatusLabels[h.row.status] || h.row.status) : null);
    return el('li', '', time, el('span', 'change', changeLabels[h.change] || h.change), what);
  }

  function drawSelection() {
    const button = $('queue-install');
    button.textContent = 'התקנת הנבחרים (' + selected.size + ')';
    button.disabled = selected.size === 0;
  }

  function drawMachine() {
    const m = machine.machine;
    const now = machine.now;
    $('machine-title').textContent = m.hostname || m.computer.name || ('#' + m.number);
    $('machine-subtitle').textContent = 'מחשב #' + m.number + ' · ' + m.tenant;
    drawFacts(m, now);
    $('approve-machine').hidden = !m.quarantined;
    for (const id of [...selected]) {
      if (!machine.drivers.some((d) => d.id === id && installable(d))) selected.delete(id);
    }
    const onTheirWay = rowsOnTheirWay(machine.jobs);
    $('driver-rows').replaceChildren(...machine.drivers.map((d) => driverRow(d, onTheirWay)));
    $('drivers-empty').hidden = machine.drivers.length > 0;
    $('driver-table').hidden = machine.drivers.length === 0;
    $('job-list').replaceChildren(...machine.jobs.map(jobItem));
    $('jobs-empty').hidden = machine.jobs.length > 0;
    $('history-list').replaceChildren(...machine.history.map(historyItem));
    $('history-empty').hidden = machine.history.length > 0;
    drawSelection();
  }

  async function queue(type, refs) {
    const message = $('machine-message');
    const answer = await api('POST', 'jobs', { machine: machine.machine.number, type, refs });
    message.className = 'message ' + (answer.ok ? 'ok' : 'bad');
    message.textContent = answer.ok ? 'המשימה נשלחה. המחשב יבצע אותה בפנייה הבאה שלו לשרת.' : answer.error;
    if (answer.ok) {
      selected.clear();
      await openMachine(machine.machine.number);
    }
  }

  // ---- the catalogue ----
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

  async function openCatalogue() {
    const answer = await api('GET', 'packages');
    if (!answer.ok) return;
    $('package-rows').replaceChildren(...answer.packages.map((p) => packageRow(p, answer.mayChange)));
    $('packages-empty').hidden = answer.packages.length > 0;
    $('package-table').hidden = answer.packages.length === 0;
    show('catalogue-view');
  }

  // ---- enrolment keys ----
  // The address the agents of a personalised setup will use: this server's, as
  // the browser reaches it, without the panel's own path.
  const serverURL = () => location.origin + location.pathname.replace(/\/panel\/.*$/, '');

  function keyState(k, now) {
    if (k.revoked) return ['revoked', 'בוטל'];
    if (k.expires && k.expires <= now) return ['expired', 'פג תוקף'];
    if (k.maxUses && k.uses >= k.maxUses) return ['usedup', 'נוצל'];
    return ['active', k.quarantine ? 'פעיל · הסגר' : 'פעיל'];
  }

  function keyRow(k, now) {
    const [state, label] = keyState(k, now);
    let action = null;
    if (!k.revoked) {
      action = el('button', 'secondary small', 'ביטול');
      action.type = 'button';
      action.setAttribute('aria-label', 'ביטול המפתח של ' + k.tenant + ' מ־' + when(k.created));
      action.addEventListener('click', async () => {
        action.disabled = true;
        const answer = await api('POST', 'keys/revoke', { id: k.id });
        if (answer.ok) await openKeys();
        else action.disabled = false;
      });
    }
    const last = k.lastUsed ? el('div', '', when(k.lastUsed), el('div', 'sub', k.lastAddress)) : el('span', 'muted', 'טרם');
    return el('tr', '',
      el('td', '', k.tenant),
      el('td', '', when(k.created)),
      el('td', '', k.expires ? when(k.expires) : el('span', 'muted', 'ללא')),
      el('td', 'num', k.maxUses ? k.uses + ' / ' + k.maxUses : String(k.uses)),
      el('td', '', last),
      el('td', '', el('span', 'badge ' + state, label)),
      el('td', '', action));
  }

  async function openKeys() {
    const answer = await api('GET', 'keys');
    if (!answer.ok) return;
    const tenant = $('key-tenant');
    const chosen = tenant.value;
    tenant.replaceChildren(...answer.tenants.map((name) => {
      const option = el('option', '', name);
      option.value = name;
      return option;
    }));
    if (answer.tenants.includes(chosen)) tenant.value = chosen;
    const setup = $('key-setup');
    setup.disabled = !answer.setupReady || answer.tenants.length === 0;
    setup.title = answer.setupReady ? '' : 'קובץ ההתקנה לא נמצא בשרת';
    $('key-rows').replaceChildren(...answer.keys.map((k) => keyRow(k, answer.now)));
    $('keys-empty').hidden = answer.keys.length > 0;
    $('key-table').hidden = answer.keys.length === 0;
    show('keys-view');
  }

  function keyForm() {
    return {
      tenant: $('key-tenant').value,
      expiresDays: Number($('key-days').value) || 0,
      maxUses: Number($('key-uses').value) || 0,
      quarantine: $('key-quarantine').checked,
    };
  }

  function keyMessage(ok, ...parts) {
    const message = $('key-message');
    message.className = 'message ' + (ok ? 'ok' : 'bad');
    message.replaceChildren(...parts);
  }

  function showKey(key) {
    $('key-dialog-key').textContent = key;
    $('key-copy-message').textContent = '';
    $('key-dialog').hidden = false;
    $('key-copy').focus();
  }

  async function downloadSetup() {
    const button = $('key-setup');
    button.disabled = true;
    keyMessage(true, 'מכין קובץ התקנה…');
    try {
      const response = await fetch('api/setup', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
        body: JSON.stringify({ ...keyForm(), serverUrl: serverURL() }),
      });
      if (!response.ok) {
        const answer = await response.json().catch(() => ({ error: 'ההורדה נכשלה (' + response.status + ').' }));
        keyMessage(false, answer.error);
        return;
      }
      const link = el('a');
      link.href = URL.createObjectURL(await response.blob());
      link.download = 'VelkorDrivers-Setup.exe';
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      // Names and addresses keep their own direction inside the Hebrew sentence.
      keyMessage(true, 'קובץ ההתקנה הורד, עם מפתח חדש של ', el('bdi', '', keyForm().tenant), ' ועם כתובת השרת ',
        el('bdi', '', serverURL()));
      await openKeys();
    } finally {
      button.disabled = false;
    }
  }

  // ---- wiring ----
  $('sign-in-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('sign-in-button');
    button.disabled = true;
    const answer = await api('POST', 'signin', { name: $('sign-in-name').value, password: $('sign-in-password').value });
    button.disabled = false;
    $('sign-in-password').value = '';
    if (answer.ok) signedIn(answer);
    else $('sign-in-message').textContent = answer.error;
  });
  $('sign-out').addEventListener('click', async () => {
    await api('POST', 'signout');
    fleet = machine = null;
    // The next one to sign in starts at the fleet, not on this user's last page.
    history.replaceState(null, '', location.pathname);
    showSignIn('');
  });
  for (const id of ['filter-tenant', 'filter-state']) $(id).addEventListener('change', drawFleet);
  $('filter-search').addEventListener('input', drawFleet);
  $('approve-machine').addEventListener('click', async () => {
    const answer = await api('POST', 'approve', { machine: machine.machine.number });
    const message = $('machine-message');
    message.className = 'message ' + (answer.ok ? 'ok' : 'bad');
    message.textContent = answer.ok ? 'המחשב אושר: מעתה יקבל משימות ועדכונים מהמאגר.' : answer.error;
    if (answer.ok) await openMachine(machine.machine.number);
  });
  $('queue-scan').addEventListener('click', () => queue('scan', []));
  $('queue-install-all').addEventListener('click', () => queue('install_all', []));
  $('queue-install').addEventListener('click', () => queue('install', [...selected]));
  $('key-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const answer = await api('POST', 'keys', keyForm());
    if (!answer.ok) {
      keyMessage(false, answer.error);
      return;
    }
    keyMessage(true, '');
    showKey(answer.key);
    await openKeys();
  });
  $('key-setup').addEventListener('click', downloadSetup);
  $('key-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('key-dialog-key').textContent);
      $('key-copy-message').textContent = 'המפתח הועתק.';
    } catch {
      $('key-copy-message').textContent = 'לא ניתן להעתיק מכאן; סמנו את המפתח והעתיקו אותו.';
    }
  });
  $('key-dialog-close').addEventListener('click', () => {
    $('key-dialog').hidden = true;
    $('key-dialog-key').textContent = '';
    $('key-create').focus();
  });
  window.addEventListener('hashchange', route);

  (async () => {
    const answer = await api('GET', 'me');
    if (answer.ok) signedIn(answer);
    else showSignIn('');
  })();
})();
