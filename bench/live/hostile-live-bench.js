'use strict';
// What one local client can make the live viewer hold, against `tesmar logs view --liveview` on
// a simulated job. Prints one line per case:
//   deep      a Socket.IO event nesting 50,000 arrays: does the viewer survive?
//   tails     2,000 readfile commands from one client: `tail` children and open descriptors
//   files     50,000 files commands from one client: file lists sent and viewer CPU in 25 s
//   hold      60 clients that never read, each asking for a 1 MB section log 20 times: RSS held
//   section   four clients reading a stopped 200 MB section whole: viewer peak RSS (VmHWM)
//   oneline   eight clients tailing a 200 MB file of one line: viewer peak RSS
// Each case runs against a viewer of its own. BENCH_CASES picks cases (comma-separated).
// Uses the browser tests' packages: run "npm ci" in tests/e2e first. E2E_BUILD_DIR names the
// build directory (default build/).

const fs = require('node:fs');
const path = require('node:path');
const e2e = path.resolve(__dirname, '..', '..', 'tests', 'e2e');
const { sleep, waitFor, makeWorld, startJob, startViewer, connectClient, stubbornClient, tailsUnder } = require(path.join(e2e, 'live-harness.js'));

const MB = 1000 * 1000;
const cases = (process.env.BENCH_CASES || 'deep,tails,files,hold,section,oneline').split(',');

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text) || [0, 0])[1]);
  return { rss: kb('VmRSS') / 1024, hwm: kb('VmHWM') / 1024 };
}

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in clock ticks of 1/100 s
}

function fds(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return -1;
  }
}

async function withViewer(fn) {
  const world = makeWorld();
  const job = await startJob(world, { testcases: 1, steps: 0, lines: 2 });
  const rundir = fs.realpathSync(job.rundir);
  const viewer = await startViewer(world, job.rundir);
  try {
    return await fn({ world, job, rundir, viewer, pid: viewer.child.pid });
  } finally {
    await Promise.race([viewer.interrupt(), sleep(15000)]);
    if (viewer.child.exitCode === null && viewer.child.signalCode === null) viewer.child.kill('SIGKILL');
    await job.stop();
    world.remove();
  }
}

function writeLines(file, bytes) {
  const fd = fs.openSync(file, 'w');
  const line = `${'q'.repeat(99)}\n`;
  const block = line.repeat(10_000);
  for (let n = 0; n < bytes; n += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
}

const run = {
  async deep() {
    await withViewer(async ({ viewer }) => {
      const base = `${viewer.base}/socket.io/?EIO=4&transport=polling`;
      const open = await (await fetch(base)).text();
      const url = `${base}&sid=${JSON.parse(open.slice(1)).sid}`;
      await fetch(url, { method: 'POST', body: '40/liveview,' });
      await fetch(url);
      const depth = 50_000;
      await fetch(url, { method: 'POST', body: `42/liveview,["liveview",${'['.repeat(depth)}${']'.repeat(depth)}]` }).catch(() => {});
      await sleep(1500);
      const alive = viewer.child.exitCode === null && viewer.child.signalCode === null;
      console.log(`deep: viewer ${alive ? 'alive' : `ended (${viewer.child.signalCode || viewer.child.exitCode})`}`);
    });
  },
  async tails() {
    await withViewer(async ({ rundir, viewer, pid }) => {
      fs.mkdirSync(path.join(rundir, 'many'));
      for (let i = 0; i < 2000; i++) fs.writeFileSync(path.join(rundir, 'many', `t${i}`), 'x\n');
      const c = await connectClient(viewer);
      for (let i = 0; i < 2000; i++) c.send({ cmd: 'readfile', data: `many/t${i}` });
      await waitFor('answers', () => c.of('tail_start').length + c.of('error').length >= 2000, 120_000);
      await sleep(2000);
      console.log(`tails: ${tailsUnder(path.join(rundir, 'many')).length} tail children, ${fds(pid)} descriptors open, ` +
        `${c.of('error').length} refusals`);
      c.close();
    });
  },
  async files() {
    await withViewer(async ({ viewer, pid }) => {
      const c = await connectClient(viewer);
      const cpu0 = cpuSeconds(pid);
      const t0 = Date.now();
      for (let i = 0; i < 50_000; i++) c.send({ cmd: 'files' });
      await sleep(25_000);
      console.log(`files: ${c.of('files').length} lists, ${(cpuSeconds(pid) - cpu0).toFixed(1)} s CPU in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
      c.close();
    });
  },
  async hold() {
    await withViewer(async ({ rundir, viewer, pid }) => {
      writeLines(path.join(rundir, 'mb.log'), MB);
      const section = { id: 'mb', log_file: 'mb.log', result: 'passed', stop_time: 1, log_start: 0, log_size: MB };
      const sockets = [];
      for (let i = 0; i < 60; i++) sockets.push((await stubbornClient(viewer, Array(20).fill({ cmd: 'section_log', data: section }))).socket);
      await sleep(8000);
      const s = status(pid);
      console.log(`hold: RSS ${s.rss.toFixed(0)} MiB (peak ${s.hwm.toFixed(0)} MiB) with 60 clients that never read`);
      for (const socket of sockets) socket.destroy();
    });
  },
  async section() {
    await withViewer(async ({ rundir, viewer, pid }) => {
      const size = 200 * MB;
      writeLines(path.join(rundir, 'big.log'), size);
      const section = { id: 'big', log_file: 'big.log', result: 'passed', stop_time: 1, log_start: 0, log_size: size };
      const before = status(pid).hwm;
      const clients = [];
      for (let i = 0; i < 4; i++) clients.push(await connectClient(viewer));
      for (const c of clients) c.send({ cmd: 'section_log', data: section });
      // A client may give up on a message too large for it: the peak is read either way.
      const answered = () => clients.filter((c) => c.of('section_log').length + c.of('error').length >= 1).length;
      await waitFor('four replies', () => answered() === 4, 120_000).catch(() => {});
      const largest = Math.max(...clients.map((c) => JSON.stringify(c.of('section_log')[0] || {}).length));
      console.log(`section: peak RSS ${status(pid).hwm.toFixed(0)} MiB (before the reads ${before.toFixed(0)} MiB), ` +
        `${answered()} of 4 clients answered, largest message ${(largest / 1024 / 1024).toFixed(1)} MiB`);
      for (const c of clients) c.close();
    });
  },
  async oneline() {
    await withViewer(async ({ rundir, viewer, pid }) => {
      const size = 200 * MB;
      const fd = fs.openSync(path.join(rundir, 'oneline.log'), 'w');
      const block = 'o'.repeat(MB);
      for (let n = 0; n < size; n += MB) fs.writeSync(fd, block);
      fs.closeSync(fd);
      const clients = [];
      for (let i = 0; i < 8; i++) clients.push(await connectClient(viewer));
      for (const c of clients) c.send({ cmd: 'readfile', data: 'oneline.log' });
      await waitFor('eight tail starts', () => clients.every((c) => c.of('tail_start').length + c.of('error').length >= 1), 300_000);
      await sleep(5000);
      const largest = Math.max(...clients.flatMap((c) => c.of('readfile').map((m) => m.data.length)));
      console.log(`oneline: peak RSS ${status(pid).hwm.toFixed(0)} MiB, largest piece ${(largest / 1024 / 1024).toFixed(1)} MiB`);
      for (const c of clients) c.close();
    });
  },
};

(async () => {
  for (const name of cases) {
    try {
      await run[name]();
    } catch (err) {
      console.log(`${name}: failed: ${err.message}`);
    }
  }
  process.exit(0);
})();
