'use strict';
// The live page around the end of a job, in headless Chromium against the job simulator and
// `tesmar logs view --liveview`: the task log follows only a reader at its bottom, a page opened
// after the end says so and links to the finished result, and no section claims to run once the
// viewer has stopped.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser } = require('./browser.js');
const { makeWorld, startJob, startViewer } = require('./live-harness.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts', 'live'));

// A job and its viewer, with a page on the live view; everything ends with the test.
async function live(t, viewerArgs, jobOptions) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const world = makeWorld();
  const job = await startJob(world, jobOptions);
  const viewer = await startViewer(world, job.rundir, viewerArgs);
  const browser = await openBrowser({ width: 1440, height: 900 });
  t.after(async () => {
    await browser.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  });
  const { page } = browser;
  await page.goto(viewer.url);
  await page.waitForURL(/#\/live$/);
  await page.locator('.live-conn-ok').waitFor();
  // The task log follows from the job's first line before the job goes on: a tail asked for
  // after the lines were written would rightly start at the last few of them.
  await page.waitForFunction(() => /Starting task/.test(document.querySelector('#live-tasklog').textContent), null, { timeout: 30_000 });
  return { world, job, viewer, browser, page, shot: (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) }) };
}

// The last "working" line number the task log shows.
const lastLine = (page) => page.$eval('#live-tasklog', (el) => {
  const all = [...el.textContent.matchAll(/working, line (\d+) of/g)];
  return all.length ? Number(all[all.length - 1][1]) : 0;
});

// Waits until the task log shows "working, line n"; a timeout says what the page, the viewer
// and the job had to say by then.
async function waitForLine(page, n, viewer, job) {
  try {
    await page.waitForFunction((k) => new RegExp(`working, line ${k} of`).test(document.querySelector('#live-tasklog').textContent), n, { timeout: 30_000 });
  } catch (err) {
    const tail = (text) => String(text).slice(-1500);
    const shown = await page.$eval('#live-tasklog', (el) => el.textContent).catch(() => '?');
    const conn = await page.$eval('.live-conn', (el) => el.textContent).catch(() => '?');
    throw new Error(`${err.message}\nwaiting for line ${n}; connection: ${conn}\ntask log shown:\n${tail(shown)}\n` +
      `viewer:\n${tail(viewer.out.text)}\njob:\n${tail(job.out.text)}`);
  }
}

test('the task log follows only at its bottom; after the end the page says so and links to the result', { timeout: 180_000 }, async (t) => {
  const { job, viewer, page, shot } = await live(t, ['--keepalive'], { name: 'job-7', testcases: 1, steps: 1, lines: 80 });
  job.grant(41); // the section starts and writes 40 lines
  await waitForLine(page, 40, viewer, job);
  const box = page.locator('#live-tasklog');
  // Enough lines that the task log scrolls.
  await page.waitForFunction(() => {
    const el = document.querySelector('#live-tasklog');
    return el.scrollHeight > el.clientHeight + 100;
  }, null, { timeout: 30_000 });

  // Scrolled up, the reader stays where they are while lines come.
  await box.evaluate((el) => { el.scrollTop = 40; });
  job.grant(10);
  await waitForLine(page, 50, viewer, job);
  assert.equal(await box.evaluate((el) => el.scrollTop), 40);
  // Back at the bottom, it follows again.
  await box.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  job.grant(10);
  await waitForLine(page, 60, viewer, job);
  assert.equal(await lastLine(page), 60);
  assert.ok(await box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8), 'at the bottom, new lines stay in view');

  job.grant('all');
  await page.locator('.live-terminate a').waitFor({ timeout: 60_000 });
  await job.exited; // the reporter is gone, as after any finished job

  // Opened again after the end (a reload, and a fresh page): it says the job has ended and
  // links to the finished result; it shows no raw error and no "running".
  for (const how of ['reload', 'fresh page']) {
    if (how === 'reload') await page.reload();
    else {
      await page.goto('about:blank');
      await page.goto(`${viewer.base}/#/live`);
    }
    const link = page.locator('.live-terminate a');
    await link.waitFor({ timeout: 20_000 });
    assert.equal(await link.getAttribute('href'), '#/results/LOG0000001', how);
    assert.match(await page.textContent('.live-terminate'), /ended/, how);
    await page.waitForFunction(() => document.querySelector('.live-job-state').textContent !== 'running', null, { timeout: 20_000 });
    assert.doesNotMatch(await page.innerText('main'), /Encounter exception|reporter\.sock/, how);
  }
  await shot('live-end-reopened');
});

test('a page opened after the end of a job without a handed-over archive says the job has ended', { timeout: 180_000 }, async (t) => {
  const { job, page } = await live(t, [], { name: 'job-8', testcases: 1, steps: 1, lines: 2 });
  job.grant('all');
  await page.locator('.live-terminate').waitFor({ timeout: 60_000 });
  await job.exited;
  await page.reload();
  await page.locator('.live-terminate', { hasText: 'ended' }).waitFor({ timeout: 20_000 });
  assert.equal(await page.locator('.live-terminate a').count(), 0);
  assert.doesNotMatch(await page.innerText('main'), /Encounter exception|reporter\.sock/);
  assert.notEqual(await page.textContent('.live-job-state'), 'running');
});

test('once the viewer stops, no section claims to be running', { timeout: 180_000 }, async (t) => {
  const { job, viewer, page, shot } = await live(t, [], { name: 'job-9', testcases: 2, steps: 1, lines: 5 });
  job.grant(2);
  await page.locator('.live-row[data-sid="1"][data-result="running"]').waitFor({ timeout: 30_000 });
  assert.equal(await page.textContent('.live-row[data-sid="1"] .badge'), 'running');
  await page.locator('.live-row[data-sid="1"]').click();
  await page.locator('.live-section-head .badge', { hasText: 'running' }).waitFor();
  await viewer.interrupt();
  await page.locator('.live-conn-error').waitFor({ timeout: 30_000 });
  const words = await page.$$eval('.live-row .badge, .live-job-state, .live-section-head .badge', (els) => els.map((el) => el.textContent));
  assert.ok(words.length >= 3);
  assert.ok(!words.includes('running'), words.join());
  await shot('live-end-viewer-stopped');
});
