'use strict';
// Fan-out benchmark: one client emits "broadcast", the server sends "news" to every WebSocket
// client of the namespace. Reported per server, client count and broadcasts in flight (1: one
// event at a time; 8: a queue): messages delivered per second and the latency from the emit to
// each receipt (p50, p99). The npm socket.io server does the same work in the same run as the
// reference.
//   node bench/socketio/fanout.js <tesmar_sioserver> [client counts, default 100,1000]
// BENCH_BROADCASTS sets the broadcasts per run (default 2000 for 100 clients, 300 for 1,000),
// BENCH_REPEAT the runs per server (default 3), BENCH_WINDOWS the broadcasts in flight (1,8),
// BENCH_WORKERS the client processes (4). Latency runs from the trigger client's emit (one hop
// to the server) to each receipt; "server CPU s" is the server's user + system time for the run.

const path = require('node:path');
const { fork, spawn } = require('node:child_process');

// Broadcasts in flight: 1 is one event at a time (its fan-out time and latency alone); more
// keep the server busy and show it under a queue.
const WINDOWS = (process.env.BENCH_WINDOWS || '1,8').split(',').map(Number);
const WORKERS = Number(process.env.BENCH_WORKERS || 4);
const REPEAT = Number(process.env.BENCH_REPEAT || 3);

if (process.argv[2] === '--worker') {
  runWorker();
} else {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

// A worker process: `count` clients; reports each broadcast once all of them have it.
function runWorker() {
  const { io } = require('socket.io-client');
  let sockets = [];
  const received = new Map();
  let latencies = [];
  process.on('message', async (msg) => {
    if (msg.cmd === 'connect') {
      sockets = [];
      await Promise.all(Array.from({ length: msg.count }, () => new Promise((resolve, reject) => {
        const socket = io(msg.url + '/chat', { transports: ['websocket'], forceNew: true, reconnection: false });
        socket.on('connect', resolve);
        socket.on('connect_error', reject);
        socket.on('news', (payload) => {
          latencies.push(Number(process.hrtime.bigint() - BigInt(payload.t)) / 1e6);
          const n = (received.get(payload.i) || 0) + 1;
          if (n === sockets.length) {
            received.delete(payload.i);
            process.send({ done: payload.i });
          } else {
            received.set(payload.i, n);
          }
        });
        sockets.push(socket);
      })));
      process.send({ ready: true });
    } else if (msg.cmd === 'latencies') {
      process.send({ latencies });
      latencies = [];
    } else if (msg.cmd === 'close') {
      for (const socket of sockets) socket.disconnect();
      setTimeout(() => process.exit(0), 100);
    }
  });
}

function startProcess(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) resolve({ url: match[1], child });
    });
    child.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
}

// CPU time (user + system) a process has used so far, from /proc.
function cpuSeconds(pid) {
  try {
    const stat = require('node:fs').readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // clock ticks of 1/100 s
  } catch {
    return NaN;
  }
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function runOnce(url, clients, broadcasts, window) {
  const { io } = require('socket.io-client');
  const workerCount = Math.min(WORKERS, clients);
  const workers = Array.from({ length: workerCount }, () => fork(__filename, ['--worker']));
  const share = (k) => Math.floor(clients / workerCount) + (k < clients % workerCount ? 1 : 0);
  await Promise.all(workers.map((worker, k) => new Promise((resolve) => {
    worker.once('message', resolve);
    worker.send({ cmd: 'connect', url, count: share(k) });
  })));
  const trigger = io(url + '/chat', { transports: ['websocket'], forceNew: true, reconnection: false });
  await new Promise((resolve) => trigger.on('connect', resolve));

  const total = broadcasts + 20;  // the first 20 warm up
  const pending = new Map();
  let next = 0;
  let finished = 0;
  let started = 0n;
  await new Promise((resolve) => {
    const send = () => {
      while (next < total && next - finished < window) {
        if (next === 20) started = process.hrtime.bigint();
        pending.set(next, workerCount);
        trigger.emit('broadcast', { i: next, t: process.hrtime.bigint().toString(), text: 'x'.repeat(64) });
        next += 1;
      }
    };
    for (const worker of workers) {
      worker.on('message', (msg) => {
        if (msg.done === undefined) return;
        const left = pending.get(msg.done) - 1;
        if (left > 0) {
          pending.set(msg.done, left);
          return;
        }
        pending.delete(msg.done);
        finished += 1;
        if (finished === total) resolve();
        else send();
      });
    }
    send();
  });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const all = [];
  for (const worker of workers) {
    const { latencies } = await new Promise((resolve) => {
      worker.once('message', resolve);
      worker.send({ cmd: 'latencies' });
    });
    all.push(...latencies.slice(20 * share(workers.indexOf(worker))));
  }
  all.sort((a, b) => a - b);
  trigger.disconnect();
  for (const worker of workers) worker.send({ cmd: 'close' });
  await Promise.all(workers.map((worker) => new Promise((resolve) => worker.once('exit', resolve))));
  return {
    rate: (broadcasts * clients) / seconds,
    p50: percentile(all, 50),
    p99: percentile(all, 99),
  };
}

async function main() {
  const sioserver = process.argv[2];
  if (!sioserver) throw new Error('usage: node fanout.js <tesmar_sioserver> [client counts]');
  const counts = (process.argv[3] || '100,1000').split(',').map(Number);
  const servers = [
    ['tesmar socketio layer', () => startProcess(sioserver, ['interop', '--port', '0'])],
    ['npm socket.io (Node)', () => startProcess(process.execPath, [path.join(__dirname, 'reference-server.js')])],
  ];
  console.log(`fan-out to WebSocket clients, ${WORKERS} client processes, median of ${REPEAT} runs`);
  console.log('server                  clients  in flight  broadcasts   msgs/s     p50 ms   p99 ms  server CPU s');
  for (const window of WINDOWS) {
    for (const clients of counts) {
      const broadcasts = Number(process.env.BENCH_BROADCASTS || (clients >= 1000 ? 300 : 2000));
      // The servers take turns, REPEAT times each; the medians are reported.
      const results = servers.map(() => []);
      for (let round = 0; round < REPEAT; round++) {
        for (const [k, [, start]] of servers.entries()) {
          const { url, child } = await start();
          try {
            const cpuBefore = cpuSeconds(child.pid);
            const r = await runOnce(url, clients, broadcasts, window);
            results[k].push({ ...r, cpu: cpuSeconds(child.pid) - cpuBefore });
          } finally {
            child.kill('SIGTERM');
            await new Promise((resolve) => child.once('exit', resolve));
          }
        }
      }
      for (const [k, [name]] of servers.entries()) {
        const med = (key) => median(results[k].map((r) => r[key]));
        console.log(`${name.padEnd(22)} ${String(clients).padStart(8)} ${String(window).padStart(10)} ` +
                    `${String(broadcasts).padStart(11)} ${Math.round(med('rate')).toString().padStart(9)} ` +
                    `${med('p50').toFixed(2).padStart(9)} ${med('p99').toFixed(2).padStart(8)} ${med('cpu').toFixed(2).padStart(9)}`);
      }
    }
  }
}
