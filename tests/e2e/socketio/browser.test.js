'use strict';
// A page in headless Chromium, using the socket.io-client bundled by esbuild, exchanges events
// with the Socket.IO layer (served by tesmar_sioserver from the same origin).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const esbuild = require('esbuild');
const { openBrowser } = require('../browser.js');
const { startServer } = require('./server.js');

const PAGE_DIR = path.resolve(process.env.SIO_PAGE_DIR || path.join(__dirname, 'page-dist'));
let server;
let browser;

before(async () => {
  fs.mkdirSync(PAGE_DIR, { recursive: true });
  await esbuild.build({
    entryPoints: [path.join(__dirname, 'page.js')],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    outfile: path.join(PAGE_DIR, 'page.js'),
    logLevel: 'error',
  });
  fs.writeFileSync(path.join(PAGE_DIR, 'index.html'),
                   '<!doctype html><meta charset="utf-8"><title>socket.io page</title><link rel="icon" href="data:,"><script src="page.js"></script>\n');
  server = await startServer(['--static', PAGE_DIR]);
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

for (const [name, transports, expected] of [
  ['WebSocket', ['websocket'], 'websocket'],
  ['long-polling', ['polling'], 'polling'],
  ['polling upgraded to WebSocket', ['polling', 'websocket'], 'websocket'],
]) {
  test(`the page exchanges events over ${name}`, async () => {
    const { page, consoleErrors, pageErrors } = browser;
    await page.goto(`${server.url}/page/index.html`);
    const result = await page.evaluate((t) => window.runExchange(t), transports);
    assert.equal(result.welcome.nsp, '/chat');
    assert.deepEqual(result.welcome.auth, { page: true });
    assert.deepEqual(result.seq, Array.from({ length: 20 }, (_, i) => i));
    assert.deepEqual(result.echo, ['from the page', [7, 8, 9]]);
    if (expected === 'polling') assert.equal(result.transport, 'polling');
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(consoleErrors, []);
  });
}
