// Accessibility judged by a standard engine rather than by eye: axe-core (from
// npm, loaded from node_modules at test time) runs inside the page as it stands,
// with its default rules (WCAG A and AA and axe's best practices).
//
//   import { checkAccessibility } from './accessibility.mjs';
//   await checkAccessibility(page, '04-results');
//
// Rejects with the violations listed under the label: each rule's id, impact,
// help and its page, then the selectors of the elements at fault. The engine is
// evaluated through the browser's debugging protocol rather than added as a
// script tag, so a page's Content-Security-Policy neither blocks it nor has to be
// turned off for the test (which would hide what the policy blocks).

import fs from 'node:fs';
import { createRequire } from 'node:module';

const engineSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// A selector inside a frame or a shadow root comes as a list of steps.
const selectorOf = (target) => (Array.isArray(target) ? target.join(' >>> ') : target);

function describeViolations(label, violations) {
  const lines = [`accessibility of "${label}": ${violations.length} rule(s) violated`];
  for (const v of violations) {
    lines.push(`  ${v.id} (${v.impact}): ${v.help}`, `    ${v.helpUrl}`);
    for (const node of v.nodes) lines.push(`    at ${node.target.map(selectorOf).join(', ')}`);
  }
  return lines.join('\n');
}

export async function checkAccessibility(page, label) {
  // A page that navigated since the last check has lost the engine.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(engineSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  // An engine that judged nothing (an empty document, a run gone wrong) proves nothing.
  if (result.passes.length === 0) throw new Error(`accessibility of "${label}": the engine passed no rule at all`);
  if (result.violations.length > 0) throw new Error(describeViolations(label, result.violations));
}
