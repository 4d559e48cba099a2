'use strict';
// Browser tests of the way to a failure, on the mock server's fixtures: the failures panel,
// verdicts, roll-up, reason banner and failure links, the whole-log search, error jumps, line
// links, marked executions, wrap, copying lines, DOM order of rows, keyboard, dark colours,
// downloads. Screenshots of the path to a failing section go to E2E_ARTIFACTS_DIR.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { copySelection } = require('./browser.js');
const { openMockSession } = require('./mock-session.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts'));
let session;
let mock;
let base;
let fx;
let browser;
let page;

const enc = encodeURIComponent;
const FAIL = /^(fail|error|abort)/i;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  session = await openMockSession();
  ({ mock, base, fx, browser, page } = session);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
});

after(async () => {
  if (session) await session.close();
});

const api = (route) => session.api(route);

// The page has handled a scroll: its scroll event and the frame after it have run.
function settled() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

async function shot(name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// The failing sections of a result in tree order (the mock serves sections in pre-order).
async function failuresOf(rid) {
  const out = [];
  for (const sc of await api(`results/${rid}/scripts`)) {
    for (const r of await api(`results/${rid}/scripts/${sc.index}/sections`)) if (FAIL.test(r.result || '')) out.push(r);
  }
  return out;
}

async function openSection(sid, query = '') {
  await page.goto('about:blank'); // a fresh page, not the same view kept by the router
  await page.goto(`${base}/#/results/${fx.main}/sections/${sid}${query}`);
  await page.waitForSelector('.log-lines .log-line .lt');
}

const activeLine = async () => {
  await page.waitForSelector('.log-lines .log-line-on .ln');
  return page.$eval('.log-lines .log-line-on .ln', (el) => Number(el.textContent));
};
// Waits until line n is the highlighted one.
const waitActive = (n) => page.waitForFunction((x) => Number(document.querySelector('.log-lines .log-line-on .ln')?.textContent) === x, n);

test('the path to a failing section: list verdict, failures panel, reason, failure links', async () => {
  await page.goto(`${base}/#/results`);
  const row = page.locator(`tr.row-link[data-rid="${fx.main}"]`);
  await row.waitFor();
  const ov = await api(`results/${fx.main}`);
  const bad = ov.summary.fail + ov.summary.error + ov.summary.abort;
  assert.equal(await row.locator('.verdict').textContent(), `${bad} failed`);
  const verdicts = await page.$$eval('.verdict', (els) => els.map((e) => e.textContent));
  assert.ok(verdicts.includes('all passed') || verdicts.every((v) => /failed/.test(v)), verdicts.join());
  await shot('failure-01-list-verdicts');

  await row.locator('td.suite').click();
  await page.waitForSelector('.failures .failure');
  await page.waitForFunction(() => !/still loading/.test(document.querySelector('.failures h2').textContent));
  const want = await failuresOf(fx.main);
  const items = page.locator('.failures .failure');
  assert.equal(await items.count(), want.length);
  assert.equal(await page.textContent('.failures h2'), `Failed sections (${want.length})`);
  const first = items.first();
  assert.equal(await first.locator('.failure-name').textContent(), want[0].section_name);
  // script › parents › section: the script, then its root section (named alike here).
  assert.equal(await first.locator('.failure-path').textContent(), 'interface_checks › interface_checks › ');
  assert.equal(await first.locator('.badge').textContent(), want[0].result);
  assert.equal(await first.locator('.failure-reason').textContent(), want[0].result_reason);
  // The failures panel stands above the tree.
  const [panelY, treeY] = await page.evaluate(() => [document.querySelector('.failures').getBoundingClientRect().top,
    document.querySelector('.tree-panel').getBoundingClientRect().top]);
  assert.ok(panelY < treeY);
  assert.doesNotMatch(await page.textContent('.failures'), /null|undefined/);
  await shot('failure-02-result-failures');

  await first.locator('a').click();
  await page.waitForURL((u) => u.hash === `#/results/${fx.main}/sections/${want[0].id}?at=error`);
  await page.waitForSelector('.reason-banner:not([hidden])');
  assert.match(await page.textContent('.reason-banner'), new RegExp(want[0].result_reason));
  await page.waitForSelector('.fail-nav a.fail-next');
  assert.equal(await page.textContent('.fail-nav .muted'), `Failure 1 of ${want.length}`);
  assert.ok(await page.locator('.fail-nav .fail-prev.btn-disabled').count(), 'no failure before the first');
  await shot('failure-03-section-reason');
  // Walk forward through every failure, then one back.
  for (let k = 1; k < want.length; k++) {
    await page.click('.fail-nav a.fail-next');
    await page.waitForURL((u) => u.hash === `#/results/${fx.main}/sections/${want[k].id}?at=error`);
    await page.waitForFunction((t) => document.querySelector('.fail-nav .muted')?.textContent === t, `Failure ${k + 1} of ${want.length}`);
  }
  assert.ok(await page.locator('.fail-nav .fail-next.btn-disabled').count(), 'no failure after the last');
  await page.click('.fail-nav a.fail-prev');
  await page.waitForURL((u) => u.hash === `#/results/${fx.main}/sections/${want[want.length - 2].id}?at=error`);
  // From a section that passed, the links lead to the failures around it.
  const passed = (await api(`results/${fx.main}/scripts/0/sections`)).find((r) => r.section_name === 'test_counters');
  await page.goto(`${base}/#/results/${fx.main}/sections/${passed.id}`);
  await page.waitForSelector('.fail-nav a.fail-next');
  assert.doesNotMatch(await page.textContent('.fail-nav'), /null|undefined/);
  const nextHref = await page.getAttribute('.fail-nav a.fail-next', 'href');
  const expected = want.find((r) => Number(r.id) > Number(passed.id));
  assert.ok(nextHref.endsWith(`/sections/${expected.id}?at=error`), nextHref);
  assert.ok((await page.getAttribute('.fail-nav a.fail-prev', 'href')).endsWith(`/sections/${want.filter((r) => Number(r.id) < Number(passed.id)).pop().id}?at=error`));
});

test('the tree: worst result rolled up, tints, task id for an unnamed script, wrapping paths', async () => {
  await page.goto(`${base}/#/results/${fx.main}`);
  await page.waitForSelector('.tree .trow a.tname');
  await page.waitForFunction(() => !/loading/.test(document.querySelector('.tree-stats').textContent));
  const rowOf = (name) => page.locator('.tree .trow:not([hidden])', { has: page.locator(`.tname:text-is("${name}")`) });
  assert.match(await rowOf('interface_checks').first().getAttribute('class'), /trow-fail-inside/);
  assert.match(await rowOf('interface_checks').first().textContent(), /failed inside/);
  assert.match(await rowOf('test_mtu').getAttribute('class'), /trow-fail trow-failed/);
  assert.match(await rowOf('test_route_scale').getAttribute('class'), /trow-errored/);
  assert.doesNotMatch(await rowOf('test_link_up').getAttribute('class'), /fail/);
  // The script without a name is known by its task id, in the table and the tree.
  assert.ok(await page.locator('.scripts-table button.linkish', { hasText: 'Task-4' }).count());
  await page.click('.scripts-table button.linkish:text-is("Task-4")');
  await page.locator('.tree .trow-script .tname:text-is("Task-4")').waitFor();
  assert.equal(await page.locator('.scripts-table button.linkish', { hasText: /^script \d/ }).count(), 0);
  // A long path wraps at its slashes and stays in its cell.
  const cell = page.locator('.scripts-table .path').first();
  assert.ok(await cell.locator('wbr').count() > 5);
  const fits = await cell.evaluate((el) => el.closest('td').scrollWidth <= el.closest('td').clientWidth + 1);
  assert.ok(fits, 'the path does not overflow its cell');
  const lines = await cell.evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return [...r.getClientRects()].length;
  });
  assert.ok(lines > 1, 'the long path wraps');
  await shot('failure-04-tree-rollup');
});

test('DOM order of the virtual lists follows their visual order', async () => {
  await page.goto(`${base}/#/results/${fx.main}`);
  await page.waitForSelector('.tree .trow a.tname');
  await page.click('.toolbar button:text("Expand all")');
  await page.setViewportSize({ width: 1440, height: 500 });
  const order = (sel) => page.$$eval(sel, (els) => els.filter((e) => !e.hidden).map((e) => Number(e.dataset.index)));
  for (const top of [0, 200, 90, 300, 10]) {
    await page.$eval('.tree', (el, y) => { el.scrollTop = y; }, top);
    await settled();
    const idx = await order('.tree .trow');
    assert.deepEqual(idx, [...idx].sort((a, b) => a - b), `tree rows in order after scrolling to ${top}`);
    const ys = await page.$$eval('.tree .trow:not([hidden])', (els) => els.map((e) => e.getBoundingClientRect().top));
    assert.deepEqual(ys, [...ys].sort((a, b) => a - b));
  }
  await openSection(fx.bigLog);
  for (const top of [0, 9000, 3000, 20000, 100]) {
    await page.$eval('.log-lines', (el, y) => { el.scrollTop = y; }, top);
    await settled();
    // Lines still on their way are drawn again when they come: compare once they are in.
    await page.waitForFunction(() => !document.querySelector('.log-lines .log-line-pending:not([hidden])'));
    await settled();
    const idx = await order('.log-lines .log-line');
    assert.deepEqual(idx, [...idx].sort((a, b) => a - b), `log rows in order after scrolling to ${top}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('copying several log lines gives them in order with their line ends', async () => {
  await openSection(fx.bigLog);
  const all = await api(`results/${fx.main}/sections/${fx.bigLog}/lines?offset=0&limit=100000`);
  const lines = all.file_content.split('\n');
  // Scroll down and back up so that rows were reused, then select across rows.
  for (const y of [30000, 5000, 1800]) {
    await page.$eval('.log-lines', (el, v) => { el.scrollTop = v; }, y);
    await settled();
  }
  await page.waitForFunction(() => !document.querySelector('.log-lines .log-line-pending:not([hidden])'));
  const first = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('.log-lines .log-line:not([hidden])')]
      .filter((r) => r.getBoundingClientRect().top > document.querySelector('.log-lines').getBoundingClientRect().top);
    const a = rows[2];
    const b = rows[6];
    const range = document.createRange();
    range.setStart(a.querySelector('.lt').firstChild, 0);
    range.setEnd(b.querySelector('.lt').firstChild, b.querySelector('.lt').textContent.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return Number(a.dataset.index);
  });
  assert.equal(await copySelection(page), lines.slice(first, first + 5).join('\n') + '\n');
  // Backwards (selected from the bottom up) gives the same order.
  const backFirst = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('.log-lines .log-line:not([hidden])')]
      .filter((r) => r.getBoundingClientRect().top > document.querySelector('.log-lines').getBoundingClientRect().top);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.setBaseAndExtent(rows[6].querySelector('.lt').firstChild, rows[6].querySelector('.lt').textContent.length,
      rows[3].querySelector('.lt').firstChild, 0);
    return Number(rows[3].dataset.index);
  });
  assert.equal(await copySelection(page), lines.slice(backFirst, backFirst + 4).join('\n') + '\n');
});

test('a mouse selection over several lines and Ctrl+C', async () => {
  await openSection(fx.bigLog);
  // The whole log box on screen, so that focusing it on the click does not scroll the page.
  await page.$eval('.log-lines', (el) => el.scrollIntoView({ block: 'end' }));
  await page.$eval('.log-lines', (el) => { el.scrollTop = 18 * 700; });
  await page.waitForFunction(() => document.querySelector('.log-lines .log-line:not([hidden]) .ln')?.textContent === '691'
    && !document.querySelector('.log-lines .log-line-pending:not([hidden])'));
  const rows = await page.$$eval('.log-lines .log-line:not([hidden])', (els) => {
    const v = document.querySelector('.log-lines').getBoundingClientRect();
    return els.map((e) => ({ i: Number(e.dataset.index), r: e.querySelector('.lt').getBoundingClientRect().toJSON() }))
      .filter((x) => x.r.top > v.top + 20 && x.r.bottom < Math.min(v.bottom, innerHeight) - 20);
  });
  assert.ok(rows.length > 5, `rows on screen: ${rows.length}`);
  const a = rows[1];
  const b = rows[4];
  await page.mouse.move(a.r.left + 1, a.r.top + a.r.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.r.right + 6, b.r.top + b.r.height / 2, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.press('Control+C');
  const text = await page.evaluate(() => navigator.clipboard.readText());
  const want = await api(`results/${fx.main}/sections/${fx.bigLog}/lines?offset=${a.i}&limit=${b.i - a.i + 1}`);
  // The drag ends past the end of the last line's text: that line is copied whole, with its
  // line end; the first one from where the drag began.
  const got = text.split('\n');
  const exp = want.file_content.split('\n');
  assert.equal(got.length, exp.length, text);
  assert.deepEqual(got.slice(1), exp.slice(1));
  assert.ok(got[0].length > 0 && exp[0].endsWith(got[0]), got[0]);
});

test('search over the whole log: count, next, previous, "/" focuses it', async () => {
  await openSection(fx.bigLog);
  const q = 'unexpected reply';
  const found = await api(`results/${fx.main}/sections/${fx.bigLog}/search?q=${enc(q)}&limit=10000`);
  assert.ok(found.count > 10);
  await page.locator('.log-lines').focus();
  await page.keyboard.press('/');
  assert.ok(await page.evaluate(() => document.activeElement.classList.contains('log-search')), '"/" focuses the search');
  await page.keyboard.type(q);
  await page.waitForFunction(() => /of \d+ matches/.test(document.querySelector('.log-match-info').textContent));
  assert.equal(await page.textContent('.log-match-info'), `1 of ${found.count} matches`);
  await waitActive(found.lines[0]);
  assert.ok(await page.$eval('.log-line-on .lt', (el) => el.textContent.includes('unexpected reply')));
  await page.click('.log-toolbar button:text("Next ›")');
  await page.waitForFunction((t) => document.querySelector('.log-match-info').textContent === t, `2 of ${found.count} matches`);
  await waitActive(found.lines[1]);
  await page.click('.log-toolbar button:text("‹ Prev")');
  await page.click('.log-toolbar button:text("‹ Prev")');
  await page.waitForFunction((t) => document.querySelector('.log-match-info').textContent === t, `${found.count} of ${found.count} matches`);
  await waitActive(found.lines[found.count - 1]);
  assert.ok(await page.locator('.log-line-match').count() > 0, 'matches are marked');
  await shot('failure-05-search');
  await page.fill('.log-search', 'no such text anywhere');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.log-match-info').textContent === 'No match');
});

test('first error, next error ("e"), error tint, wrap toggle', async () => {
  await openSection(fx.bigLog);
  const errors = await api(`results/${fx.main}/sections/${fx.bigLog}/search?kind=errors&limit=10000`);
  assert.ok(errors.count > 2);
  await page.click('.log-toolbar button:text("First error")');
  await page.waitForFunction((n) => Number(document.querySelector('.log-line-on .ln')?.textContent) === n, errors.lines[0]);
  assert.match(await page.getAttribute('.log-line-on', 'class'), /sev-err/);
  assert.equal(await page.textContent('.log-err-info'), `Error 1 of ${errors.count}`);
  await page.locator('.log-lines').focus();
  await page.keyboard.press('e');
  await page.waitForFunction((n) => Number(document.querySelector('.log-line-on .ln')?.textContent) === n, errors.lines[1]);
  // The result line at the end counts as an error.
  const last = errors.lines[errors.count - 2];
  const resultLine = await api(`results/${fx.main}/sections/${fx.bigLog}/lines?offset=${last - 1}&limit=1`);
  assert.match(resultLine.file_content, /=> FAILED/);
  await shot('failure-06-first-error');

  // Wrap: long lines take several rows' height.
  await page.setViewportSize({ width: 900, height: 900 });
  const height = () => page.$eval('.log-line-on', (el) => el.getBoundingClientRect().height);
  assert.equal(Math.round(await height()), 18);
  await page.click('.log-toolbar button:text("Wrap lines")');
  assert.equal(await page.getAttribute('.log-toolbar button:text("Wrap lines")', 'aria-pressed'), 'true');
  await page.waitForSelector('.log-lines.vlist-wrap');
  await page.waitForFunction(() => [...document.querySelectorAll('.log-lines .log-line:not([hidden])')]
    .some((el) => el.getBoundingClientRect().height > 20));
  const noScroll = await page.$eval('.log-lines', (el) => el.scrollWidth <= el.clientWidth + 1);
  assert.ok(noScroll, 'wrapped lines need no sideways scroll');
  await shot('failure-07-wrapped');
  await page.click('.log-toolbar button:text("Wrap lines")');
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('line anchors: ?line=N opens the log there, line numbers are links', async () => {
  await openSection(fx.bigLog, '?line=1500');
  await page.waitForSelector('.log-line-on');
  assert.equal(await activeLine(), 1500);
  const inView = await page.$eval('.log-line-on', (el) => {
    const v = document.querySelector('.log-lines').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return r.top >= v.top && r.bottom <= v.bottom;
  });
  assert.ok(inView);
  const want = await api(`results/${fx.main}/sections/${fx.bigLog}/lines?offset=1499&limit=1`);
  assert.equal(await page.textContent('.log-line-on .lt'), want.file_content.replace(/\n$/, ''));
  assert.match(await page.textContent('.log-status'), /line numbers count from 1/);
  const link = page.locator('.log-lines .log-line:not(.log-line-on) a.ln').nth(3);
  const n = Number(await link.textContent());
  assert.equal(await link.getAttribute('href'), `#/results/${fx.main}/sections/${fx.bigLog}?line=${n}`);
  await link.click();
  await page.waitForURL((u) => u.hash.endsWith(`?line=${n}`));
  await page.waitForFunction((x) => Number(document.querySelector('.log-line-on .ln').textContent) === x, n);
  // Copy link buttons: the section's and the line's.
  await page.click('.copy-line-link');
  assert.ok((await page.evaluate(() => navigator.clipboard.readText())).endsWith(`#/results/${fx.main}/sections/${fx.bigLog}?line=${n}`));
  await page.click('.copy-section-link');
  await page.waitForFunction(() => document.querySelector('.copy-section-link').textContent === 'Link copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${base}/#/results/${fx.main}/sections/${fx.bigLog}`);
});

test('executions: filter by device and command, a chosen one is marked in the section log', async () => {
  await openSection(fx.bigLog);
  const execs = await api(`results/${fx.main}/sections/${fx.bigLog}/executions`);
  await page.waitForSelector('.exec-list a.exec');
  const total = await page.textContent('.log-count');
  await page.fill('.exec-filter', 'R2');
  const shown = await page.$$eval('.exec-list a.exec .exec-meta', (els) => els.map((e) => e.textContent));
  assert.equal(shown.length, execs.filter((x) => x.device === 'R2').length);
  assert.ok(shown.every((m) => m.startsWith('R2')));
  await page.fill('.exec-filter', 'R1 ping');
  assert.equal(await page.locator('.exec-list a.exec').count(), execs.filter((x) => x.device === 'R1' && /ping/.test(x.title)).length);
  await page.fill('.exec-filter', '');
  const x = execs[2];
  await page.click(`.exec-list a.exec[data-eid="${x.execute_id}"]`);
  await page.waitForSelector('.log-line-mark');
  const marked = await page.$$eval('.log-lines .log-line-mark .ln', (els) => els.map((e) => Number(e.textContent)));
  assert.equal(marked[0], x.first_line);
  assert.equal(marked[marked.length - 1], x.last_line);
  assert.equal(await page.textContent('.log-count'), total, 'the whole section log stays');
  await shot('failure-08-execution-marked');
});

test('keyboard tree pattern; dark colours', async () => {
  await page.goto(`${base}/#/results/${fx.main}`);
  await page.waitForSelector('.tree .trow a.tname');
  await page.waitForFunction(() => !/loading/.test(document.querySelector('.tree-stats').textContent));
  await page.keyboard.press('/');
  assert.ok(await page.evaluate(() => document.activeElement.matches('input.search')), '"/" focuses the tree search');
  await page.locator('.tree').focus();
  const active = () => page.evaluate(() => {
    const id = document.querySelector('.tree').getAttribute('aria-activedescendant');
    const el = id && document.getElementById(id);
    return el ? { name: el.querySelector('.tname').textContent, expanded: el.getAttribute('aria-expanded') } : null;
  });
  assert.equal((await active()).name, 'interface_checks');
  await page.keyboard.press('ArrowLeft'); // collapse the script
  await page.waitForFunction(() => document.querySelector('.tree .trow-script').getAttribute('aria-expanded') === 'false');
  await page.keyboard.press('ArrowRight'); // expand it again
  await page.waitForFunction(() => document.querySelector('.tree .trow-script').getAttribute('aria-expanded') === 'true');
  await page.keyboard.press('ArrowRight'); // to its first child
  assert.equal((await active()).name, 'interface_checks');
  await page.keyboard.press('ArrowDown');
  assert.equal((await active()).name, 'test_link_up');
  await page.keyboard.press('ArrowLeft'); // collapse test_link_up
  await page.keyboard.press('ArrowLeft'); // to its parent
  assert.equal((await active()).name, 'interface_checks');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForURL((u) => /\/sections\/\d+$/.test(u.hash));
  assert.equal(await page.textContent('.section-head h1'), 'test_link_up');

  await page.emulateMedia({ colorScheme: 'dark' });
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const [r, g, b] = bg.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `a dark background (${bg})`);
  await page.waitForSelector('.log-lines .log-line .lt');
  await shot('failure-09-dark');
  await page.emulateMedia({ colorScheme: 'light' });
});

test('files: a download link for every file, an image preview', async () => {
  // Opening the deepest file opens its folders, so every file row is shown.
  await page.goto(`${base}/#/results/${fx.main}/files?path=${enc('logs/device/R1.log')}`);
  await page.waitForSelector('.files-tree a.tname[title="logs/device/R2.log"]');
  const files = mock.data.results.get(fx.main).files.filter((f) => !f.is_dir);
  // Every file row shown has its download link to the file's bytes.
  const links = await page.$$eval('.files-tree .trow', (rows) => rows.filter((r) => r.querySelector('a.tname'))
    .map((r) => ({ name: r.querySelector('a.tname').title, dl: r.querySelector('a.dl')?.getAttribute('href') })));
  assert.equal(links.length, files.length, JSON.stringify(links));
  for (const l of links) assert.ok(l.dl && l.dl.includes(`/raw?path=${enc(l.name)}`), JSON.stringify(l));
  const resp = await fetch(links.find((l) => l.name === 'env.txt').dl);
  assert.equal(await resp.text(), 'PATH=/usr/bin\nTESTBED=tb-lab-07\n');
  await page.goto(`${base}/#/results/${fx.main}/files?path=${enc('logs/topology.png')}`);
  await page.waitForSelector('.image-preview img');
  await page.waitForFunction(() => document.querySelector('.image-preview img').naturalWidth === 2);
  assert.ok(await page.locator('.file-head a.file-download').count());
});

test('a big result opens collapsed to its failing paths', { timeout: 120_000 }, async () => {
  await page.goto(`${base}/#/results/${fx.huge}`);
  await page.waitForSelector('.big-note', { timeout: 60_000 });
  const rows = await page.$$eval('.tree .trow:not([hidden])', (els) => els.map((e) => ({
    cls: e.className, expanded: e.getAttribute('aria-expanded'),
  })));
  assert.ok(rows.length > 5);
  for (const r of rows) {
    if (r.expanded === 'true') assert.match(r.cls, /trow-fail-inside/, 'only the way to failures is open');
    if (r.expanded === 'false') assert.doesNotMatch(r.cls, /trow-fail-inside/, 'a subtree holding a failure is open');
  }
  assert.ok(rows.some((r) => /trow-fail /.test(r.cls + ' ')), 'failing rows are in view');
  const total = (await page.textContent('.failures h2')).match(/^Failed sections \(([\d,]+)\)$/)[1];
  await shot('failure-10-big-collapsed');
  // Past the panel's first entries, the tree filters to every failure.
  await page.click('.failures button:text("show only failures in the tree")');
  await page.waitForFunction((t) => document.querySelector('.tree-stats').textContent.startsWith(`${t} of `), total);
  assert.equal(await page.getAttribute('.chips .chip[data-result="failed"]', 'aria-pressed'), 'true');
});
