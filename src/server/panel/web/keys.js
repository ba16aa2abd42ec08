// Enrolment keys: made and shown once, listed without their text, revoked;
// setups personalised for a customer with a key of their own; and the customer's
// allowed publishers, which those setups carry.
import { $, api, confirmWithCode, csrfToken, el, say, show, when } from './common.js';

// The address the agents of a personalised setup will use: the server's own
// setting, never what this browser reaches it by (a tunnel, the loopback).
// Empty when the server has none; it then refuses a setup and says why.
let publicURL = '';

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

let signersByTenant = {};

// The chosen customer's list, one entry per line; editable by admins only.
function showSigners(mayChange) {
  const tenant = $('key-tenant').value;
  $('signer-tenant').textContent = tenant;
  $('signer-list').value = (signersByTenant[tenant] || []).join('\n');
  $('signer-list').readOnly = !mayChange;
  $('signer-save').hidden = !mayChange;
  $('signer-form').hidden = !tenant;
}

export async function openKeys() {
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
  signersByTenant = answer.signers || {};
  publicURL = answer.publicUrl || '';
  tenant.onchange = () => showSigners(answer.maySetSigners);
  showSigners(answer.maySetSigners);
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

const keyMessage = (ok, ...parts) => say('key-message', ok, ...parts);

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
    const post = () => fetch('api/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrfToken() },
      body: JSON.stringify(keyForm()),
    });
    const refusal = async (response) =>
      response.json().catch(() => ({ error: 'ההורדה נכשלה (' + response.status + ').' }));
    let response = await post();
    if (!response.ok) {
      let answer = await refusal(response);
      if (answer.needsCode && await confirmWithCode()) {
        response = await post();
        if (!response.ok) answer = await refusal(response);
      }
      if (!response.ok) {
        keyMessage(false, answer.error);
        return;
      }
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
      el('bdi', '', publicURL));
    await openKeys();
  } finally {
    button.disabled = false;
  }
}

export function wireKeys() {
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
  $('signer-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const tenant = $('key-tenant').value;
    const signers = $('signer-list').value.split('\n').map((line) => line.trim()).filter((line) => line !== '');
    const answer = await api('POST', 'tenants/signers', { tenant, signers });
    if (!answer.ok) {
      say('signer-message', false, answer.error);
      return;
    }
    say('signer-message', true, 'הרשימה של ', el('bdi', '', tenant), ' נשמרה.');
    await openKeys();
  });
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
}
