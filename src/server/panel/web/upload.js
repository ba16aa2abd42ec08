// Uploading a package to the catalogue (admins): the file streams to the server
// as the request's body, its details travel in the address, and the dialog shows
// how much has gone. The server computes the digest and size itself.
import { $, api, confirmWithCode, csrfToken, el, say } from './common.js';
import { openCatalogue } from './catalogue.js';

const uploadMessage = (ok, ...parts) => say('upload-message', ok, ...parts);
let sending = null; // the upload in flight, so that cancelling stops it
let maxBytes = 0; // the largest file the server takes

function details() {
  const text = (id) => $(id).value.trim();
  return {
    name: text('upload-name'),
    class: text('upload-class'),
    version: text('upload-version'),
    type: $('upload-type').value,
    args: text('upload-args'),
    importance: $('upload-importance').value,
    hwids: $('upload-hwids').value.split('\n').map((line) => line.trim()).filter(Boolean),
    tenants: [...$('upload-tenants').querySelectorAll('input:checked')].map((box) => box.value),
    everyone: $('upload-everyone').checked,
  };
}

// The field the admin still has to fill in and what to tell them, checked before
// a byte is sent; null when nothing is missing.
function missing(meta, file) {
  if (!file) return ['upload-file', 'בחרו את קובץ החבילה.'];
  if (file.size === 0) return ['upload-file', 'הקובץ ריק. בחרו את קובץ ההתקנה של החבילה.'];
  if (maxBytes && file.size > maxBytes) {
    return ['upload-file', 'הקובץ גדול מ־' + megabytes(maxBytes) + ', הגודל שהשרת מקבל. בקשו ממנהל השרת להגדיל את --max-upload-mb.'];
  }
  if (!meta.name) return ['upload-name', 'מלאו את שם החבילה.'];
  if (!meta.version) return ['upload-version', 'מלאו את גרסת החבילה.'];
  if (!meta.class) return ['upload-class', 'מלאו את הקטגוריה של הדרייבר, למשל Net או Display.'];
  if (!meta.hwids.length) return ['upload-hwids', 'מלאו לפחות מזהה חומרה אחד, אחד בכל שורה.'];
  return null;
}

function showProgress(fraction) {
  const percent = Math.floor(fraction * 100);
  $('upload-progress').value = percent;
  $('upload-percent').textContent = percent + '%';
}

function megabytes(bytes) {
  return (bytes / (1024 * 1024)).toLocaleString('he-IL', { maximumFractionDigits: 1 }) + ' MB';
}

// The status and JSON answer, or status 0 when the connection broke and -1 when
// the admin cancelled.
function send(meta, file) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    sending = request;
    request.open('POST', 'api/packages/upload?meta=' + encodeURIComponent(JSON.stringify(meta)));
    request.setRequestHeader('X-CSRF-Token', csrfToken());
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) showProgress(event.loaded / event.total);
    });
    request.addEventListener('load', () => {
      let answer = null;
      try {
        answer = JSON.parse(request.responseText);
      } catch {
        answer = null;
      }
      resolve({ status: request.status, answer });
    });
    request.addEventListener('error', () => resolve({ status: 0, answer: null }));
    request.addEventListener('abort', () => resolve({ status: -1, answer: null }));
    request.send(file);
  });
}

function failure(status, answer) {
  if (answer && answer.error) return answer.error;
  if (status === 0) return 'החיבור לשרת נקטע באמצע ההעלאה, ודבר לא נשמר. בדקו את החיבור ונסו שוב.';
  if (status === 413) return 'הקובץ גדול מהגודל שהשרת מקבל. העלו קובץ קטן יותר, או בקשו ממנהל השרת להגדיל את --max-upload-mb.';
  return 'ההעלאה נכשלה (' + status + '), ודבר לא נשמר. נסו שוב.';
}

function busy(on) {
  for (const field of $('upload-form').querySelectorAll('input, select, textarea')) field.disabled = on;
  $('upload-send').disabled = on;
  $('upload-progress-row').hidden = !on;
}

async function upload(event) {
  event.preventDefault();
  const file = $('upload-file').files[0];
  const meta = details();
  const gap = missing(meta, file);
  if (gap) {
    uploadMessage(false, gap[1]);
    $(gap[0]).focus();
    return;
  }
  // Offered to everyone at once, a package needs a recent code. Asked for before
  // the file goes: the server refuses the file unread, and a browser still
  // sending it may see a cut connection instead of that answer.
  if (meta.everyone) {
    const fresh = await api('POST', 'confirm', {});
    if (!fresh.ok) {
      uploadMessage(false, fresh.error);
      return;
    }
  }
  showProgress(0);
  busy(true);
  uploadMessage(true, 'מעלה את ', el('bdi', '', file.name), ', ', el('bdi', '', megabytes(file.size)), '…');
  let { status, answer } = await send(meta, file);
  // The code went stale in between: asked for, then sent again.
  if (answer?.needsCode && await confirmWithCode()) ({ status, answer } = await send(meta, file));
  sending = null;
  busy(false);
  if (status === -1) {
    uploadMessage(false, 'ההעלאה בוטלה, ודבר לא נשמר.');
    return;
  }
  if (status === 401) {
    closeDialog();
    await api('GET', 'me'); // back to the sign-in
    return;
  }
  if (!answer || !answer.ok) {
    uploadMessage(false, failure(status, answer));
    return;
  }
  closeDialog();
  await openCatalogue();
  const p = answer.package;
  // Names, sizes and digests keep their own direction inside the Hebrew sentence.
  say('catalogue-message', true, 'החבילה ', el('bdi', '', p.name + ' ' + p.version), ' נוספה למאגר. גודל: ',
    el('bdi', '', megabytes(p.size)), ' · ', el('bdi', '', 'SHA-256 ' + p.sha256.slice(0, 12) + '…'));
}

function tenantBox(name) {
  const box = el('input');
  box.type = 'checkbox';
  box.value = name;
  return el('label', 'check', box, el('span', '', name));
}

async function openDialog() {
  const [fleet, limit] = await Promise.all([api('GET', 'fleet'), api('GET', 'packages/upload')]);
  maxBytes = limit.ok ? limit.maxBytes : 0;
  $('upload-form').reset();
  $('upload-tenants').replaceChildren(...(fleet.ok ? fleet.tenants.map(tenantBox) : []));
  $('upload-message').textContent = '';
  busy(false);
  $('upload-dialog').hidden = false;
  $('upload-file').focus();
}

function closeDialog() {
  $('upload-dialog').hidden = true;
  $('upload-open').focus();
}

export function wireUpload() {
  $('upload-open').addEventListener('click', openDialog);
  $('upload-form').addEventListener('submit', upload);
  // A refusal stays only until the admin changes the form.
  $('upload-form').addEventListener('input', () => {
    if (!sending) $('upload-message').textContent = '';
  });
  $('upload-cancel').addEventListener('click', () => {
    if (sending) sending.abort();
    else closeDialog();
  });
  $('upload-dialog').addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !sending) closeDialog();
  });
}
