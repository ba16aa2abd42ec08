// A real velkor-server for a browser test of its panel: its commands on a data
// folder of the test's own, and the server itself on a free port of 127.0.0.1.
//
//   const server = new PanelServer(program);
//   server.command(['tenant', 'add', 'Acme Ltd']);
//   const url = await server.start();   // http://127.0.0.1:PORT
//   server.stop();
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class PanelServer {
  constructor(program) {
    this.program = program;
    this.data = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-panel-'));
  }

  // A command of the server on the test's data folder; input is what it reads.
  command(words, input = '') {
    const ran = spawnSync(this.program, [...words, '--data', this.data], { input, encoding: 'utf8' });
    assert.equal(ran.status, 0, `velkor-server ${words.join(' ')}: ${ran.stderr}`);
    return ran.stdout.trim();
  }

  // Serves until stop(); resolves to the address it listens on.
  async start() {
    this.process = spawn(this.program, ['serve', '--listen', '127.0.0.1:0', '--data', this.data],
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

export async function signIn(page, name, password) {
  await page.fill('#sign-in-name', name);
  await page.fill('#sign-in-password', password);
  await page.click('#sign-in-button');
}
