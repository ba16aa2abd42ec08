// Figures, not a test: how quickly the control panel's fleet page serves and
// becomes usable for a big fleet. Run by bench/panel_fleet.sh against a server it
// filled; prints the time to the first byte of the page and of the fleet's JSON,
// the JSON's size, and the time from asking for the fleet until its rows are
// drawn and a search answers.
//
//   node tests/web/fleet_page_figures.mjs --url URL --name NAME --password PASSWORD --totp-uri URI
// (URI: what "velkor-server user totp NAME" printed)
import os from 'node:os';
import path from 'node:path';
import { PanelBrowser, authenticators, walkOptions } from './panel_session.mjs';

const options = walkOptions('url', 'name', 'password', 'totp-uri');
authenticators.set(options.name, { secret: options['totp-uri'].match(/secret=([A-Z2-7]+)/)[1], step: 0 });
const ms = (x) => x.toFixed(0) + ' ms';

const started = performance.now();
const response = await fetch(options.url + '/panel/');
const pageFirstByte = performance.now() - started;
await response.text();
console.log(`page: first byte ${ms(pageFirstByte)}`);

const panel = await PanelBrowser.signedIn(options.url, path.join(os.tmpdir(), 'velkor-fleet-figures'),
                                          options.name, options.password);
const page = panel.page;
const machines = await page.evaluate(async () => {
  const response = await fetch('api/fleet');
  return (await response.json()).machines.length;
});
// Back to the fleet from elsewhere, as a person does: the JSON fetched anew and
// every row drawn.
await page.evaluate(() => { performance.clearResourceTimings(); location.hash = '#/keys'; });
await page.waitForSelector('#keys-view:not([hidden])');
const shown = await page.evaluate(async () => {
  const asked = performance.now();
  const redrawn = new Promise((resolve) => new MutationObserver((_, watch) => { watch.disconnect(); resolve(); })
    .observe(document.getElementById('fleet-rows'), { childList: true }));
  location.hash = '#/fleet';
  await redrawn;
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const drawn = performance.now() - asked;
  const fleet = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/fleet'));
  const search = document.getElementById('filter-search');
  const typed = performance.now();
  search.value = 'sim-0999';
  search.dispatchEvent(new Event('input'));
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return {
    drawn,
    firstByte: fleet ? fleet.responseStart - fleet.requestStart : -1,
    loaded: fleet ? fleet.responseEnd - fleet.requestStart : -1,
    bytes: fleet ? fleet.encodedBodySize : -1,
    searched: performance.now() - typed,
  };
});
console.log(`fleet JSON of ${machines} machines: first byte ${ms(shown.firstByte)}, whole ${ms(shown.loaded)}, ` +
            `${(shown.bytes / 1e6).toFixed(1)} MB`);
console.log(`fleet page usable (asked until rows drawn): ${ms(shown.drawn)}; a search redrawn in ${ms(shown.searched)}`);
await panel.close();
