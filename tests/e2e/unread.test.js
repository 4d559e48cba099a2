'use strict';
// A result whose result file is there but cannot be read, in headless Chromium against
// `tesmar logs view`: the raw reader stands in, the list never calls it "all passed", and its
// page shows why first.
//   E2E_BUILD_DIR   the build directory holding `tesmar`

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openBrowser } = require('./browser.js');
const { makeWorld, runViewer } = require('./live-harness.js');

test('a result that could not be read says so in the list and first on its page', { timeout: 120_000 }, async (t) => {
  const world = makeWorld();
  t.after(() => world.remove());
  const archives = path.join(world.root, 'user', 'archive');
  const src = path.join(world.root, 'src');
  fs.mkdirSync(archives, { recursive: true });
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'xunit.xml'), '<testsuite><testcase name="t">');
  fs.writeFileSync(path.join(src, 'health.json'), '{"status": "ok"}');
  execFileSync('zip', ['-q', path.join(archives, 'unread.zip'), 'xunit.xml', 'health.json'], { cwd: src });

  const viewer = await runViewer(world);
  t.after(() => viewer.interrupt());
  const url = viewer.url;

  const { page, pageErrors, close } = await openBrowser();
  t.after(close);
  await page.goto(`${url}#/results`);
  const row = page.locator('tr[data-rid="LOG0000001"]');
  await row.waitFor();
  assert.equal(await row.locator('.verdict').textContent(), 'could not be read');
  assert.doesNotMatch(await row.textContent(), /all passed|nothing counted/);

  await row.locator('a').first().click();
  const reasons = page.locator('.unread-reasons');
  await reasons.waitFor();
  assert.match(await reasons.textContent(), /xunit\.xml: \S/);
  const first = await page.evaluate(() => {
    const why = document.querySelector('.unread-reasons');
    const summary = document.querySelector('.card-summary');
    return Boolean(why && summary && (why.compareDocumentPosition(summary) & Node.DOCUMENT_POSITION_FOLLOWING));
  });
  assert.ok(first, 'the reasons come before the summary');
  assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
});
