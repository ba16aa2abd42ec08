// What the control panel's browser tests share: a real velkor-server on a data
// folder of its own (its commands run as the IT company's scripts run them), and
// Debian's Chromium signed in to its panel, photographing each view and judging
// it with the axe-core engine as it goes.
//
//   const server = new PanelServer(program);
//   server.command(['tenant', 'add', 'Acme']);       // before or while it serves
//   await server.start();                            // server.url
//   const panel = await PanelBrowser.open(server.url, shotsDir);
//   await panel.signIn('dana', password); await panel.shot('01-fleet');
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { checkAccessibility } from './accessibility.mjs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The command line's options ("--name value"), each of names required: a walk
// started without one says how to start it and ends.
export function walkOptions(...names) {
  const args = process.argv.slice(2);
  const found = {};
  for (const name of names) {
    const at = args.indexOf('--' + name);
    found[name] = at >= 0 ? args[at + 1] : undefined;
  }
  if (names.some((name) => !found[name])) {
    const walk = path.basename(process.argv[1]);
    console.error(`usage: ${walk} ` + names.map((name) => `--${name} ${name.toUpperCase().replace('-', '_')}`).join(' '));
    process.exit(2);
  }
  return found;
}

// The TOTP code (RFC 6238: SHA-1, 30-second steps, 6 digits) of a base32 secret
// for the step of time (Unix seconds), as an authenticator app computes it.
export function totpCode(base32Secret, time) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32Secret.replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(time / 30)));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const at = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1000000).padStart(6, '0');
}

// The authenticators given to accounts (PanelServer.command), by name: the
// secret, and the last step whose code signed in.
export const authenticators = new Map();

// The next code of name's authenticator that the server has not taken: a later
// step than the last one that signed in, and not before the clock's own, so that
// it is still good when a slow sign-in reaches the server a step later; '' for
// an account without one.
export function nextCode(name) {
  const known = authenticators.get(name);
  if (!known) return { code: '', step: 0 };
  const step = Math.max(known.step + 1, Math.floor(Date.now() / 1000 / 30));
  return { code: totpCode(known.secret, step * 30), step };
}

// Waits, when every code near the clock has been used, until the next step's is
// within reach: as a person waits for the app's next code.
export async function codeWithinReach(name) {
  while (nextCode(name).step > Math.floor(Date.now() / 1000 / 30) + 1) await sleep(1000);
}

export class PanelServer {
  constructor(program) {
    this.program = program;
    this.data = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-panel-'));
    this.url = '';
  }

  // A command of the server on its data folder; input is what it reads. Returns
  // its output, trimmed; a failure fails the test. An account made by "user add"
  // is given an authenticator at once (user totp), as a team's script would, its
  // secret kept for PanelBrowser.signIn; authenticator: false leaves it to enrol
  // one in the panel.
  command(words, input = '', { authenticator = true } = {}) {
    const ran = spawnSync(this.program, [...words, '--data', this.data], { input, encoding: 'utf8' });
    assert.equal(ran.status, 0, `velkor-server ${words.join(' ')}: ${ran.stderr}`);
    if (authenticator && words[0] === 'user' && words[1] === 'add') {
      const uri = this.command(['user', 'totp', words[2]]);
      authenticators.set(words[2], { secret: uri.match(/secret=([A-Z2-7]+)/)[1], step: 0 });
    }
    return ran.stdout.trim();
  }

  // The same, parsed as JSON (a command given --json).
  json(words) {
    return JSON.parse(this.command(words));
  }

  // serveArgs: more options of serve (its public address, say).
  async start(serveArgs = []) {
    this.process = spawn(this.program, ['serve', '--listen', '127.0.0.1:0', '--data', this.data, ...serveArgs],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    this.url = await new Promise((resolve, reject) => {
      let out = '';
      this.process.stdout.on('data', (chunk) => {
        out += chunk;
        const found = out.match(/listening on (\S+)/);
        if (found) resolve(found[1]);
      });
      this.process.on('exit', (code) => reject(new Error('velkor-server ended: ' + code)));
    });
    return this.url;
  }

  stop() {
    if (this.process) this.process.kill();
    fs.rmSync(this.data, { recursive: true, force: true });
  }
}

export class PanelBrowser {
  // Chromium on the panel's sign-in page; requests to anywhere but the server are
  // collected in elsewhere.
  static async open(serverURL, shots) {
    fs.mkdirSync(shots, { recursive: true });
    const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
    const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
    const context = await browser.newContext({ viewport: { width: 1320, height: 860 }, locale: 'he-IL' });
    const page = await context.newPage();
    const panel = new PanelBrowser(browser, page, shots);
    page.on('request', (request) => {
      if (!request.url().startsWith(serverURL + '/')) panel.elsewhere.push(request.url());
    });
    await page.goto(serverURL + '/panel/');
    await page.waitForSelector('#sign-in-view:not([hidden])');
    return panel;
  }

  // The same, signed in as name and showing the fleet.
  static async signedIn(serverURL, shots, name, password) {
    const panel = await PanelBrowser.open(serverURL, shots);
    try {
      await panel.signIn(name, password);
      await panel.page.waitForSelector('#fleet-view:not([hidden])');
    } catch (error) {
      await panel.close(); // a browser left open would keep the walk from ending
      throw error;
    }
    return panel;
  }

  constructor(browser, page, shots) {
    Object.assign(this, { browser, page, shots, elsewhere: [] });
  }

  // The window as a person sees it (a page as long as a big fleet's is not taken
  // whole), judged for accessibility as it stands.
  async shot(name, fullPage = false) {
    await this.page.screenshot({ path: path.join(this.shots, name + '.png'), fullPage });
    await checkAccessibility(this.page, name);
  }

  // Both steps of the sign-in, and waits for the answer: the panel, the
  // enrolment of an authenticator, or a refusal. code: the next one of name's
  // authenticator unless given; the recovery codes shown after a first code are
  // put away unless keepRecoveryCodes.
  async signIn(name, password, code = undefined, { keepRecoveryCodes = false } = {}) {
    if (code === undefined) await codeWithinReach(name);
    const next = nextCode(name);
    await this.page.fill('#sign-in-name', name);
    await this.page.fill('#sign-in-password', password);
    await this.page.click('#sign-in-button');
    await this.page.waitForSelector('#sign-in-code-form:not([hidden])');
    await this.page.fill('#sign-in-code', code ?? next.code);
    await this.page.click('#sign-in-code-button');
    await this.page.waitForFunction(() => !document.getElementById('who').hidden ||
      !document.getElementById('enrol-view').hidden || document.getElementById('sign-in-message').textContent !== '');
    const signedIn = await this.page.isVisible('#who');
    if (signedIn && code === undefined && authenticators.has(name)) authenticators.get(name).step = next.step;
    if (signedIn && !keepRecoveryCodes && await this.page.isVisible('#recovery-dialog')) {
      await this.page.click('#recovery-dialog-close');
    }
  }

  // The panel's JSON as the signed-in browser gets it.
  json(route) {
    return this.page.evaluate(async (r) => {
      const response = await fetch('api/' + r);
      return { status: response.status, body: await response.json() };
    }, route);
  }

  // Waits until the element's text is exactly text.
  waitForText(id, text) {
    return this.page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
  }

  async close() {
    await this.browser.close();
  }
}
