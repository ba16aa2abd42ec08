// The interface's page: polls the application's state, renders it, and posts the
// user's actions. All decisions live in the application; this only shows them.
'use strict';
(function () {
  const token = new URLSearchParams(location.search).get('t') || '';
  const settingsOf = document.body.dataset;
  const $ = (id) => document.getElementById(id);

  // ---- client state ----
  let state = null;            // the last answer of /api/state
  let selection = new Set();   // driver ids chosen for installation
  let selectionKey = '';       // the "lastScan" the selection belongs to
  let lastInstallIds = null;   // the ids of this page's last installation request
  let tableSignature = null;
  let dialogKey = '';          // kind and content of the open job dialog
  let settingsOpen = false;
  let termsViewOpen = false;
  let pollTimer = 0;
  let pollSerial = 0;

  // ---- texts ----
  const labels = {
    critical: 'עדכון קריטי', security: 'עדכון אבטחה', update: 'דורש עדכון', ok: 'מעודכן',
    queued: 'בתור', installing: 'מתקין…', done: 'הותקן', failed: 'נכשל', skipped: 'דולג', scan: 'נבדק…',
  };
  const terms = [
    'התוכנה מסופקת "כמות שהיא" (AS IS), והשימוש בה, לרבות התקנה ועדכון של דרייברים, הוא באחריות המשתמש בלבד.',
    'לפני כל התקנה נוצרת נקודת שחזור מערכת, אך אין התחייבות שניתן יהיה לשחזר את המחשב בכל מקרה. מומלץ לגבות קבצים חשובים לפני ההתקנה.',
    'ולקור טכנולוגיה אינה אחראית לכל נזק ישיר או עקיף (אובדן מידע, תקלות חומרה או תוכנה, השבתה) שנגרם מהתוכנה או מהדרייברים שהותקנו באמצעותה.',
    'הדרייברים מגיעים מ-Windows Update של Microsoft וממאגר ולקור טכנולוגיה, וכל הזכויות בהם שמורות ליצרניהם.',
    'כאשר התוכנה מחוברת לשירות של ולקור טכנולוגיה, היא שולחת לשרת מידע טכני על המחשב (שם המחשב, יצרן ודגם, מערכת ההפעלה ורשימת הדרייברים) לצורכי שירות ותמיכה.',
  ];

  // Every text from the application goes through here before it meets markup.
  function esc(value) {
    return String(value == null ? '' : value).replace(/[&<>"']/g, (c) =>
      ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }

  // ---- drawings: line icons in the current colour ----
  const svg = (cls, body) => `<svg class="${cls}" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
  const kindIcons = {
    gpu: '<rect x="2" y="6" width="20" height="12" rx="2"/><circle cx="15" cy="12" r="3"/><path d="M6 10h4M6 14h4M5 18v2M9 18v2"/>',
    chip: '<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5"/><path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4"/>',
    wifi: '<path d="M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0"/><circle cx="12" cy="19.5" r="1"/>',
    eth: '<rect x="3" y="4" width="18" height="14" rx="2"/><path d="M8 18v3h8v-3M7 8v3M10 8v3M14 8v3M17 8v3"/>',
    audio: '<path d="M4 9h4l5-4v14l-5-4H4z"/><path d="M16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12"/>',
    bt: '<path d="M7 7l10 10-5 4V3l5 4L7 17"/>',
    disk: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 14h18"/><circle cx="17" cy="16.5" r=".8"/><path d="M6 16.5h6"/>',
    camera: '<path d="M3 8h4l2-3h6l2 3h4v11H3z"/><circle cx="12" cy="13" r="3.5"/>',
    printer: '<path d="M7 9V3h10v6"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M7 14h10v7H7z"/>',
  };
  const kindIcon = (kind) => svg('ico', kindIcons[kind] || kindIcons.chip);
  const checkMark = (cls) => svg(cls, '<circle cx="12" cy="12" r="9.5"/><path d="M7.5 12.5l3 3 6-6.5"/>');
  const alertMark = (cls) => svg(cls, '<path d="M12 3l9.5 17h-19z"/><path d="M12 10v4.5M12 17.2v.3"/>');
  const scanMark = (cls) => svg(cls, '<path d="M4 8V5a1 1 0 0 1 1-1h3M16 4h3a1 1 0 0 1 1 1v3M20 16v3a1 1 0 0 1-1 1h-3M8 20H5a1 1 0 0 1-1-1v-3"/><rect x="8" y="8" width="8" height="8" rx="1.5"/><path d="M3 12h18"/>');
  const shieldMark = (cls) => svg(cls, '<path d="M12 3l8 3.5v5.5c0 4.6-3.3 8.4-8 9.5-4.7-1.1-8-4.9-8-9.5V6.5z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>');
  const restoreMark = (cls) => svg(cls, '<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/><path d="M12 8v4l3 2"/>');
  const stepDone = svg('ico', '<circle cx="12" cy="12" r="9.5"/><path d="M7.5 12.5l3 3 6-6.5"/>');

  // ---- requests ----
  async function api(path, body) {
    const init = { headers: { 'X-Token': token }, cache: 'no-store' };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const answer = await fetch(path, init);
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    return answer.json();
  }

  const isBusy = () => !!state && ['scanning', 'restore', 'installing'].includes(state.phase);

  // A poll started now replaces the pending one; an older answer still on its
  // way is dropped, so the screen never steps back.
  async function poll() {
    clearTimeout(pollTimer);
    const serial = ++pollSerial;
    try {
      const answer = await api('/api/state');
      if (serial !== pollSerial) return;
      state = answer;
      render();
    } catch (e) {
      // the last state stays on screen until a poll succeeds
    }
    if (serial !== pollSerial) return;
    pollTimer = setTimeout(poll, isBusy() ? 500 : 2000);
  }

  // An action that changes state: on success a poll follows; a failure ends it
  // silently and the regular polling shows what happened.
  async function act(path, body) {
    try {
      await api(path, body);
    } catch (e) {
      return false;
    }
    poll();
    return true;
  }

  // ---- derived lists ----
  function lists() {
    const drivers = (state && state.drivers) || [];
    const updates = drivers.filter((d) => d.tag !== 'ok');
    const pending = updates.filter((d) => d.status !== 'done');
    const critical = pending.filter((d) => d.tag === 'critical');
    return { drivers, updates, pending, critical };
  }
  const isUpdate = (d) => d.tag !== 'ok';

  // ---- rendering ----
  function render() {
    if (!state) return;
    const { drivers, pending, critical } = lists();
    const busy = isBusy();
    const scanning = state.phase === 'scanning';

    $('demo-badge').hidden = !state.demo;
    $('version-line').textContent = 'גרסה ' + state.version + ' · ' + (settingsOf.notice || '');

    // "lastScan" names the minute only, so two scans in one minute (the agent's and
    // then the user's, say) share it: a scan seen running forgets the key, and the
    // result it brings is selected afresh.
    if (scanning) selectionKey = '';
    else if (state.lastScan && state.lastScan !== selectionKey) {
      selection = new Set(pending.map((d) => d.id));
      selectionKey = state.lastScan;
    }

    renderStatus(busy, scanning, drivers, pending, critical);
    renderChips(scanning, drivers, pending, critical);
    renderTable(busy, scanning, drivers);
    renderActions(busy, pending);
    renderProgress(busy, pending);
    renderDialog();
  }

  function renderStatus(busy, scanning, drivers, pending, critical) {
    let colour, fraction, centre, title, titleClass = '', subtitle;
    if (busy) {
      colour = 'cyan';
      fraction = state.progress / 100;
      centre = `<span class="percent">${esc(state.progress)}%</span>`;
      title = { scanning: 'סורק את החומרה…', restore: 'יוצר נקודת שחזור…', installing: 'מתקין עדכונים' }[state.phase];
      subtitle = state.phase === 'installing'
        ? 'ההתקנה מתבצעת ברקע — אפשר להמשיך לעבוד כרגיל'
        : 'משווה מול מאגר הדרייברים המאובטח של ולקור טכנולוגיה';
    } else if (drivers.length > 0 && pending.length > 0) {
      colour = 'orange';
      fraction = 1;
      centre = alertMark('mark orange');
      title = 'החומרה שלך זקוקה לתשומת לב';
      titleClass = 'orange';
      subtitle = pending.length === 1 ? 'נמצא עדכון אחד זמין' : 'נמצאו ' + pending.length + ' עדכונים זמינים';
      if (critical.length > 0) subtitle += ', מתוכם ' + critical.length + ' קריטיים';
    } else if (drivers.length > 0) {
      colour = 'green';
      fraction = 1;
      centre = checkMark('mark green');
      title = 'המחשב מעודכן לחלוטין';
      titleClass = 'green';
      subtitle = 'כל הדרייברים שנבדקו בגרסה העדכנית ביותר';
    } else {
      colour = 'muted';
      fraction = 0;
      centre = scanMark('mark muted');
      title = 'בואו נבדוק את המחשב שלך';
      subtitle = 'לחצו על הכפתור כדי לסרוק את רכיבי החומרה ולמצוא דרייברים מעודכנים';
    }
    const arc = $('ring-arc');
    arc.setAttribute('class', 'ring-arc ' + colour);
    arc.setAttribute('stroke-dasharray', (364.4 * fraction).toFixed(1) + ' 364.4');
    setHTML($('ring-centre'), centre);
    const titleElement = $('status-title');
    titleElement.textContent = title;
    titleElement.className = 'status-title ' + titleClass;
    $('status-subtitle').textContent = subtitle;
    $('last-scan').textContent = scanning ? 'הסריקה מתבצעת כעת'
      : state.lastScan ? 'סריקה אחרונה: ' + state.lastScan : 'טרם בוצעה סריקה';

    const button = $('scan-button');
    button.disabled = busy || !state.termsAccepted;
    button.textContent = scanning ? 'סורק…'
      : state.phase === 'restore' || state.phase === 'installing' ? 'מתקין…'
        : state.lastScan ? 'סרוק שוב' : 'סרוק דרייברים עכשיו';
  }

  function renderChips(scanning, drivers, pending, critical) {
    let chips = '';
    if (scanning) {
      chips = '<span class="chip cyan">סורק…</span>';
    } else if (drivers.length > 0) {
      chips = `<span class="chip">${drivers.length} רכיבים</span>`;
      chips += pending.length > 0 ? `<span class="chip cyan">${pending.length} עדכונים</span>`
        : '<span class="chip green">הכל מעודכן</span>';
      if (critical.length > 0) chips += `<span class="chip red">${critical.length} קריטיים</span>`;
    }
    setHTML($('chips'), chips);

    const warnings = [];
    if (state.wuError) warnings.push('לא ניתן היה לבדוק מול Windows Update: ' + state.wuError);
    if (state.srvError) warnings.push('מאגר ולקור אינו זמין כרגע: ' + state.srvError);
    const strip = $('warning');
    strip.hidden = scanning || warnings.length === 0;
    strip.textContent = warnings.join(' · ');
  }

  function renderTable(busy, scanning, drivers) {
    const signature = JSON.stringify([state.phase, state.lastScan,
      drivers.map((d) => [d.id, d.status, d.error || '']), [...selection].sort()]);
    if (signature === tableSignature) return;
    tableSignature = signature;

    const rows = $('rows');
    if (drivers.length === 0 && scanning) {
      let html = '';
      for (let i = 0; i < 7; i++) {
        html += `<div class="row placeholder"><span class="cell"></span>
          <span class="cell"><div class="bar-ph" style="width:${40 + (i * 13) % 40}%"></div></span>
          <span class="cell"><div class="bar-ph short"></div></span><span class="cell"><div class="bar-ph short"></div></span>
          <span class="cell"><div class="bar-ph short"></div></span></div>`;
      }
      rows.innerHTML = html + '<div class="sweep"></div>';
      return;
    }
    if (drivers.length === 0) {
      rows.innerHTML = `<div class="empty">${scanMark('ico')}<strong>עדיין לא בוצעה סריקה</strong>
        <span>לחצו על "סרוק דרייברים עכשיו" כדי לבדוק אילו דרייברים זקוקים לעדכון</span></div>`;
      return;
    }
    const locked = busy || state.phase === 'done';
    let html = '';
    for (const d of drivers) {
      const update = isUpdate(d);
      const done = d.status === 'done';
      const badgeKey = scanning ? 'scan' : d.status || d.tag;
      const badge = `<span class="badge ${esc(badgeKey)}">${badgeKey === 'installing' ? '<span class="spin"></span>' : ''}${esc(labels[badgeKey] || badgeKey)}</span>`;
      const detail = d.error ? `<div class="row-error">${esc(d.error)}</div>`
        : update && !d.status && d.note ? `<div class="row-note">${esc(d.note)}</div>` : '';
      const classes = ['row'];
      if (d.tag === 'critical' && !d.status && !scanning) classes.push('critical');
      if (scanning) classes.push('dim');
      const ticked = (update && selection.has(d.id)) || done;
      const disabled = !update || done || locked;
      const available = done || !update ? '<span class="version none">—</span>'
        : `<span class="version next">${esc(d.next)}</span>`;
      html += `<div class="${classes.join(' ')}" data-id="${esc(d.id)}">
        <span class="cell check"><input type="checkbox" class="pick" aria-label="${esc(d.name)}"${ticked ? ' checked' : ''}${disabled ? ' disabled' : ''}></span>
        <span class="cell component"><span class="kind">${kindIcon(d.kind)}</span>
          <span class="names"><div class="type">${esc(d.type)}</div><div class="name" title="${esc(d.name)}">${esc(d.name)}</div>${detail}</span></span>
        <span class="cell"><span class="version">${esc(done ? d.next : d.cur)}</span></span>
        <span class="cell">${available}</span>
        <span class="cell">${badge}</span></div>`;
    }
    rows.innerHTML = html + (scanning ? '<div class="sweep"></div>' : '');
  }

  function selectedPending(pending) {
    return pending.filter((d) => selection.has(d.id));
  }

  function renderActions(busy, pending) {
    const possible = !busy && pending.length > 0;
    const selected = selectedPending(pending).length;
    const installSelected = $('install-selected');
    installSelected.disabled = !possible || selected === 0;
    installSelected.textContent = possible ? 'התקן נבחרים (' + selected + ')' : 'התקן נבחרים';
    $('update-all').disabled = !possible;
    const all = $('select-all');
    all.disabled = !possible;
    all.checked = pending.length > 0 && selected === pending.length;
    all.indeterminate = selected > 0 && selected < pending.length;
  }

  function renderProgress(busy, pending) {
    let percent = 0, label = 'ממתין לסריקה', colour = '';
    if (busy) {
      percent = state.progress;
      label = state.message;
    } else if (state.phase === 'done') {
      percent = 100;
      label = 'ההתקנה הושלמה · ' + state.installed + ' דרייברים עודכנו';
      if (state.failed > 0) label += ', ' + state.failed + ' נכשלו';
      colour = state.failed > 0 ? 'orange' : 'green';
    } else if (state.lastScan) {
      percent = 100;
      label = pending.length > 0
        ? 'הסריקה הושלמה · נבחרו ' + selectedPending(pending).length + ' מתוך ' + pending.length + ' עדכונים'
        : 'הסריקה הושלמה · לא נמצאו עדכונים';
    }
    $('progress-label').textContent = label;
    $('progress-percent').textContent = percent + '%';
    const bar = $('progress-bar');
    bar.style.width = percent + '%';
    bar.className = 'bar-fill ' + colour;
  }

  function setHTML(element, html) {
    if (element.innerHTML !== html) element.innerHTML = html;
  }

  // ---- dialogs ----
  const overlay = $('overlay');
  const dialog = $('dialog');

  // Shows a dialog unless the same one is already open, so polls never disturb
  // a half-typed field or the focus.
  function showDialog(kind, html, bind, wide) {
    const key = kind + '\n' + html;
    if (key === dialogKey && !overlay.hidden) return;
    dialogKey = key;
    dialog.className = 'dialog' + (wide ? ' wide' : '');
    dialog.innerHTML = html;
    overlay.hidden = false;
    if (bind) bind(dialog);
    setTimeout(() => {
      const target = dialog.querySelector('[data-focus]') || dialog.querySelector('button, a, input');
      if (target) target.focus();
    }, 30);
  }

  function closeDialog() {
    dialogKey = '';
    overlay.hidden = true;
    dialog.innerHTML = '';
  }

  const helpBox = () => $('help-template').innerHTML;
  const on = (root, selector, handler) => root.querySelector(selector).addEventListener('click', handler);

  function renderDialog() {
    if (settingsOpen || termsViewOpen) return;
    if (!state.termsAccepted) return termsDialog();
    switch (state.phase) {
      case 'restore': return restoreDialog();
      case 'restoreFailed': return restoreFailedDialog();
      case 'done': return doneDialog();
      case 'error': return errorDialog();
      default: if (!overlay.hidden) closeDialog();
    }
  }

  function termsList() {
    return '<ol class="terms-list">' + terms.map((t) => `<li>${esc(t)}</li>`).join('') + '</ol>';
  }

  function termsDialog() {
    showDialog('terms', `
      <div class="dialog-head">${shieldMark('mark')}<div><h2 id="dialog-title">לפני שמתחילים</h2><p class="subtitle">תנאי שימוש – ולקור דרייברים</p></div></div>
      ${termsList()}
      <label class="agree"><input type="checkbox" id="agree"><span>קראתי ואני מסכים/ה לתנאי השימוש, ומבין/ה שהשימוש בתוכנה באחריותי</span></label>
      <div class="buttons"><button type="button" class="primary" id="accept" disabled>המשך</button><button type="button" class="secondary" id="leave">יציאה</button></div>`,
    (root) => {
      const agree = root.querySelector('#agree');
      const accept = root.querySelector('#accept');
      agree.addEventListener('change', () => { accept.disabled = !agree.checked; });
      accept.addEventListener('click', async () => {
        accept.disabled = true;
        try {
          await api('/api/terms', {});
        } catch (e) {
          return;
        }
        closeDialog();
        poll();
      });
      on(root, '#leave', () => window.close());
    }, true);
  }

  function termsView() {
    if (!state || !state.termsAccepted) return;
    termsViewOpen = true;
    dialogKey = '';
    showDialog('termsView', `
      <div class="dialog-head">${shieldMark('mark')}<div><h2 id="dialog-title">תנאי שימוש</h2><p class="subtitle">ולקור דרייברים</p></div></div>
      ${termsList()}
      <div class="buttons"><button type="button" class="secondary" id="close-terms">סגור</button></div>`,
    (root) => on(root, '#close-terms', () => {
      termsViewOpen = false;
      closeDialog();
      render();
    }), true);
  }

  function restoreDialog() {
    const { pending } = lists();
    const count = lastInstallIds ? lastInstallIds.length
      : pending.filter((d) => d.status === 'queued' || d.status === 'installing').length;
    const third = count > 0 ? `<li><span class="dot"></span>הורדה והתקנה של ${count} דרייברים</li>` : '';
    showDialog('restore', `
      <div class="dialog-head">${restoreMark('mark')}<div><h2 id="dialog-title">יוצר נקודת שחזור מערכת</h2><p class="subtitle">להגנה מרבית על המחשב שלך</p></div></div>
      <p>אנחנו שומרים את מצב המערכת הנוכחי, כך שתמיד תוכלו לחזור אליו בלי לאבד קבצים.</p>
      <ul class="steps">
        <li class="done">${stepDone}בדיקת המחשב והרשאות</li>
        <li class="active"><span class="spin"></span>יוצר נקודת שחזור מערכת…</li>
        ${third}
      </ul>`);
  }

  function restoreFailedDialog() {
    showDialog('restoreFailed', `
      <div class="dialog-head">${alertMark('mark orange')}<div><h2 id="dialog-title">לא ניתן היה ליצור נקודת שחזור</h2><p class="subtitle">ייתכן ששחזור המערכת כבוי במחשב זה</p></div></div>
      <p>אפשר להמשיך בהתקנה בלי נקודת שחזור, או לעצור ולפנות לתמיכה של ולקור טכנולוגיה.</p>
      <div class="mono-box">${esc(state.restoreError)}</div>
      <div class="buttons"><button type="button" class="primary" id="go-on" data-focus>המשך בכל זאת</button><button type="button" class="secondary" id="cancel">ביטול</button></div>
      ${helpBox()}`,
    (root) => {
      on(root, '#go-on', () => {
        const ids = lastInstallIds || [...selection];
        closeDialog();
        install(ids, true);
      });
      on(root, '#cancel', (event) => dismiss(event.currentTarget));
    });
  }

  function doneDialog() {
    const drivers = (state.drivers || []);
    const done = drivers.filter((d) => d.status === 'done');
    const failed = drivers.filter((d) => d.status === 'failed');
    const lines = done.map((d) => `<li><span>${esc(d.type)} · ${esc(d.name)}</span><span class="ok">${esc(d.next)}</span></li>`)
      .concat(failed.map((d) => `<li><span>${esc(d.type)} · ${esc(d.name)}</span><span class="bad">נכשל</span></li>`));
    const allGood = state.failed === 0;
    let message = 'הותקנו בהצלחה ' + (state.installed === 1 ? 'דרייבר אחד' : state.installed + ' דרייברים') + '.';
    if (state.failed > 0) message += ' ' + state.failed + ' לא הותקנו — הצוות שלנו ישמח לעזור.';
    if (state.rebootRequired) message += ' מומלץ להפעיל את המחשב מחדש כעת כדי להשלים את ההתקנה.';
    const buttons = state.rebootRequired
      ? '<button type="button" class="primary" id="reboot" data-focus>הפעל מחדש עכשיו</button><button type="button" class="secondary" id="close-done">סגור</button>'
      : '<button type="button" class="primary" id="close-done" data-focus>סגור</button>';
    showDialog('done', `
      <div class="dialog-head center">${allGood ? checkMark('mark big green') : alertMark('mark big orange')}
        <h2 id="dialog-title">${allGood ? 'כל הדרייברים עודכנו בהצלחה!' : 'ההתקנה הסתיימה חלקית'}</h2></div>
      ${lines.length ? '<ul class="summary">' + lines.join('') + '</ul>' : ''}
      <p>${esc(message)}</p>
      <div class="message bad" id="reboot-failed" hidden>ההפעלה מחדש נכשלה. יש להפעיל את המחשב מחדש ידנית.</div>
      <div class="buttons">${buttons}</div>
      ${helpBox()}`,
    (root) => {
      on(root, '#close-done', (event) => dismiss(event.currentTarget));
      const reboot = root.querySelector('#reboot');
      if (reboot) reboot.addEventListener('click', () => restart(reboot, root.querySelector('#reboot-failed')));
    });
  }

  function errorDialog() {
    showDialog('error', `
      <div class="dialog-head">${alertMark('mark orange')}<div><h2 id="dialog-title">משהו השתבש</h2><p class="subtitle">לא בוצע שום שינוי במחשב</p></div></div>
      <div class="mono-box">${esc(state.error)}</div>
      <div class="buttons"><button type="button" class="primary" id="retry" data-focus>נסה שוב</button><button type="button" class="secondary" id="close-error">סגור</button></div>
      ${helpBox()}`,
    (root) => {
      on(root, '#retry', () => {
        closeDialog();
        act('/api/scan', {});
      });
      on(root, '#close-error', (event) => dismiss(event.currentTarget));
    });
  }

  function dismiss(button) {
    button.disabled = true;
    act('/api/dismiss', {});
  }

  // The notice promises a restart, so it appears only when the application said
  // the restart was started; otherwise the user is told to restart by hand.
  async function restart(button, failedLine) {
    button.disabled = true;
    failedLine.hidden = true;
    let started = false;
    try {
      started = (await api('/api/reboot', {})).ok === true;
    } catch (e) {
      started = false;
    }
    if (!started) {
      button.disabled = false;
      failedLine.hidden = false;
      return;
    }
    const notice = $('notice');
    notice.innerHTML = `${checkMark('mark')}<h2>המחשב יופעל מחדש בעוד כמה שניות</h2><p>שמרו את העבודה הפתוחה. נתראה מיד!</p>`;
    notice.hidden = false;
  }

  function install(ids, skipRestore) {
    lastInstallIds = ids.slice();
    return act('/api/install', { ids, skipRestore });
  }

  async function openSettings() {
    if (settingsOpen) return;
    let settings = { serverUrl: '', enrollKey: '', connected: false };
    try {
      settings = Object.assign(settings, await api('/api/settings'));
    } catch (e) {
      // shown empty and not connected
    }
    settingsOpen = true;
    dialogKey = '';
    showDialog('settings', `
      <div class="dialog-head">${svg('mark', '<rect x="3" y="4" width="18" height="7" rx="2"/><rect x="3" y="13" width="18" height="7" rx="2"/><path d="M7 7.5h.01M7 16.5h.01"/>')}
        <div><h2 id="dialog-title">חיבור לשרת ולקור</h2><p class="subtitle">${settings.connected ? 'המחשב מחובר ומדווח ללוח הבקרה' : 'לא מחובר – התוכנה עובדת מול Windows Update בלבד'}</p></div></div>
      <label class="field"><span>כתובת השרת</span><input id="server-url" type="text" dir="ltr" spellcheck="false" autocomplete="off"
        value="${esc(settings.serverUrl)}" placeholder="${esc(settingsOf.exampleServer || '')}"></label>
      <label class="field"><span>מפתח רישום</span><input id="enroll-key" type="password" dir="ltr" spellcheck="false" autocomplete="off"
        value="${esc(settings.enrollKey)}" placeholder="מופיע בלוח הבקרה › הגדרות"></label>
      <div class="message" id="settings-message"></div>
      <div class="buttons"><button type="button" class="primary" id="save">שמור והתחבר</button><button type="button" class="secondary" id="close-settings">סגור</button></div>`,
    (root) => {
      const save = root.querySelector('#save');
      const message = root.querySelector('#settings-message');
      save.addEventListener('click', async () => {
        save.disabled = true;
        save.textContent = 'מתחבר…';
        message.className = 'message';
        message.textContent = '';
        try {
          const answer = await api('/api/settings', {
            serverUrl: root.querySelector('#server-url').value,
            enrollKey: root.querySelector('#enroll-key').value,
          });
          message.className = 'message ' + (answer.ok ? 'ok' : 'bad');
          message.textContent = answer.ok ? (answer.message || 'נשמר') : (answer.error || '');
        } catch (e) {
          message.className = 'message bad';
          message.textContent = e.message;
        }
        save.textContent = 'שמור והתחבר';
        save.disabled = false;
      });
      on(root, '#close-settings', closeSettings);
    });
  }

  function closeSettings() {
    settingsOpen = false;
    closeDialog();
    render();
  }

  // ---- wiring ----
  $('scan-button').addEventListener('click', () => act('/api/scan', {}));
  $('update-all').addEventListener('click', () => install(lists().pending.map((d) => d.id), false));
  $('install-selected').addEventListener('click', () => {
    const { pending } = lists();
    install(selectedPending(pending).map((d) => d.id), false);
  });
  $('select-all').addEventListener('change', (event) => {
    const { pending } = lists();
    selection = event.target.checked ? new Set(pending.map((d) => d.id)) : new Set();
    render();
  });
  $('rows').addEventListener('change', (event) => {
    if (!event.target.classList.contains('pick')) return;
    const id = event.target.closest('.row').dataset.id;
    if (event.target.checked) selection.add(id);
    else selection.delete(id);
    render();
  });
  $('settings-button').addEventListener('click', openSettings);
  $('terms-button').addEventListener('click', termsView);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && settingsOpen) closeSettings();
  });

  poll();
})();
