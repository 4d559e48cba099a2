'use strict';
// The live page in headless Chromium against the job simulator and `tesmar logs view --liveview`.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser } = require('./browser.js');
const { makeWorld, startJob, startViewer } = require('./live-harness.js');

const ARTIFACTS = path.resolve(process.env.E2E_ARTIFACTS_DIR || path.join(__dirname, 'artifacts', 'live'));

test('live page: sections appear, a section tail grows, terminate links to the result', { timeout: 180_000 }, async (t) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const world = makeWorld();
  const job = await startJob(world, { name: 'job-9', testcases: 2, steps: 1, lines: 3 });
  const viewer = await startViewer(world, job.rundir, ['--keepalive']);
  const browser = await openBrowser();
  const { page } = browser;
  const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
  const row = (sid) => page.locator(`.live-row[data-sid="${sid}"]`);
  try {
    await page.goto(viewer.url);
    await page.waitForURL(/#\/live$/);
    await page.locator('.live-conn-ok').waitFor();
    await page.locator('#live-tasklog', { hasText: 'Starting task Task-1' }).waitFor();
    const fileItem = page.locator('.live-file[data-path="TaskLog.Task-1"]');
    await fileItem.waitFor();

    await t.test('a section appears running, and its log tails as it grows', async () => {
      job.grant(1);
      await row('1').waitFor();
      assert.equal(await row('1').getAttribute('data-result'), 'running');
      await row('1').click();
      await page.locator('#live-section-log', { hasText: 'Starting Testcase tc_1' }).waitFor();
      job.grant(2);
      await page.locator('#live-section-log', { hasText: 'tc_1: working, line 2 of 3' }).waitFor();
      await page.locator('#live-tasklog', { hasText: 'tc_1: working, line 2 of 3' }).waitFor();
      await shot('live-running');
    });

    await t.test('the section stops with its result; a reload gets the test-suite so far', async () => {
      job.grant(7);  // the rest of tc_1, with its step
      await page.locator('.live-row[data-sid="1"][data-result="passed"]').waitFor();
      await page.locator('.live-row[data-sid="2"][data-result="passed"]').waitFor();
      await page.reload();
      await page.locator('.live-conn-ok').waitFor();
      await page.locator('.live-row[data-sid="1"][data-result="passed"]').waitFor();
      await page.locator('.live-row[data-sid="2"]').waitFor();
      await row('1').click();
      await page.locator('#live-section-log', { hasText: 'The result of Testcase tc_1 is => PASSED' }).waitFor();
      const sizeBefore = await fileItem.textContent();
      job.grant(3);  // tc_2 starts and writes
      await row('3').waitFor();
      // The files list is sent again every 10 seconds with the new sizes.
      await page.waitForFunction((before) => {
        const el = document.querySelector('.live-file[data-path="TaskLog.Task-1"]');
        return el && el.textContent !== before;
      }, sizeBefore, { timeout: 15_000 });
    });

    await t.test('the end of the job links to the finished result', async () => {
      job.grant('all');
      const link = page.locator('.live-terminate a');
      await link.waitFor({ timeout: 30_000 });
      assert.equal(await link.getAttribute('href'), '#/results/LOG0000001');
      await shot('live-terminated');
      await link.click();
      await page.waitForURL(/#\/results\/LOG0000001$/);
      await page.getByText('tc_2').first().waitFor();
    });

    await t.test('a stopped server shows its message', async () => {
      await page.goto(`${viewer.url}#/live`);
      await page.locator('.live-conn-ok').waitFor();
      await viewer.interrupt();
      await page.locator('.live-conn-error, .live-conn-warn').first().waitFor();
      await page.locator('.live-conn-error').waitFor({ timeout: 20_000 });
      await shot('live-server-stopped');
    });
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
});
