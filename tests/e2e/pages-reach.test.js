'use strict';
// Browser tests on the mock server's fixtures: every jump puts its line inside the window, every
// text is readable in both colour schemes, no page scrolls sideways on a phone, an archive that
// cannot be read says why, and a file too large to show says so and downloads.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openMockSession } = require('./mock-session.js');
const { scrollAtRest } = require('./browser.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts'));
let session;
let mock;
let base;
let fx;
let browser;
let page;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  session = await openMockSession();
  ({ mock, base, fx, browser, page } = session);
});

after(async () => {
  if (session) await session.close();
});

const api = (route) => session.api(route);

async function shot(name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// A fresh page (not a view the router keeps), scrolled to its top; `ready` is a selector or a
// function that tells when the page is ready.
async function open(hash, ready) {
  await page.goto('about:blank');
  await page.goto(`${base}/#${hash}`);
  if (typeof ready === 'function') await page.waitForFunction(ready, null, { polling: 100 });
  else await page.waitForSelector(ready);
}

// Scrolls the Robot messages down until the failure message has come.
function robotFailureShown() {
  const box = document.querySelector('.robot-scroll');
  if (box) box.scrollTop = box.scrollHeight;
  return !!document.querySelector('.robot-messages tr.sev-err');
}

// Waits until line n is highlighted and wholly inside the window, below the top bar.
async function lineInWindow(n) {
  await page.waitForFunction((x) => {
    const el = document.querySelector('.log-lines .log-line-on');
    if (!el || Number(el.querySelector('.ln').textContent) !== x) return false;
    const r = el.getBoundingClientRect();
    const v = document.querySelector('.log-lines').getBoundingClientRect();
    const top = document.querySelector('.topbar').getBoundingClientRect().bottom;
    return r.top >= Math.max(top, v.top) && r.bottom <= Math.min(innerHeight, v.bottom);
  }, n, { timeout: 20_000 });
}

test('every jump puts its line inside the window', async () => {
  const sec = `/results/${fx.main}/sections/${fx.bigLog}`;
  const errors = await api(`results/${fx.main}/sections/${fx.bigLog}/search?kind=errors&limit=10000`);
  const execs = await api(`results/${fx.main}/sections/${fx.bigLog}/executions`);
  const x = execs[execs.length - 1];
  const jumps = [
    { name: 'a line link', hash: `${sec}?line=1500`, line: 1500 },
    { name: 'First error', hash: sec, act: () => page.click('.log-toolbar button:text("First error")'), line: errors.lines[0] },
    { name: 'the "e" key', hash: sec, act: () => page.keyboard.press('e'), line: errors.lines[0] },
    { name: 'a marked execution', hash: `${sec}/executions/${x.execute_id}`, line: x.first_line },
  ];
  for (const j of jumps) {
    await open(j.hash, '.log-lines .log-line .lt');
    if (j.act) await j.act();
    await lineInWindow(j.line).catch((err) => { throw new Error(`${j.name}: line ${j.line} is not in the window (${err.message})`); });
  }
  await shot('reach-01-jump-in-window');

  // A line past the end says so, and nothing is highlighted.
  await open(`${sec}?line=999999`, '.log-lines .log-line .lt');
  const missing = page.locator('.log-line-missing');
  await missing.waitFor();
  assert.match(await missing.textContent(), /999,999.*past the end/);
  assert.equal(await page.locator('.log-lines .log-line-on').count(), 0);
});

test('failure links open their section at its first error line', async () => {
  await open(`/results/${fx.main}`, '.failures .failure a');
  const first = page.locator('.failures .failure a').first();
  const name = await first.locator('.failure-name').textContent();
  await first.click();
  await page.waitForFunction((n) => document.querySelector('.section-head h1')?.textContent === n, name);
  const sid = decodeURIComponent(new URL(page.url()).hash.split('/')[4].split('?')[0]);
  const errs = await api(`results/${fx.main}/sections/${sid}/search?kind=errors&limit=1`);
  assert.ok(errs.count > 0);
  await lineInWindow(errs.lines[0]);
  // The next failure's link does the same.
  await page.click('.fail-nav a.fail-next');
  await page.waitForFunction((s) => !new URL(location.href).hash.includes(`/sections/${s}?`), sid);
  const next = decodeURIComponent(new URL(page.url()).hash.split('/')[4].split('?')[0]);
  const nextErrs = await api(`results/${fx.main}/sections/${next}/search?kind=errors&limit=1`);
  await lineInWindow(nextErrs.lines[0]);
});

// The failure bar above a section log comes from the result's failure list, often after the log
// is drawn. A jump to one of a short log's last lines stays in the window when the bar comes, and
// a page the user has begun to scroll is left where they put it. Each case holds the failure list
// back until the line was first shown.
test('a jump stays in the window when the failure bar comes after the log', async () => {
  const { sections } = mock.data.results.get(fx.main);
  const recs = [...sections.values()].map((x) => x.record);
  const child = (testcase, name) => {
    const parent = recs.find((r) => r.section_name === testcase);
    return recs.find((r) => r.parent_id === parent.id && r.section_name === name).id;
  };
  const mtu = child('test_mtu', 'test');
  const lineCount = async (sid) => (await api(`results/${fx.main}/sections/${sid}/lines?offset=0&limit=1`)).count;
  const firstError = async (sid) => (await api(`results/${fx.main}/sections/${sid}/search?kind=errors&limit=1`)).lines[0];
  const sec = (sid) => `/results/${fx.main}/sections/${sid}`;
  const last = await lineCount(mtu);
  const cases = [
    { name: 'a line link', hash: `${sec(mtu)}?line=${last}`, line: last },
    { name: 'a failure link', hash: `${sec(mtu)}?at=error`, line: await firstError(mtu) },
    { name: 'a line link the user scrolls away from', hash: `${sec(mtu)}?line=${last}`, line: last, userScrolls: true },
  ];
  const isScripts = (url) => /\/results\/[^/]+\/scripts$/.test(new URL(url).pathname);
  for (const c of cases) {
    assert.ok(last < 60 && c.line >= last - 3, `${c.name}: line ${c.line} is among the last of ${last}`);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route(isScripts, async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    try {
      await open(c.hash, '.log-lines .log-line-on .lt');
      await lineInWindow(c.line);
      assert.equal(await page.evaluate(() => document.querySelector('.fail-nav').childElementCount), 0,
        `${c.name}: the failure bar is not there before its list`);
      if (c.userScrolls) {
        await page.mouse.move(700, 150);
        const wheeled = page.evaluate(() => new Promise((resolve) => addEventListener('wheel', () => resolve(), { once: true, passive: true })));
        await page.mouse.wheel(0, -3000);
        await wheeled;
        await page.waitForFunction(() => scrollY === 0);
        await scrollAtRest(page, 'html');
      }
      release();
      await page.waitForFunction(() => document.querySelector('.fail-nav').childElementCount > 0);
      if (c.userScrolls) {
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
        assert.equal(await page.evaluate(() => scrollY), 0, `${c.name}: the page is not scrolled under the user`);
      } else {
        await lineInWindow(c.line).catch((err) => { throw new Error(`${c.name}: line ${c.line} left the window when the failure bar came (${err.message})`); });
      }
    } finally {
      release();
      await page.unroute(isScripts);
    }
  }
  await shot('reach-02-jump-after-failure-bar');
});

// Every element's own text: its colour against the background it is drawn on (backgrounds and
// opacities of its ancestors composed), as a contrast ratio.
function contrastReport() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter((v) => v !== '').map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let bg = parse(getComputedStyle(document.documentElement).colorScheme === 'dark' ? 'rgb(18, 18, 18)' : 'rgb(255, 255, 255)');
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  };
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim() !== '').map((n) => n.textContent.trim()).join(' ');
    if (!own) continue;
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || cs.visibility !== 'visible') continue;
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const bg = background(el);
    const fg = parse(cs.color);
    const text = over({ ...fg, a: fg.a * opacity }, bg);
    const [l1, l2] = [lum(text), lum(bg)].sort((a, b) => b - a);
    const ratio = (l1 + 0.05) / (l2 + 0.05);
    out.push({ text: own.slice(0, 40), cls: String(el.className).slice(0, 60), tag: el.tagName, ratio: Math.round(ratio * 100) / 100, color: cs.color });
  }
  return out;
}

test('every text reads at a contrast of 4.5:1 or more in both schemes; failures are told by colour and word', async () => {
  const views = [
    ['list', '/results', 'tr.row-link .verdict'],
    ['result', `/results/${fx.main}?result=failed&result=passed`, '.failures .failure a'],
    ['section', `/results/${fx.main}/sections/${fx.failing}?line=2`, '.log-lines .log-line-on .lt'],
    ['execution', `/results/${fx.main}/sections/${fx.bigLog}/executions/${(await api(`results/${fx.main}/sections/${fx.bigLog}/executions`))[1].execute_id}`,
      '.log-lines .log-line-mark .lt'],
    ['robot section', `/results/${fx.robot}/sections/${await robotFailing()}`, robotFailureShown],
    ['files', `/results/${fx.main}/files?path=env.txt`, '.file-text .log-line .lt'],
    ['unreadable', `/results/${fx.errored}`, '.result-head h1'],
    ['live, viewer gone', '/live', '.live-conn-error'],
  ];
  const bad = [];
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [name, hash, ready] of views) {
      await open(hash, ready);
      await page.mouse.move(0, 0); // no row under the pointer
      await page.waitForFunction(() => !document.querySelector('.loading'));
      for (const t of await page.evaluate(contrastReport)) {
        if (t.ratio < 4.5) bad.push(`${scheme} ${name}: ${t.ratio} "${t.text}" <${t.tag} class="${t.cls}"> ${t.color}`);
      }
      if (name === 'section') {
        // Error lines among search matches.
        await page.fill('.log-search', 'unexpected reply');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.log-lines .log-line-match.sev-err .lt');
        for (const t of await page.evaluate(contrastReport)) {
          if (t.ratio < 4.5) bad.push(`${scheme} search: ${t.ratio} "${t.text}" <${t.tag} class="${t.cls}"> ${t.color}`);
        }
        await shot(`reach-02-${scheme}-section`);
      }
    }
    // A failure is told from a pass by its colour (red, green) and its word.
    await open('/results', 'tr.row-link .verdict-fail');
    const hue = (c) => {
      const [r, g, b] = c.match(/\d+(\.\d+)?/g).map(Number);
      return { red: r > g + 40 && r > b + 40, green: g > r + 30 && g >= b };
    };
    const fail = await page.$eval('.verdict-fail', (el) => [el.textContent, getComputedStyle(el).color]);
    if (!/failed/.test(fail[0]) || !hue(fail[1]).red) bad.push(`${scheme}: a failed verdict is red and says so, not "${fail[0]}" in ${fail[1]}`);
    const pass = await page.$$eval('.verdict-pass', (els) => els.map((el) => [el.textContent, getComputedStyle(el).color]));
    for (const p of pass) if (!hue(p[1]).green || !/passed/.test(p[0])) bad.push(`${scheme}: a passed verdict is green and says so: ${p}`);
    await shot(`reach-03-${scheme}-list`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(bad.length, 0, `${bad.length} texts hard to read:\n${bad.join('\n')}`);
});

async function robotFailing() {
  const [sc] = await api(`results/${fx.robot}/scripts`);
  const recs = await api(`results/${fx.robot}/scripts/${sc.index}/sections`);
  return recs.find((r) => r.result === 'failed' && r.section_type === 'testcase').id;
}

test('at phone width no page scrolls sideways and tree names stay readable', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const views = [
      ['list', '/results', 'tr.row-link'],
      ['result', `/results/${fx.main}`, () => document.querySelectorAll('.tree .trow .tname').length > 5],
      ['section', `/results/${fx.main}/sections/${fx.bigLog}`, '.log-lines .log-line .lt'],
      ['files', `/results/${fx.main}/files?path=env.txt`, '.file-text .log-line .lt'],
      ['live', '/live', '.live-tree-panel'],
    ];
    const wide = [];
    for (const [name, hash, ready] of views) {
      await open(hash, ready);
      const w = await page.evaluate(() => document.documentElement.scrollWidth);
      if (w > 390) wide.push(`${name}: ${w}px wide`);
      await shot(`reach-04-phone-${name}`);
    }
    assert.deepEqual(wide, []);
    await open(`/results/${fx.main}`, () => document.querySelectorAll('.tree .trow .tname').length > 5);
    await page.click('.toolbar button:text("Expand all")');
    const names = await page.$$eval('.tree .trow:not([hidden]) .tname', (els) => els.map((el) => ({
      text: el.textContent, shown: el.clientWidth, whole: el.scrollWidth,
    })));
    assert.ok(names.length > 5);
    for (const n of names) assert.ok(n.shown >= Math.min(n.whole, 100), `"${n.text}" shows ${n.shown} of ${n.whole}px`);
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

test('an archive that cannot be read says why, in the list and on its page', async () => {
  await open('/results', `tr.row-errored[data-rid="${fx.errored}"]`);
  const row = page.locator(`tr.row-errored[data-rid="${fx.errored}"]`);
  assert.match(await row.textContent(), /Not a zip archive/);
  await open(`/results/${fx.errored}`, '.result-head h1');
  assert.match(await page.textContent('.result-head h1'), /could not be read/);
  assert.match(await page.textContent('.result-head'), /broken-upload\.zip: Not a zip archive/);
  assert.doesNotMatch(await page.innerText('main'), /could not answer/);
  await shot('reach-05-unreadable');
});

test('a file too large to show says so and downloads whole', async () => {
  const entry = mock.data.results.get(fx.main).files.find((f) => f.item_path === 'results-full.json');
  await open(`/results/${fx.main}/files?path=results-full.json`, '.file-panel .file-head');
  const box = page.locator('.file-text .file-too-large');
  await box.waitFor();
  assert.match(await box.textContent(), /too large to show/);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    box.locator('a').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'results-full.json');
  const saved = await download.path();
  assert.equal(fs.statSync(saved).size, entry.file_size);
  await shot('reach-06-too-large');
});
