'use strict';
// A mock server and one browser window on it, shared by the cases of a test file. Closing it
// closes both, then fails when the page threw an uncaught error along the way.

const assert = require('node:assert/strict');
const path = require('node:path');
const { openBrowser } = require('./browser.js');
const { startMockServer } = require('./mock-server.js');

const DIST = path.resolve(__dirname, '..', '..', 'web', 'dist');

// GET a JSON route of a server at `base`; a failure names the route and the answer.
async function getJson(base, route) {
  const resp = await fetch(`${base}/${route}`);
  if (!resp.ok) throw new Error(`GET /${route}: ${resp.status} ${await resp.text()}`);
  return resp.json();
}

async function openMockSession({ data, width = 1440, height = 900 } = {}) {
  const mock = await startMockServer({ distDir: DIST, data });
  let browser;
  try {
    browser = await openBrowser({ width, height });
  } catch (err) {
    await mock.close();
    throw err;
  }
  return {
    mock,
    browser,
    page: browser.page,
    base: mock.url,
    fx: mock.data.fixtures,
    api: (route) => getJson(mock.url, route),
    async close() {
      const errors = browser.pageErrors;
      try {
        await browser.close();
      } finally {
        await mock.close();
      }
      assert.deepEqual(errors, [], 'no uncaught errors in the page');
    },
  };
}

module.exports = { DIST, getJson, openMockSession };
