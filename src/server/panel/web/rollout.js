// The rollout's settings dialog: the rings, when a ring moves on by itself, and
// when a failing package stops by itself.
import { $, api, el, say } from './common.js';

const settings = [
  ['ringShare', 'חלק המחשבים בשלב השני (%)'],
  ['observeHours', 'זמן המעקב בכל שלב לפני קידום (שעות)'],
  ['promoteMinInstalls', 'התקנות בשלב שנדרשות לקידום'],
  ['promoteMinSuccess', 'שיעור ההצלחה שנדרש לקידום (%)'],
  ['pauseFailures', 'כישלונות במזהה חומרה אחד שעוצרים את ההפצה'],
  ['pauseFailureShare', 'או שיעור כישלונות במזהה חומרה אחד מעל (%)'],
  ['pauseMinOutcomes', '…מרגע שיש בו לפחות כך התקנות'],
];

let afterSave = async () => {};

export async function openRolloutSettings(onSaved) {
  afterSave = onSaved;
  const answer = await api('GET', 'rollout');
  if (!answer.ok) return;
  $('rollout-fields').replaceChildren(...settings.map(([name, label]) => {
    const input = el('input');
    input.type = 'number';
    input.id = 'rollout-' + name;
    input.name = name;
    input.min = '0';
    input.required = true;
    input.value = String(answer.settings[name]);
    return el('label', 'field', el('span', '', label), input);
  }));
  $('rollout-message').replaceChildren();
  $('rollout-dialog').hidden = false;
  $('rollout-ringShare').focus();
}

function close() {
  $('rollout-dialog').hidden = true;
  $('rollout-settings').focus();
}

export function wireRolloutSettings() {
  $('rollout-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = {};
    for (const [name] of settings) body[name] = Number($('rollout-' + name).value);
    const answer = await api('POST', 'rollout', body);
    if (!answer.ok) {
      say('rollout-message', false, answer.error);
      return;
    }
    close();
    await afterSave();
    say('catalogue-message', true, 'הגדרות ההפצה נשמרו.');
  });
  $('rollout-cancel').addEventListener('click', close);
  $('rollout-dialog').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
}
