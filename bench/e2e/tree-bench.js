'use strict';
// Speed of the result page on a 100,000-section result, in headless Chromium:
//   - navigation to the first rendered section rows (and to the whole tree loaded),
//   - a scroll through the whole tree (frame times),
//   - a name search over all sections.
// Uses the browser tests' packages: run "npm ci" in tests/e2e and "npm ci && npm run build"
// in web/ first. Against a real server: BENCH_BASE_URL=http://host:port BENCH_RESULT_ID=LOG...
// BENCH_RUNS sets the number of cold runs (default 5).

const path = require('node:path');
const e2e = path.resolve(__dirname, '..', '..', 'tests', 'e2e');
const { openBrowser } = require(path.join(e2e, 'browser.js'));
const { startMockServer } = require(path.join(e2e, 'mock-server.js'));

const RUNS = Number(process.env.BENCH_RUNS || 5);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

async function oneRun(base, rid) {
  const { page, pageErrors, close } = await openBrowser({ width: 1400, height: 900 });
  try {
    // performance.now() counts from the navigation's start.
    await page.goto(`${base}/#/results/${encodeURIComponent(rid)}`, { waitUntil: 'commit' });
    const firstRows = await (await page.waitForFunction(
      () => (document.querySelector('.tree .trow:not([hidden]) a.tname') ? performance.now() : 0),
      null, { polling: 'raf', timeout: 60_000 })).jsonValue();
    const allLoaded = await (await page.waitForFunction(
      () => {
        const s = document.querySelector('.tree-stats');
        return s && /sections/.test(s.textContent) && !/loading/.test(s.textContent) ? performance.now() : 0;
      }, null, { polling: 'raf', timeout: 60_000 })).jsonValue();
    const rows = await page.$eval('.tree-stats', (el) => el.textContent);

    // A big result opens collapsed to its failing paths: scroll through all of it.
    await page.click('.toolbar button:text("Expand all")');
    const scroll = await page.evaluate(async () => {
      const vp = document.querySelector('.tree');
      vp.scrollIntoView();
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      await frame();
      const step = vp.clientHeight * 3;
      const max = vp.scrollHeight - vp.clientHeight;
      const times = [];
      const t0 = performance.now();
      let last = t0;
      let blank = 0;
      for (let top = 0; top <= max; top += step) {
        vp.scrollTop = top;
        await frame();
        const now = performance.now();
        times.push(now - last);
        last = now;
        // Every frame must show rows at the new position.
        if (!vp.querySelector('.trow:not([hidden]) .tname')) blank++;
      }
      times.sort((a, b) => a - b);
      return {
        px: max, frames: times.length, total: performance.now() - t0, blank,
        mean: times.reduce((a, b) => a + b, 0) / times.length,
        p95: times[Math.floor(times.length * 0.95)], max: times[times.length - 1],
      };
    });

    const search = await page.evaluate(async () => {
      const input = document.querySelector('input.search');
      const stats = document.querySelector('.tree-stats');
      const before = stats.textContent;
      const t0 = performance.now();
      input.value = 'step_7';
      input.dispatchEvent(new Event('input'));
      while (stats.textContent === before) await new Promise((r) => requestAnimationFrame(r));
      return { ms: performance.now() - t0, stats: stats.textContent };
    });
    if (pageErrors.length) throw new Error(`page errors: ${pageErrors.join('; ')}`);
    return { firstRows, allLoaded, rows, scroll, search };
  } finally {
    await close();
  }
}

async function main() {
  let base = (process.env.BENCH_BASE_URL || '').replace(/\/+$/, '');
  let rid = process.env.BENCH_RESULT_ID;
  let mock = null;
  if (!base) {
    mock = await startMockServer();
    base = mock.url;
    rid = mock.data.fixtures.huge;
  }
  if (!rid) throw new Error('set BENCH_RESULT_ID to the 100,000-section result');
  try {
    await oneRun(base, rid); // warm-up: server caches, disk cache of the OS
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await oneRun(base, rid);
      runs.push(r);
      console.log(`run ${i + 1}: first rows ${r.firstRows.toFixed(0)} ms, tree loaded ${r.allLoaded.toFixed(0)} ms, `
        + `scroll ${r.scroll.frames} frames over ${(r.scroll.px / 1e6).toFixed(2)} Mpx in ${r.scroll.total.toFixed(0)} ms `
        + `(mean ${r.scroll.mean.toFixed(1)} ms, p95 ${r.scroll.p95.toFixed(1)} ms, max ${r.scroll.max.toFixed(1)} ms, blank ${r.scroll.blank}), `
        + `search ${r.search.ms.toFixed(0)} ms`);
    }
    console.log(`\n${runs[0].rows}; ${RUNS} cold runs (fresh browser profile each), medians:`);
    console.log(`  navigation -> first section rows : ${median(runs.map((r) => r.firstRows)).toFixed(0)} ms (target < 2000 ms)`);
    console.log(`  navigation -> whole tree loaded  : ${median(runs.map((r) => r.allLoaded)).toFixed(0)} ms`);
    console.log(`  scroll through the tree          : ${median(runs.map((r) => r.scroll.total)).toFixed(0)} ms for ${runs[0].scroll.frames} frames, `
      + `frame mean ${median(runs.map((r) => r.scroll.mean)).toFixed(1)} ms, p95 ${median(runs.map((r) => r.scroll.p95)).toFixed(1)} ms, `
      + `max ${median(runs.map((r) => r.scroll.max)).toFixed(1)} ms, blank frames ${Math.max(...runs.map((r) => r.scroll.blank))}`);
    console.log(`  name search (150 ms debounce incl.): ${median(runs.map((r) => r.search.ms)).toFixed(0)} ms -> ${runs[0].search.stats}`);
  } finally {
    if (mock) await mock.close();
  }
}

main().catch((err) => {
  console.error(err.stack || err);
  process.exit(1);
});
