'use strict';
// Browser tests of how the pages read: coloured log lines, one Tab stop per log and a files tree
// used with the keyboard, one way to show times, user-facing format and result words, archive
// names in the list, failure counts that say what they count, search hits marked in the text,
// files in number order; and the job simulator's finished result, whose summary agrees with its
// sections. Also makes the README's screenshot of a result page with a failure.
//   E2E_BUILD_DIR      build directory with `tesmar` and `tesmar_jobsim` (the simulator's test)
//   E2E_ARTIFACTS_DIR  where screenshots go
//   E2E_DOCS_DIR       when set, the README's screenshot is written there as well

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { copySelection, scrollAtRest } = require('./browser.js');
const { makeData } = require('./mock-server.js');
const { openMockSession } = require('./mock-session.js');
const { BUILD, makeWorld, startJob, waitFor } = require('./live-harness.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts', 'reading'));
const E = '\x1b';
const HOST = 'runner-01';

let session;
let mock;
let base;
let fx;
let browser;
let page;

// ---------------------------------------------------------------- fixtures
// Results in the shape the mock server serves, as two other readers give them: xUnit (no suite
// name, "failure" as its word, clock-text run times) and device-clean (no suite name, every
// level of a failing path failed, the summary counting one failed task).

function taskLine(seq, sev, text) {
  return `${seq}: ${HOST}: 2024-03-05T10:15:${String(30 + (seq % 30)).padStart(2, '0')}: %AETEST-${sev}-INFO: %[pid=7][pname=Task-1]: ${text}`;
}

const ANSI_LOG = [
  taskLine(1, 6, 'Starting section test_colours'),
  taskLine(2, 6, `${E}[1;31mERROR${E}[0m the link is ${E}[33mdown${E}[39m, retrying`),
  taskLine(3, 6, `${E}[32mOK${E}[0m the link is up ${E}[2K${E}]0;title\x07`),
  taskLine(4, 6, 'plain line without colours'),
  'The result of section test_colours is => FAILED',
];

function result(id, { format, archive, records, summary, files }) {
  const sections = new Map();
  for (const { record, lines } of records) {
    sections.set(record.id, {
      record, execs: [], robot: [],
      source: lines ? { count: lines.length, line: (i) => lines[i] } : null,
    });
  }
  const meta = {
    suite_name: '', result_id: id, result_format: format, submitter: 'jdoe', testbed: 'tb-lab-07',
    run_time: '0:04:36', start_time: '2024-03-05T10:15:34.460206', stop_time: '2024-03-05 10:20:10',
    exec_host: HOST, archive_location: archive,
  };
  const listing = [];
  const fileText = new Map();
  const ids = new Map();
  for (const [p, content] of files) {
    const parts = p.split('/');
    const dir = content === null;
    const parent = parts.length > 1 ? ids.get(parts.slice(0, -1).join('/')) : 0;
    const entryId = `${parts.length - 1}-${listing.filter((e) => e.parent_id === parent).length}`;
    ids.set(p, entryId);
    listing.push({ file_name: parts[parts.length - 1], file_size: dir ? 4096 : content.length, is_dir: dir, id: entryId, parent_id: parent, item_path: p });
    if (!dir) fileText.set(p, content);
  }
  return {
    id, meta, overview: { ...meta, summary }, health: null, files: listing, fileText, sections,
    scripts: [{ index: 0, meta: { task_id: 'Task-1', name: 'task', path: '/ws/task.py' }, summary, records: records.map((r) => r.record) }],
  };
}

function section(id, name, resultWord, parent, extra = {}) {
  const rec = {
    id: String(id), sequence_number: id, section_id: name, section_name: name, section_type: extra.type || 'testcase',
    parents: parent ? [...parent.parents, parent.sequence_number] : [], result: resultWord,
    start_time: '2024-03-05T10:15:34.460206', stop_time: '2024-03-05 10:15:35', run_time: extra.run_time ?? '0:00:00.418000',
    log_file: extra.lines ? 'TaskLog.Task-1' : '', log_start: 0, log_size: -1, description: '', source_file: '', source_line: 0,
  };
  if (parent) rec.parent_id = parent.id;
  if (extra.reason) rec.result_reason = extra.reason;
  return { record: rec, lines: extra.lines || null };
}

function xunitResult(id) {
  const suite = section(1, 'nightly_suite', 'failure', null, { type: 'testsuite', run_time: '0:04:36' });
  const records = [
    suite,
    section(2, 'test_colours', 'failure', suite.record, { lines: ANSI_LOG, reason: 'the link went down' }),
    section(3, 'test_ok', 'passed', suite.record, { lines: [taskLine(9, 6, 'all good')], run_time: 9.28 }),
    section(4, 'test_skipped', 'skipped', suite.record),
  ];
  const summary = { pass: 1, passx: 0, fail: 1, abort: 0, block: 0, skip: 1, error: 0, never_ran: 0, unknown: 0, total_tasks: 3, applicable_tasks: 2 };
  // Listed as the server lists them: siblings sorted by their lower-cased names.
  const files = [
    ['TaskLog.Task-1', 'task one\n'], ['TaskLog.Task-10', 'task ten\n'], ['TaskLog.Task-11', 'task eleven\n'],
    ['TaskLog.Task-2', 'task two\n'], ['logs', null], ['logs/run-10.log', 'run 10\n'], ['logs/run-9.log', 'run 9\n'],
    ['xunit.xml', '<testsuites/>\n'],
  ];
  return result(id, { format: 'xunit', archive: '/srv/archives/2024/03/xunit-nightly.zip', records: records.map((r) => ({ ...r })), summary, files });
}

function deviceCleanResult(id) {
  const task = section(1, 'clean_R1', 'failed', null, { type: 'task' });
  const step = section(2, 'wipe_config', 'failed', task.record, { type: 'step', reason: 'R1 did not answer' });
  const sub = section(3, 'erase_startup', 'failed', step.record, { type: 'substep', reason: 'erase refused' });
  const ok = section(4, 'clean_R2', 'passed', null, { type: 'task' });
  const summary = { pass: 1, passx: 0, fail: 1, abort: 0, block: 0, skip: 0, error: 0, never_ran: 0, unknown: 0, total_tasks: 2, applicable_tasks: 2 };
  return result(id, {
    format: 'florrin', archive: '/srv/archives/2024/03/device-clean-lab7.zip', records: [task, step, sub, ok], summary,
    files: [['CleanResultsDetails.yaml', 'tasks: []\n']],
  });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const data = makeData({ hugeSections: 0 });
  const add = (r) => {
    data.results.set(r.id, r);
    data.order.unshift(r.id);
  };
  add(xunitResult('LOG0000031'));
  add(deviceCleanResult('LOG0000032'));
  data.fixtures.xunit = 'LOG0000031';
  data.fixtures.clean = 'LOG0000032';
  session = await openMockSession({ data });
  ({ mock, base, fx, browser, page } = session);
});

after(async () => {
  if (session) await session.close();
});

async function fresh(hash) {
  await page.goto('about:blank');
  await page.goto(`${base}/${hash}`);
}

const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });

// ---------------------------------------------------------------- tests

test('ANSI colours in a log are drawn, never shown as escapes', async () => {
  await fresh(`#/results/${fx.xunit}/sections/2`);
  await page.waitForSelector('.log-lines .log-line .lt');
  await page.waitForFunction(() => document.querySelectorAll('.log-lines .log-line:not([hidden]) .lt').length >= 5);
  const texts = await page.$$eval('.log-lines .log-line:not([hidden]) .lt', (els) => els.map((e) => e.textContent));
  for (const t of texts) {
    assert.ok(!t.includes('\x1b') && !/\[\d+(;\d+)*m/.test(t), `no escape shown: ${JSON.stringify(t)}`);
  }
  assert.ok(texts[1].endsWith('ERROR the link is down, retrying'), texts[1]);
  assert.ok(texts[2].endsWith('OK the link is up '), texts[2]);
  // Red and bold; yellow; green: each in its own colour, different from the line's own.
  const styles = await page.$$eval('.log-lines .log-line:not([hidden]) .lt span', (els) => els.map((e) => {
    const cs = getComputedStyle(e);
    return { text: e.textContent, color: cs.color, weight: Number(cs.fontWeight) };
  }));
  const lineColour = await page.$eval('.log-lines .log-line:not([hidden]):nth-child(4) .lt', (e) => getComputedStyle(e).color);
  const of = (t) => styles.find((s) => s.text === t);
  assert.ok(of('ERROR') && of('ERROR').weight >= 600, JSON.stringify(styles));
  const rgb = (c) => c.match(/\d+/g).map(Number);
  const [r, g, b] = rgb(of('ERROR').color);
  assert.ok(r > g + 60 && r > b + 60, `ERROR is red: ${of('ERROR').color}`);
  const [r2, g2, b2] = rgb(of('OK').color);
  assert.ok(g2 > r2 && g2 > b2, `OK is green: ${of('OK').color}`);
  assert.notEqual(of('down').color, lineColour);
  await shot('reading-01-ansi');
  // Copying the lines gives their text without the escapes.
  await page.evaluate(() => {
    const rows = [...document.querySelectorAll('.log-lines .log-line:not([hidden])')];
    const range = document.createRange();
    range.setStart(rows[1].querySelector('.lt'), 0);
    range.setEnd(rows[2].querySelector('.lt'), rows[2].querySelector('.lt').childNodes.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  const copied = await copySelection(page);
  assert.ok(copied && !copied.includes('\x1b'), JSON.stringify(copied));
  assert.match(copied, /ERROR the link is down, retrying\n.*OK the link is up/);
});

test('a log view is one Tab stop, and its keys scroll it', async () => {
  await fresh(`#/results/${fx.main}/sections/${fx.bigLog}`);
  await page.waitForSelector('.log-lines .log-line .lt');
  await page.focus('.log-search');
  let steps = 0;
  while (!(await page.evaluate(() => document.activeElement.classList.contains('log-lines')))) {
    await page.keyboard.press('Tab');
    steps += 1;
    assert.ok(steps < 12, 'Tab from the log search reaches the log');
  }
  // One more Tab leaves the log: its line numbers are no Tab stops.
  await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => !document.activeElement.closest('.log-lines')), 'Tab leaves the log at once');
  const stops = await page.$$eval('.log-lines a, .log-lines [tabindex]', (els) => els.filter((e) => e.tabIndex >= 0).length);
  assert.equal(stops, 0);
  await page.keyboard.press('Shift+Tab');
  assert.ok(await page.evaluate(() => document.activeElement.classList.contains('log-lines')), 'Shift+Tab comes back to the log');
  // Keyboard scrolling is animated: polled every 100 ms, not every frame, which would slow it.
  // Each key waits for the last one's scroll to end; Chromium may drop a key pressed mid-scroll.
  const top = () => page.$eval('.log-lines', (el) => el.scrollTop);
  const poll = { polling: 100, timeout: 30_000 };
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.querySelector('.log-lines').scrollTop > 100, null, poll);
  await scrollAtRest(page, '.log-lines');
  const afterPage = await top();
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((y) => document.querySelector('.log-lines').scrollTop > y, afterPage, poll);
  await scrollAtRest(page, '.log-lines');
  await page.keyboard.press('End');
  await page.waitForFunction(() => {
    const el = document.querySelector('.log-lines');
    return el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
  }, null, poll);
});

test('files: number order, and the tree used with the keyboard', async () => {
  await fresh(`#/results/${fx.xunit}/files`);
  await page.waitForSelector('.files-tree .trow .tname');
  await page.waitForFunction(() => document.querySelectorAll('.files-tree .trow:not([hidden]) .tname').length >= 8);
  const names = await page.$$eval('.files-tree .trow:not([hidden]) .tname', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ['logs', 'run-9.log', 'run-10.log', 'TaskLog.Task-1', 'TaskLog.Task-2', 'TaskLog.Task-10', 'TaskLog.Task-11', 'xunit.xml']);

  // The tree takes the focus, with one Tab stop.
  await page.focus('.files-tree');
  assert.ok(await page.evaluate(() => document.activeElement.classList.contains('files-tree')), 'the files tree takes focus');
  const stops = await page.$$eval('.files-tree a, .files-tree [tabindex]', (els) => els.filter((e) => e.tabIndex >= 0).length);
  assert.equal(stops, 0, 'the rows are reached with the arrows, not with Tab');
  const active = () => page.evaluate(() => {
    const id = document.querySelector('.files-tree').getAttribute('aria-activedescendant');
    const el = id && document.getElementById(id);
    return el ? { name: el.querySelector('.tname').textContent, expanded: el.getAttribute('aria-expanded') } : null;
  });
  assert.deepEqual(await active(), { name: 'logs', expanded: 'true' });
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.querySelector('.files-tree .trow[aria-expanded]').getAttribute('aria-expanded') === 'false');
  assert.equal(await page.locator('.files-tree .tname:text-is("run-9.log")').count(), 0, 'the folder closed');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.files-tree .trow[aria-expanded]').getAttribute('aria-expanded') === 'true');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await page.locator('.files-tree .tname:text-is("run-9.log")').waitFor();
  await page.keyboard.press('ArrowRight'); // into the open folder
  assert.equal((await active()).name, 'run-9.log');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForURL((u) => u.hash.endsWith(`files?path=${encodeURIComponent('logs/run-10.log')}`));
  await page.waitForSelector('.file-text .log-line .lt');
  assert.equal(await page.textContent('.file-text .log-line .lt'), 'run 10');
  await shot('reading-02-files');
});

test('times are shown one way and never broken at a hyphen', async () => {
  await fresh(`#/results/${fx.xunit}`);
  await page.waitForSelector('.card-facts .facts');
  const fact = (label) => page.$eval(`xpath=//dl[contains(@class,"facts")]//dt[text()="${label}"]/following-sibling::dd`, (el) => el.textContent);
  assert.equal(await fact('Started'), '2024-03-05 10:15:34');
  assert.equal(await fact('Stopped'), '2024-03-05 10:20:10');
  assert.equal(await fact('Run time'), '4m 36s');
  await page.waitForSelector('.tree .trow .ttime');
  await page.waitForFunction(() => [...document.querySelectorAll('.tree .trow a.tname')].some((a) => a.textContent === 'test_ok'));
  const times = await page.$$eval('.tree .trow', (rows) => Object.fromEntries(rows.filter((r) => r.querySelector('a.tname'))
    .map((r) => [r.querySelector('a.tname').textContent, r.querySelector('.ttime').textContent])));
  assert.equal(times.test_ok, '9.28s');
  assert.equal(times.test_colours, '0.42s');
  assert.equal(times.nightly_suite, '4m 36s');
  // The exact texts stay in the fields tables.
  await page.click('.extra summary');
  assert.match(await page.textContent('.extra table.kv'), /2024-03-05T10:15:34\.460206/);

  await page.goto(`${base}/#/results/${fx.xunit}/sections/2`);
  await page.waitForSelector('.facts-row');
  const sfact = (label) => page.$eval(`xpath=//dl[contains(@class,"facts-row")]//dt[text()="${label}"]/following-sibling::dd`, (el) => el.textContent);
  assert.equal(await sfact('Started'), '2024-03-05 10:15:34');
  assert.equal(await sfact('Stopped'), '2024-03-05 10:15:35');
  assert.equal(await sfact('Run time'), '0.42s');

  // In a narrow facts cell the date and time stay on one line.
  await page.goto(`${base}/#/results`);
  await page.waitForSelector(`tr.row-link[data-rid="${fx.xunit}"]`);
  const row = page.locator(`tr.row-link[data-rid="${fx.xunit}"]`);
  assert.equal(await row.locator('td .time').first().textContent(), '2024-03-05 10:15:34');
  await page.setViewportSize({ width: 700, height: 900 });
  const lines = await page.$$eval('.time', (els) => els.map((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return { text: el.textContent, lines: new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size };
  }));
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.ok(lines.length > 0);
  for (const l of lines) assert.equal(l.lines, 1, `"${l.text}" stays on one line`);
});

test('format and result words a user knows; the archive name in the list', async () => {
  await fresh('#/results');
  const rowOf = (rid) => page.locator(`tr.row-link[data-rid="${rid}"]`);
  await rowOf(fx.xunit).waitFor();
  const x = await rowOf(fx.xunit).locator('td.suite').innerText();
  assert.match(x, /xunit-nightly\.zip/);
  assert.match(x, /xUnit/);
  const d = await rowOf(fx.clean).locator('td.suite').innerText();
  assert.match(d, /device-clean-lab7\.zip/);
  assert.match(d, /device-clean/);
  assert.match(await rowOf(fx.main).locator('td.suite').innerText(), /nightly-regression\.zip[\s\S]*job results/);
  assert.match(await rowOf(fx.robot).locator('td.suite').innerText(), /Robot output/);
  assert.doesNotMatch(await page.locator('main').innerText(), /florrin|movrel|\byaml\b/);
  await shot('reading-03-list');

  await rowOf(fx.clean).locator('td.suite').click();
  await page.waitForSelector('.result-head .format-name');
  assert.equal(await page.textContent('.result-head .format-name'), 'device-clean');
  assert.doesNotMatch(await page.locator('main').innerText(), /florrin/);

  // One set of result words: xUnit's "failure" reads "failed", with the colour of every failure.
  await fresh(`#/results/${fx.xunit}`);
  await page.waitForFunction(() => document.querySelectorAll('.tree .trow .res').length >= 4);
  const words = await page.$$eval('.tree .trow .res', (els) => els.map((e) => [e.textContent, e.className]));
  assert.deepEqual(words.map((w) => w[0]), ['failed', 'failed', 'passed', 'skipped']);
  assert.match(words[0][1], /res-fail/);
  const chips = await page.$$eval('.chips .chip[data-result]', (els) => els.map((e) => e.dataset.result));
  assert.deepEqual(chips.sort(), ['failed', 'passed', 'skipped']);
  assert.equal(await page.textContent('.failures .failure .badge'), 'failed');
  const xunitRed = await page.$eval('.tree .trow .res', (e) => getComputedStyle(e).color);
  await page.goto(`${base}/#/results/${fx.xunit}/sections/2`);
  await page.waitForSelector('.section-head .badge');
  assert.equal(await page.textContent('.section-head .badge'), 'failed');
  assert.match(await page.textContent('.reason-banner'), /^failed: the link went down/);
  await fresh(`#/results/${fx.main}`);
  await page.waitForSelector('.tree .trow-fail .res');
  assert.equal(await page.$eval('.tree .trow-fail .res', (e) => getComputedStyle(e).color), xunitRed, 'one colour for a failure');
  // An old link filtering by the reader's own word still filters.
  await fresh(`#/results/${fx.xunit}?result=failure`);
  await page.waitForSelector('.chips .chip[data-result="failed"][aria-pressed="true"]');
});

test('the failures panel says what it counts', async () => {
  await fresh(`#/results/${fx.clean}`);
  await page.waitForSelector('.failures .failure');
  await page.waitForFunction(() => !/still loading/.test(document.querySelector('.failures h2').textContent));
  assert.equal(await page.locator('.failures .failure').count(), 3);
  const head = await page.textContent('.failures h2');
  assert.match(head, /sections/i);
  assert.match(head, /\(3\)/);
  const note = await page.textContent('.failures .failures-note');
  assert.match(note, /every level/);
  assert.match(note, /summary counts 1 failed test\b/);
  await shot('reading-04-failures-counted');
});

test('search marks the matched text, the current match apart', async () => {
  const q = 'checking counters';
  await fresh(`#/results/${fx.main}/sections/${fx.bigLog}`);
  await page.waitForSelector('.log-lines .log-line .lt');
  await page.fill('.log-search', q);
  await page.waitForFunction(() => /of [\d,]+ matches/.test(document.querySelector('.log-match-info').textContent));
  await page.waitForSelector('.log-line-on mark.hit-on');
  const marks = await page.$$eval('.log-lines .log-line:not([hidden]) mark.hit', (els) => els.map((e) => ({
    text: e.textContent, on: e.classList.contains('hit-on'), current: !!e.closest('.log-line-on'), bg: getComputedStyle(e).backgroundColor,
  })));
  assert.ok(marks.length > 1, 'several matches on screen');
  for (const m of marks) assert.equal(m.text, q, 'only the matched text is marked');
  assert.ok(marks.filter((m) => m.on).every((m) => m.current), 'the current match is the one on the current line');
  const on = marks.find((m) => m.on);
  const other = marks.find((m) => !m.on);
  assert.ok(on && other, JSON.stringify(marks));
  assert.notEqual(on.bg, other.bg, 'the current match looks apart from the others');
  // The rest of a matching line is not marked.
  const lineBg = await page.$eval('.log-lines .log-line-match:not(.log-line-on) .lt', (e) => getComputedStyle(e).backgroundColor);
  assert.notEqual(lineBg, other.bg);
  await page.click('.log-toolbar button:text("Next ›")');
  await page.waitForFunction(() => /^2 of/.test(document.querySelector('.log-match-info').textContent));
  await page.waitForFunction(() => document.querySelectorAll('.log-lines .log-line:not([hidden]) mark.hit-on').length === 1
    && !!document.querySelector('.log-line-on mark.hit-on'));
  await shot('reading-05-search-marks');
});

test('the README screenshot: a result page with a failure', async () => {
  await fresh(`#/results/${fx.main}`);
  await page.waitForSelector('.failures .failure');
  await page.waitForFunction(() => !/still loading/.test(document.querySelector('.failures h2').textContent));
  await page.waitForSelector('.tree .trow-fail');
  const file = path.join(ARTIFACTS, 'result-page.png');
  await page.screenshot({ path: file });
  assert.ok(fs.statSync(file).size > 10_000);
  if (process.env.E2E_DOCS_DIR) fs.copyFileSync(file, path.join(path.resolve(process.env.E2E_DOCS_DIR), 'result-page.png'));
});

// ---------------------------------------------------------------- the job simulator

test('the job simulator\'s finished result agrees with its sections', { timeout: 120_000 }, async (t) => {
  if (!fs.existsSync(path.join(BUILD, 'tesmar_jobsim'))) {
    t.skip(`no tesmar_jobsim in ${BUILD}`);
    return;
  }
  const world = makeWorld();
  let viewer = null;
  try {
    // Two testcases of two steps: the one failing section is a step of the second testcase.
    const job = await startJob(world, { name: 'job-agree', testcases: 2, steps: 2, lines: 1 });
    job.grant('all');
    assert.equal(await job.exited, 0, job.out.text);
    const zip = path.join(world.root, 'jobs', 'archive', 'job-agree.zip');
    assert.ok(fs.existsSync(zip), `the simulator wrote ${zip}`);
    const child = spawn(path.join(BUILD, 'tesmar'), ['logs', 'view', zip, '--no-browser', '--host', '127.0.0.1', '--port', '0'],
      { env: world.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    viewer = { child, exited };
    const url = await waitFor('the viewer URL', () => {
      if (child.exitCode !== null) throw new Error(`the viewer exited:\n${out}`);
      const m = /View at: \n\s+(http\S+)/.exec(out);
      return m ? m[1].replace(/\/+$/, '') : null;
    });
    const list = await (await fetch(`${url}/results?offset=0&limit=5`)).json();
    const rid = list.results[0].result_id;
    await page.goto(`${url}/#/results`);
    const row = page.locator(`tr.row-link[data-rid="${rid}"]`);
    await row.waitFor();
    assert.equal(await row.locator('.verdict').textContent(), '1 failed');
    await row.locator('td.suite').click();
    await page.waitForSelector('.failures .failure');
    await page.waitForFunction(() => !/still loading/.test(document.querySelector('.failures h2').textContent));
    const failed = await page.$$eval('.failures .failure-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(failed, ['tc_2', 'step_1']);
    const rate = await page.textContent('.ring figcaption strong');
    assert.match(rate, /^50(\.0)?%$/);
    assert.doesNotMatch(await page.locator('.card-summary').innerText(), /100%/);
    await shot('reading-06-jobsim-result');
  } finally {
    if (viewer && viewer.child.exitCode === null) {
      viewer.child.kill('SIGINT');
      await viewer.exited;
    }
    world.remove();
  }
});
