'use strict';
// From `tesmar logs view` start to the first rows of the result tree in headless Chromium, on an
// archive whose only result file is an xunit.xml of 1,000,000 test cases (1,000 suites, 5%
// failures with a 20-line trace, captured output on some cases); with the viewer's peak
// resident memory at that moment and once the whole tree has arrived.
//
//   node bench/e2e/xunit-first-rows.js [build dir] [archive]
// Without an archive, one is generated with the build's tesmar_jobgen (kept in the build dir).
// Uses the browser tests' packages: run "npm ci" in tests/e2e, and build the pages, first.
// BENCH_RUNS sets the number of cold runs (default 3).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const e2e = path.resolve(__dirname, '..', '..', 'tests', 'e2e');
const { openBrowser } = require(path.join(e2e, 'browser.js'));

const RUNS = Number(process.env.BENCH_RUNS || 3);
const build = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build'));

function peakKiB(pid) {
  const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function archivePath() {
  if (process.argv[3]) return path.resolve(process.argv[3]);
  const zip = path.join(build, 'bench-data', 'xunit-1m.zip');
  if (!fs.existsSync(zip)) {
    console.log(`generating ${zip} ...`);
    execFileSync(path.join(build, 'tesmar_jobgen'), ['xunit', zip, '1000000', '1000'], { stdio: 'inherit' });
  }
  return zip;
}

async function oneRun(zip) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-xunit-bench-'));
  for (const d of ['venv', 'user', 'tmp']) fs.mkdirSync(path.join(work, d));
  fs.writeFileSync(path.join(work, 'tesmar.json'), '{}');
  const env = {
    ...process.env,
    TESMAR_VENV_PATH: path.join(work, 'venv'),
    TESMAR_USER_ARCHIVES_DIRECTORY: path.join(work, 'user'),
    TESMAR_CONFIG: path.join(work, 'tesmar.json'),
    TMPDIR: path.join(work, 'tmp'),
  };
  delete env.BROWSER;
  // The browser is up before the viewer starts, as a user's browser is.
  const browser = await openBrowser({ width: 1400, height: 900 });
  const t0 = performance.now();
  const viewer = spawn(path.join(build, 'tesmar'), ['logs', 'view', zip, '--no-browser', '--port', '0'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    let out = '';
    const url = await new Promise((resolve, reject) => {
      const onData = (d) => {
        out += d;
        const m = /View at: \n\s+(http:\/\/\S+)/.exec(out);
        if (m) resolve(m[1]);
      };
      viewer.stdout.on('data', onData);
      viewer.stderr.on('data', onData);
      viewer.on('exit', () => reject(new Error(`viewer exited: ${out}`)));
    });
    const base = url.replace(/\/+$/, '').replace('localhost', '127.0.0.1');
    const tUrl = performance.now() - t0;
    const { page } = browser;
    await page.goto(`${base}/`, { waitUntil: 'commit' });
    const info = await (await fetch(`${base}/api/info`)).json();
    await page.goto(`${base}/#/results/${encodeURIComponent(info.result_id)}`, { waitUntil: 'commit' });
    await page.waitForSelector('.tree .trow:not([hidden]) a.tname', { timeout: 120_000 });
    const tRows = performance.now() - t0;
    const rowsKiB = peakKiB(viewer.pid);
    await page.waitForFunction(() => {
      const s = document.querySelector('.tree-stats');
      return s && /sections/.test(s.textContent) && !/loading/.test(s.textContent);
    }, null, { polling: 500, timeout: 300_000 });
    const tAll = performance.now() - t0;
    const allKiB = peakKiB(viewer.pid);
    const stats = await page.$eval('.tree-stats', (el) => el.textContent);
    const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
    return { tUrl, tRows, rowsKiB, tAll, allKiB, stats, heap };
  } finally {
    viewer.kill('SIGINT');
    await new Promise((r) => (viewer.exitCode !== null ? r() : viewer.on('exit', r)));
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const zip = archivePath();
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await oneRun(zip);
    runs.push(r);
    console.log(`run ${i + 1}: URL shown ${(r.tUrl / 1000).toFixed(2)} s, first rows ${(r.tRows / 1000).toFixed(2)} s `
      + `(viewer peak ${(r.rowsKiB / 1024).toFixed(0)} MiB), whole tree ${(r.tAll / 1000).toFixed(2)} s `
      + `(viewer peak ${(r.allKiB / 1024).toFixed(0)} MiB, page JS heap ${(r.heap / 1048576).toFixed(0)} MiB); ${r.stats}`);
  }
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`median: first rows ${(med(runs.map((r) => r.tRows)) / 1000).toFixed(2)} s (target < 10 s), `
    + `viewer peak ${(Math.max(...runs.map((r) => r.allKiB)) / 1024).toFixed(0)} MiB (target < 2048 MiB)`);
}

main().catch((err) => {
  console.error(err.stack || err);
  process.exit(1);
});
