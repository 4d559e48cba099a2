'use strict';
// Headless Chromium for the browser tests and the benchmark: the system's Chromium, no
// download, a fresh profile per launch.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-quic',
  '--no-first-run',
  '--disable-component-update',
  '--disable-sync',
];

async function openBrowser({ width = 1400, height = 900 } = {}) {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`Chromium not found at ${CHROMIUM} (install the Debian package "chromium" or set CHROMIUM_PATH)`);
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width, height },
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(20_000);
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => pageErrors.push(String(err && err.stack ? err.stack : err)));
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, consoleErrors, pageErrors, close };
}

// What a copy (Ctrl+C) of the page's present selection puts on the clipboard, as the page's own
// copy handler leaves it.
function copySelection(page) {
  return page.evaluate(() => {
    let text = null;
    const grab = (ev) => { text = ev.clipboardData.getData('text/plain'); };
    window.addEventListener('copy', grab);
    document.execCommand('copy');
    window.removeEventListener('copy', grab);
    return text;
  });
}

// Resolves once the element's scroll has come to rest: scrollTop the same over `frames` animation
// frames in a row. Chromium animates keyboard scrolling, and a scroll key pressed while the last
// one's animation still runs is often dropped, so a test lets each scroll end before the next key.
async function scrollAtRest(page, selector, { frames = 3, timeout = 30_000 } = {}) {
  const rest = await page.evaluate(({ sel, frames, timeout }) => new Promise((resolve) => {
    const el = document.querySelector(sel);
    if (!el) return resolve(`no element ${sel}`);
    const until = performance.now() + timeout;
    let last = el.scrollTop;
    let still = 0;
    const step = () => {
      const now = el.scrollTop;
      still = now === last ? still + 1 : 0;
      last = now;
      if (still >= frames) return resolve(null);
      if (performance.now() > until) return resolve(`${sel} still scrolling after ${timeout} ms (at ${now})`);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }), { sel: selector, frames, timeout });
  if (rest) throw new Error(rest);
}

module.exports = { openBrowser, copySelection, scrollAtRest, CHROMIUM, ARGS };
