'use strict';
// Browser tests of the viewer's pages in headless Chromium.
//   E2E_BASE_URL       server to test (default: a mock server started here on web/dist)
//   E2E_ARTIFACTS_DIR  where screenshots go (default: tests/e2e/artifacts)
//   E2E_RESULT_ID      result to walk through in the flow (default: the newest completed one)
//   E2E_FORMATS        result formats the list must hold, comma-separated (default: any)
//   CHROMIUM_PATH      browser binary (default: /usr/bin/chromium)

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser } = require('./browser.js');
const { startMockServer } = require('./mock-server.js');
const { getJson } = require('./mock-session.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts'));
const DIST = path.resolve(__dirname, '..', '..', 'web', 'dist');
let base = (process.env.E2E_BASE_URL || '').replace(/\/+$/, '');
let mock = null;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  if (!base) {
    if (!fs.existsSync(path.join(DIST, 'index.html'))) {
      throw new Error(`${DIST} is missing: run "npm ci && npm run build" in web/ first`);
    }
    mock = await startMockServer({ distDir: DIST });
    base = mock.url;
  }
});

after(async () => {
  if (mock) await mock.close();
});

const api = (route) => getJson(base, route);

async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: false });
}

const enc = encodeURIComponent;

// A section of `rid` that has a log and at least one device command execution.
async function sectionWithExecutions(rid) {
  for (const script of await api(`results/${enc(rid)}/scripts`)) {
    const sections = await api(`results/${enc(rid)}/scripts/${script.index}/sections`);
    for (const rec of sections.slice(0, 400)) {
      if (!rec.log_file) continue;
      const executions = await api(`results/${enc(rid)}/sections/${enc(rec.id)}/executions`);
      if (executions.length) return { rec, executions };
    }
  }
  return null;
}

async function completedResults(limit = 20) {
  const page = await api(`results?offset=0&limit=${limit}`);
  return page.results.filter((r) => r.status === 'completed');
}

// Waits until every section row on screen that is a match (not a context ancestor) passes `check`.
async function waitForMatches(page, word, name) {
  await page.waitForFunction(([w, n]) => {
    const rows = [...document.querySelectorAll('.tree .trow:not([hidden]):not(.trow-script):not(.trow-context)')];
    return rows.length > 0 && rows.every((r) => r.querySelector('.res').textContent === w
      && (n === null || r.querySelector('.tname').textContent.toLowerCase().includes(n.toLowerCase())));
  }, [word, name]);
}

test('flow: list, result, filter, section, execution, file, back', { timeout: 180_000 }, async (t) => {
  const { page, consoleErrors, pageErrors, close } = await openBrowser();
  t.after(close);

  // The bare address opens the archive named on the command line, else the list.
  const info = await api('api/info');
  await page.goto(`${base}/`);
  const home = info.latest && info.result_id ? `#/results/${info.result_id}` : '#/results';
  await page.waitForURL((u) => u.hash === home);
  await page.waitForSelector(home === '#/results' ? 'table.results-table tbody tr' : '.result-head h1');

  // The list.
  await page.goto(`${base}/#/results`);
  await page.waitForSelector('table.results-table tbody tr');
  await shot(page, 'flow-01-list');
  const wanted = process.env.E2E_RESULT_ID;
  const row = wanted ? page.locator(`tr.row-link[data-rid="${wanted}"]`) : page.locator('tr.row-link').first();
  const rid = await row.getAttribute('data-rid');
  assert.ok(rid, 'the list shows a completed result');

  // A click on the row (not on its link) opens the result.
  await row.locator('td.suite').click();
  await page.waitForURL((u) => u.hash === `#/results/${rid}`);
  await page.waitForSelector('.card-summary .ring');
  await page.waitForSelector('.tree .trow a.tname');
  const overview = await api(`results/${enc(rid)}`);
  if (overview.suite_name) assert.equal(await page.textContent('.result-head h1'), String(overview.suite_name));
  await shot(page, 'flow-02-result');

  // Filter the tree by a section's result word and search its name.
  const target = await sectionWithExecutions(rid);
  assert.ok(target, `result ${rid} has a section with device command executions`);
  const { rec } = target;
  // The pages show every reader's result word in one set ("failure" reads "failed").
  const { resultWord } = await import('../../web/src/format.js');
  const word = rec.result == null ? '' : resultWord(rec.result);
  const chips = page.locator('.chips .chip[data-result]');
  const chipIndex = await chips.evaluateAll((els, w) => els.findIndex((e) => e.dataset.result === w), word);
  assert.ok(chipIndex >= 0, `a filter chip for the result "${word}"`);
  await chips.nth(chipIndex).click();
  await page.waitForFunction(() => location.hash.includes('result='));
  assert.equal(await chips.nth(chipIndex).getAttribute('aria-pressed'), 'true');
  await waitForMatches(page, word, null);
  const name = String(rec.section_name);
  await page.fill('input.search', name);
  await page.waitForFunction(() => location.hash.includes('q='));
  const link = page.locator(`.tree a.tname[href$="/sections/${enc(rec.id)}"]`);
  await link.waitFor();
  await waitForMatches(page, word, name);
  assert.match(await page.textContent('.tree-stats'), /match/);
  await page.locator('.tree-panel').scrollIntoViewIfNeeded();
  await shot(page, 'flow-03-filtered');

  // Open the section: log with line numbers, paged; executions beside it.
  await link.click();
  await page.waitForURL((u) => u.hash === `#/results/${rid}/sections/${enc(rec.id)}`);
  await page.waitForSelector('.log-lines .log-line .lt');
  await page.waitForSelector('.exec-list a.exec');
  assert.equal(await page.textContent('.section-head h1'), name);
  assert.equal((await page.textContent('.log-lines .log-line .ln')).trim(), '1');
  const firstPage = await api(`results/${enc(rid)}/sections/${enc(rec.id)}/lines?offset=0&limit=1`);
  const firstLine = firstPage.file_content.replace(/\n$/, '');
  assert.equal(await page.locator('.log-lines .log-line .lt').first().textContent(), firstLine);
  assert.equal(await page.locator('.exec-list a.exec').count(), target.executions.length);
  // Scroll to the end: the last page of lines is fetched and numbered.
  const lastNumber = String(firstPage.count);
  await page.$eval('.log-lines', (el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction((n) => [...document.querySelectorAll('.log-lines .log-line:not([hidden])')]
    .some((l) => l.querySelector('.ln') && l.querySelector('.ln').textContent === n && !l.classList.contains('log-line-pending')), lastNumber);
  await shot(page, 'flow-04-section');

  // Search the whole log on the server: the page's count is the server's.
  const needle = (firstLine.match(/[A-Za-z]{4,}/) || [])[0];
  if (needle) {
    await page.$eval('.log-lines', (el) => { el.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('.log-lines .log-line:not([hidden]) .ln')?.textContent === '1');
    const found = await api(`results/${enc(rid)}/sections/${enc(rec.id)}/search?q=${enc(needle)}&after=0&limit=1`);
    await page.fill('.log-search', needle);
    await page.waitForFunction(() => /match/.test(document.querySelector('.log-match-info').textContent));
    assert.equal(await page.textContent('.log-match-info'), `1 of ${found.count.toLocaleString('en-US')} match${found.count === 1 ? '' : 'es'}`);
    await page.waitForFunction((n) => Number(document.querySelector('.log-line-on .ln')?.textContent) === n, found.lines[0]);
  }

  // Open an execution.
  const exec = target.executions[0];
  await page.locator('.exec-list a.exec').first().click();
  await page.waitForURL((u) => u.hash.endsWith(`/executions/${enc(exec.execute_id)}`));
  // Its lines are marked in the section log, which stays.
  await page.waitForSelector('.log-lines .log-line-mark .lt');
  assert.match(await page.textContent('.tabs .tab-note'), /^Marked: execution /);
  assert.equal(await page.getAttribute('.exec-list a.exec-on', 'data-eid'), exec.execute_id);
  const execLog = await api(`results/${enc(rid)}/sections/${enc(rec.id)}/executions/${enc(exec.execute_id)}/log`);
  const marked = await page.$$eval('.log-lines .log-line-mark', (els) => els.map((e) => e.querySelector('.lt').textContent));
  assert.equal(marked[0], execLog.file_content.split('\n')[0]);
  await shot(page, 'flow-05-execution');

  // Open a file: back to the result through the breadcrumb, then Files.
  await page.locator('.crumbs a', { hasText: rid }).click();
  await page.waitForSelector('.tree .trow a.tname');
  await page.locator('.result-head a.btn', { hasText: 'Files' }).click();
  await page.waitForURL((u) => u.hash === `#/results/${rid}/files`);
  await page.waitForSelector('.files-tree a.tname');
  const files = await page.$$eval('.files-tree a.tname', (as) => as.map((a) => ({ text: a.textContent, title: a.title })));
  const file = files.find((f) => /\.(log|txt|json|ya?ml|md|xml)$|^TaskLog/.test(f.text)) || files[0];
  await page.locator('.files-tree a.tname', { hasText: file.text }).first().click();
  await page.waitForURL((u) => u.hash.includes('/files?path='));
  await page.waitForSelector('.file-text .log-line .lt, .file-text .message');
  const fileAnswer = await api(`results/${enc(rid)}/file?path=${enc(file.title)}`);
  if ('content_type' in fileAnswer && fileAnswer.file_content) {
    assert.equal(await page.locator('.file-text .log-line .lt').first().textContent(), fileAnswer.file_content.split('\n')[0]);
  }
  assert.equal(await page.locator('.files-tree .trow-on a.tname').textContent(), file.text);
  await shot(page, 'flow-06-file');

  // Back, view by view, to the list.
  await page.goBack();
  await page.waitForSelector('.file-panel .message-note');
  await page.goBack();
  await page.waitForSelector('.tree .trow a.tname');
  await page.goBack();
  await page.waitForSelector('.log-lines .log-line-mark .lt');
  await page.goBack();
  await page.waitForSelector('.log-lines .log-line .lt');
  assert.match(await page.textContent('.tabs .tab-on'), /log|messages/i);
  await page.goBack();
  await page.waitForSelector(`.tree a.tname[href$="/sections/${enc(rec.id)}"]`);
  assert.equal(await page.inputValue('input.search'), name, 'the search comes back with the page');
  assert.equal(await chips.nth(chipIndex).getAttribute('aria-pressed'), 'true', 'the result filter comes back');
  await shot(page, 'flow-07-back-filtered');
  await page.goBack();
  await page.waitForSelector('table.results-table tbody tr');
  assert.equal(new URL(page.url()).hash, '#/results');

  // A Robot result, where there is one: its sections show Robot messages.
  const robot = (await completedResults()).find((r) => r.result_format === 'robot');
  if (robot) {
    const scripts = await api(`results/${enc(robot.result_id)}/scripts`);
    const sections = scripts.length ? await api(`results/${enc(robot.result_id)}/scripts/${scripts[0].index}/sections`) : [];
    let withMessages = null;
    for (const s of sections.slice(0, 50)) {
      const msgs = await api(`results/${enc(robot.result_id)}/sections/${enc(s.id)}/robot?offset=0&limit=1`);
      if (msgs.count > 0) {
        withMessages = { s, msgs };
        break;
      }
    }
    if (withMessages) {
      await page.goto(`${base}/#/results/${enc(robot.result_id)}/sections/${enc(withMessages.s.id)}`);
      await page.waitForSelector('.robot-messages tbody tr');
      assert.equal(await page.locator('.robot-messages tbody tr td.rm-time').first().textContent(), withMessages.msgs.file_content[0][0]);
      if (withMessages.msgs.count > 500) {
        await page.$eval('.robot-scroll', (el) => { el.scrollTop = el.scrollHeight; });
        await page.waitForFunction(() => document.querySelectorAll('.robot-messages tbody tr').length > 500);
      }
      await shot(page, 'flow-08-robot');
    }
  }

  assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
  assert.deepEqual(consoleErrors, [], 'no errors in the browser console');
});

test('formats: one section of every result format in the list', { timeout: 180_000 }, async (t) => {
  const { page, consoleErrors, pageErrors, close } = await openBrowser();
  t.after(close);
  const list = await api('results?offset=0&limit=50');
  const byFormat = new Map();
  for (const r of list.results) {
    if (r.status === 'completed' && !byFormat.has(r.result_format)) byFormat.set(r.result_format, r);
  }
  assert.ok(byFormat.size > 0, 'the list holds a completed result');
  for (const format of (process.env.E2E_FORMATS || '').split(',').filter(Boolean)) {
    assert.ok(byFormat.has(format), `the list holds a "${format}" result`);
  }

  for (const [format, r] of byFormat) {
    await t.test(`${format} (${r.result_id})`, async () => {
      const rid = r.result_id;
      await page.goto(`${base}/#/results`);
      await page.locator(`tr.row-link[data-rid="${rid}"] td.suite`).click();
      await page.waitForURL((u) => u.hash === `#/results/${rid}`);
      await page.waitForSelector('.card-summary .ring');
      const scripts = await api(`results/${enc(rid)}/scripts`);
      if (scripts.length === 0) {
        // A result without sections (the raw reader's) says so and keeps its summary.
        await page.waitForSelector('.scripts-box .message-note');
        assert.match(await page.textContent('.scripts-box'), /no scripts/);
        await shot(page, `format-${format}`);
        return;
      }
      const sections = await api(`results/${enc(rid)}/scripts/${scripts[0].index}/sections`);
      assert.ok(sections.length > 0, 'the first script has sections');
      const rec = sections.find((s) => s.log_file) || sections[0];
      await page.waitForSelector('.tree .trow a.tname');
      await page.goto(`${base}/#/results/${enc(rid)}/sections/${enc(rec.id)}`);
      await page.waitForSelector('.section-head h1');
      assert.equal(await page.textContent('.section-head h1'), String(rec.section_name));
      if (format === 'robot') {
        await page.waitForSelector('.robot-messages tbody tr, .log-panel .message-note');
      } else if (rec.log_file) {
        await page.waitForSelector('.log-lines .log-line .lt');
        const first = await api(`results/${enc(rid)}/sections/${enc(rec.id)}/lines?offset=0&limit=1`);
        assert.equal(await page.locator('.log-lines .log-line .lt').first().textContent(),
          first.file_content.replace(/\r?\n$/, ''));
      } else {
        await page.waitForSelector('.log-panel .message-note');
      }
      await shot(page, `format-${format}`);
    });
  }

  assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
  assert.deepEqual(consoleErrors, [], 'no errors in the browser console');
});

test('bad input: errored archive, unknown result, no log, invalid UTF-8, missing file, server stopped', { timeout: 180_000 }, async (t) => {
  const { page, pageErrors, close } = await openBrowser();
  t.after(close);
  const completed = await completedResults();
  assert.ok(completed.length > 0, 'the server lists a completed result');

  await t.test('an errored archive is listed and the list stays usable', async (st) => {
    const list = await api('results?offset=0&limit=20');
    const errored = list.results.find((r) => r.status === 'errored');
    if (!errored) {
      st.skip('no errored archive on the first page');
      return;
    }
    await page.goto(`${base}/#/results`);
    const row = page.locator(`tr.row-errored[data-rid="${errored.result_id}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), /could not be read/);
    assert.match(await row.textContent(), /errored/);
    assert.ok((await row.textContent()).includes(errored.archive_location));
    await shot(page, 'bad-01-errored-archive');
    await page.locator('tr.row-link a').first().click();
    await page.waitForSelector('.result-head h1');
  });

  await t.test('an unknown result and an unknown page say so', async () => {
    await page.goto(`${base}/#/results/LOG9999999`);
    const box = page.locator('.message-error:visible');
    await box.waitFor();
    assert.equal(await box.count(), 1, 'one message, not one per part of the page');
    assert.match(await box.textContent(), /LOG9999999/);
    await shot(page, 'bad-02-unknown-result');
    await page.locator('.crumbs a', { hasText: 'Results' }).click();
    await page.waitForSelector('table.results-table tbody tr');
    await page.goto(`${base}/#/no/such/page`);
    await page.waitForSelector('.message-note');
    assert.match(await page.textContent('main'), /no page at this address/);
  });

  await t.test('a section without a log', async (st) => {
    let found = null;
    for (const r of completed.filter((x) => x.result_format !== 'robot').slice(0, 5)) {
      for (const s of await api(`results/${enc(r.result_id)}/scripts`)) {
        const rec = (await api(`results/${enc(r.result_id)}/scripts/${s.index}/sections`)).find((x) => !x.log_file);
        if (rec) {
          found = { rid: r.result_id, rec };
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      st.skip('no section without a log');
      return;
    }
    const failures = [];
    const onResponse = (resp) => { if (resp.status() >= 400) failures.push(`${resp.status()} ${resp.url()}`); };
    page.on('response', onResponse);
    await page.goto(`${base}/#/results/${enc(found.rid)}/sections/${enc(found.rec.id)}`);
    await page.waitForSelector('.log-panel .message-note');
    assert.match(await page.textContent('.log-panel'), /no log file/);
    assert.match(await page.textContent('.exec-panel'), /no executions/);
    page.off('response', onResponse);
    assert.deepEqual(failures, [], 'the page asks for no log it cannot have');
    await shot(page, 'bad-03-no-log');
  });

  await t.test('a log with invalid UTF-8', async (st) => {
    if (!mock) {
      st.skip('needs the mock server\'s fixture');
      return;
    }
    const { main, sectionWithBadBytes } = mock.data.fixtures;
    await page.goto(`${base}/#/results/${main}/sections/${sectionWithBadBytes}`);
    await page.waitForSelector('.log-lines .log-line .lt');
    const texts = await page.$$eval('.log-lines .log-line:not([hidden]) .lt', (els) => els.map((e) => e.textContent));
    assert.ok(texts.some((x) => x.includes('\uFFFD')), 'undecodable bytes show as replacement characters');
    assert.ok(texts.some((x) => x.includes('end')), 'the text after them is kept');
  });

  await t.test('a missing file', async () => {
    const rid = completed[0].result_id;
    await page.goto(`${base}/#/results/${enc(rid)}/files?path=${enc('no/such/file.txt')}`);
    const box = page.locator('.file-panel .message-error');
    await box.waitFor();
    assert.match(await box.textContent(), /no\/such\/file\.txt/);
    await page.waitForSelector('.files-tree .trow');
    await shot(page, 'bad-04-missing-file');
    // The tree still works.
    const first = page.locator('.files-tree a.tname').first();
    if (await first.count()) {
      await first.click();
      await page.waitForSelector('.file-text .log-line, .file-text .message');
    }
  });

  await t.test('the server stops', async () => {
    const rid = completed[0].result_id;
    let target = base;
    let stopper = null;
    if (mock) {
      stopper = await startMockServer({ distDir: DIST, data: mock.data });
      target = stopper.url;
    }
    await page.goto(`${target}/#/results/${enc(rid)}`);
    await page.waitForSelector('.tree .trow a.tname');
    if (stopper) await stopper.close();
    else await page.route('**/results**', (route) => route.abort('connectionrefused'));
    await page.locator('.tree .trow a.tname').first().click();
    const box = page.locator('.message-error');
    await box.waitFor();
    assert.match(await box.textContent(), /does not answer/);
    await shot(page, 'bad-05-server-stopped');
    await page.locator('.crumbs a', { hasText: 'Results' }).click();
    await page.waitForSelector('.results-list .message-error');
    // Back again: Try again brings the page back.
    if (stopper) stopper = await startMockServer({ distDir: DIST, data: mock.data, port: stopper.port });
    else await page.unroute('**/results**');
    await page.locator('.results-list .message-error button', { hasText: 'Try again' }).click();
    await page.waitForSelector('table.results-table tbody tr');
    if (stopper) await stopper.close();
  });

  assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
});
