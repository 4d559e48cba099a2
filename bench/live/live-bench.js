'use strict';
// Live tails through the channel, against `tesmar logs view --liveview` on a simulated job:
//   - write-to-client latency of a tailed line: the line carries the time it was written, the
//     Socket.IO client notes when it arrives (p50, p99 over BENCH_LINES lines written
//     BENCH_GAP_MS apart);
//   - tail throughput in MB/s through the channel, for short lines (100 bytes) and long lines
//     (64 KiB), each against `tail -f` into a file (the floor) on the same data in the same run.
// Uses the browser tests' packages: run "npm ci" in tests/e2e first. E2E_BUILD_DIR names the
// build directory (default build/).

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const e2e = path.resolve(__dirname, '..', '..', 'tests', 'e2e');
const { sleep, waitFor, makeWorld, startJob, startViewer, connectClient } = require(path.join(e2e, 'live-harness.js'));

const LINES = Number(process.env.BENCH_LINES || 200);
const GAP_MS = Number(process.env.BENCH_GAP_MS || 20);
const SECONDS = Number(process.env.BENCH_SECONDS || 8);

function pct(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

async function latency(client, file) {
  fs.writeFileSync(file, '');
  const name = path.basename(file);
  client.send({ cmd: 'readfile', data: name });
  await waitFor('tail start', () => client.of('tail_start').some((m) => m.filename === name));
  const got = [];
  let rest = '';
  client.socket.on('liveview', (m) => {
    if (m.cmd !== 'readfile' || m.filename !== name) return;
    const now = performance.timeOrigin + performance.now();
    rest += m.data;
    const parts = rest.split('\n');
    rest = parts.pop();
    for (const p of parts) got.push(now - Number(p.split(' ')[1]));
  });
  await sleep(300);
  for (let i = 0; i < LINES; i++) {
    fs.appendFileSync(file, `line ${performance.timeOrigin + performance.now()} ${'x'.repeat(40)}\n`);
    await sleep(GAP_MS);
  }
  await waitFor('every line', () => got.length >= LINES, 60_000);
  client.send({ cmd: 'stop_tailing', data: { event_name: 'readfile', name } });
  return { p50: pct(got, 50), p99: pct(got, 99), max: Math.max(...got) };
}

// Bytes a consumer has after `seconds` of a file that was written whole before it started.
async function channelRate(client, file, lineBytes) {
  const name = path.basename(file);
  const line = 'y'.repeat(lineBytes - 1) + '\n';
  const total = Math.max(lineBytes * 4, 8 * 1024 * 1024);
  let bytes = 0;
  let first = 0;
  let last = 0;
  const handler = (m) => {
    if (m.cmd !== 'tasklog' || m.task_name !== name) return;
    const now = performance.now();
    if (!first) first = now;
    last = now;
    bytes += Buffer.byteLength(m.data);
  };
  client.socket.on('liveview', handler);
  // "tasklog" starts 20 lines before the end: start it on an empty file, then fill the file.
  fs.writeFileSync(file, '');
  client.send({ cmd: 'tasklog', data: name });
  await waitFor('tail start', () => client.of('tail_start').some((m) => m.filename === name));
  await sleep(200);
  const start = performance.now();
  fs.appendFileSync(file, line.repeat(Math.ceil(total / lineBytes)));
  await sleep(SECONDS * 1000);
  client.socket.off('liveview', handler);
  client.send({ cmd: 'stop_tailing', data: { event_name: 'tasklog', name } });
  const seconds = (Math.max(last, start + 1) - start) / 1000;
  return { mbps: bytes / 1e6 / seconds, bytes, seconds };
}

async function floorRate(file) {
  const out = `${file}.floor`;
  fs.writeFileSync(out, '');
  const size = fs.statSync(file).size;
  const fd = fs.openSync(out, 'w');
  const start = performance.now();
  const child = spawn('tail', ['-c', '+1', '-f', '--', file], { stdio: ['ignore', fd, 'ignore'] });
  await waitFor('tail -f copies the file', () => fs.statSync(out).size >= size, 60_000, 1);
  const seconds = (performance.now() - start) / 1000;
  child.kill('SIGTERM');
  fs.closeSync(fd);
  return { mbps: size / 1e6 / seconds, seconds };
}

async function main() {
  const world = makeWorld();
  const job = await startJob(world, { name: 'bench-job', testcases: 1, steps: 0, lines: 1 });
  const viewer = await startViewer(world, job.rundir);
  const client = await connectClient(viewer, { transports: ['websocket'] });
  try {
    const lat = await latency(client, path.join(job.rundir, 'latency.log'));
    console.log(`latency of a tailed line, write to client (${LINES} lines, ${GAP_MS} ms apart): ` +
      `p50 ${lat.p50.toFixed(1)} ms, p99 ${lat.p99.toFixed(1)} ms, max ${lat.max.toFixed(1)} ms`);
    for (const lineBytes of [100, 64 * 1024]) {
      const file = path.join(job.rundir, `throughput-${lineBytes}.log`);
      const ch = await channelRate(client, file, lineBytes);
      const fl = await floorRate(file);
      console.log(`throughput, ${lineBytes}-byte lines: channel ${ch.mbps.toFixed(4)} MB/s ` +
        `(${ch.bytes} bytes in ${ch.seconds.toFixed(1)} s), tail -f into a file ${fl.mbps.toFixed(1)} MB/s, ` +
        `ratio ${(ch.mbps / fl.mbps).toExponential(2)}`);
    }
  } finally {
    client.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
