'use strict';
// Processes for the live-mode tests and benchmark: the job simulator, `tesmar logs view
// --liveview` on its run directory, and Socket.IO clients of the namespace "/liveview".
//   E2E_BUILD_DIR   the build directory holding `tesmar` and `tesmar_jobsim`

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { io } = require('socket.io-client');

const BUILD = path.resolve(process.env.E2E_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, fn, timeout = 15_000, step = 25) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(step);
  }
}

// A scratch world: a run-info root and empty archive roots, so the catalog finds nothing else.
function makeWorld(config = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tesmar-live-'));
  fs.mkdirSync(path.join(root, 'venv'));
  fs.mkdirSync(path.join(root, 'user'));
  fs.writeFileSync(path.join(root, 'tesmar.json'), JSON.stringify(config));
  const env = {
    ...process.env,
    HOME: root,
    TESMAR_CONFIG: path.join(root, 'tesmar.json'),
    TESMAR_VENV_PATH: path.join(root, 'venv'),
    TESMAR_USER_ARCHIVES_DIRECTORY: path.join(root, 'user'),
    TESMAR_TEST_ARCHIVE_PAUSE_MS: '100',
  };
  delete env.BROWSER;
  return { root, env, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

function collect(child) {
  const out = { text: '' };
  child.stdout.on('data', (d) => { out.text += d; });
  child.stderr.on('data', (d) => { out.text += d; });
  return out;
}

// The simulator, held at its start: `grant(n)` lets it take n more actions, `grant('all')`
// lets it run to its end.
async function startJob(world, { name = 'job-42', testcases = 2, steps = 1, lines = 3, paceMs = 0, extra = [] } = {}) {
  const args = ['--root', path.join(world.root, 'jobs'), '--name', name, '--testcases', String(testcases),
    '--steps', String(steps), '--lines', String(lines), '--pace-ms', String(paceMs), '--stdin-control',
    '--linger-ms', '3000', '--archive-delay-ms', '200', ...extra];
  const child = spawn(path.join(BUILD, 'tesmar_jobsim'), args, { env: world.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = collect(child);
  const rundir = await waitFor('the simulator', () => {
    const first = out.text.split('\n')[0];
    return out.text.includes('\n') ? first : null;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    child,
    rundir,
    out,
    exited,
    grant(n) { child.stdin.write(`${n}\n`); },
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// `tesmar logs view` on the IPv4 loopback, a port of the system's choosing, no browser; ready
// once it shows its URL.
async function runViewer(world, viewArgs = []) {
  const args = ['logs', 'view', ...viewArgs, '--no-browser', '--host', '127.0.0.1', '--port', '0'];
  const child = spawn(path.join(BUILD, 'tesmar'), args, { env: world.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = collect(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code === null ? signal : code)));
  let gone = false;
  exited.then(() => { gone = true; });
  const url = await waitFor('the viewer URL', () => {
    if (gone) throw new Error(`the viewer exited:\n${out.text}`);
    const m = /View at: \n\s+(http\S+)/.exec(out.text);
    return m ? m[1] : null;
  }, 60_000);
  return {
    child,
    url,
    base: url.replace(/\/+$/, ''),
    out,
    exited,
    async interrupt() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
      return exited;
    },
  };
}

async function startViewer(world, rundir, extraArgs = []) {
  return runViewer(world, [rundir, '--liveview', ...extraArgs]);
}

// A client of "/liveview" that keeps every message it receives, in order.
async function connectClient(viewer, { transports } = {}) {
  const socket = io(`${viewer.base}/liveview`, { reconnection: false, forceNew: true, ...(transports ? { transports } : {}) });
  const messages = [];
  const terminates = [];
  socket.on('liveview', (m) => messages.push(m));
  socket.on('terminate', (m) => terminates.push(m));
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  const client = {
    socket,
    messages,
    terminates,
    send(message) { socket.emit('liveview', message); },
    of(cmd) { return messages.filter((m) => m.cmd === cmd); },
    async next(pred, what = 'a message', timeout = 15_000) {
      const seen = client.cursor || 0;
      const found = await waitFor(what, () => {
        for (let i = seen; i < messages.length; i++) {
          if (pred(messages[i])) {
            client.cursor = i + 1;
            return { m: messages[i] };
          }
        }
        return null;
      }, timeout);
      return found.m;
    },
    close() { socket.disconnect(); },
  };
  return client;
}

// Pids of `tail` processes whose command line names something under `dir`.
function tailsUnder(dir) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (path.basename(cmd[0] || '') === 'tail' && cmd.some((a) => a.startsWith(dir))) found.push(Number(pid));
  }
  return found;
}

// A masked client frame of a WebSocket text message.
function clientFrame(text) {
  const payload = Buffer.from(text);
  let header;
  if (payload.length < 126) header = Buffer.from([0x81, 0x80 | payload.length]);
  else if (payload.length < 65536) header = Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([header, Buffer.alloc(4), payload]);
}

// A WebSocket client of "/liveview" that sends `commands` once it has joined and then never
// reads again. Resolves once the commands are written; `closed` tells whether the server cut it.
function stubbornClient(viewer, commands) {
  const url = new URL(viewer.base);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => {
      socket.write(`GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: ${url.host}\r\n` +
        'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    });
    const client = { socket, closed: false };
    socket.on('close', () => { client.closed = true; });
    let seen = '';
    const onData = (chunk) => {
      const upgraded = seen.includes('\r\n\r\n');
      seen += chunk.toString('latin1');
      if (!upgraded && seen.includes('\r\n\r\n')) socket.write(clientFrame('40/liveview,'));
      if (/40\/liveview,\{"sid":"[^"]+"\}/.test(seen)) {
        socket.removeListener('data', onData);
        socket.pause();
        for (const c of commands) socket.write(clientFrame(`42/liveview,${JSON.stringify(['liveview', c])}`));
        resolve(client);
      }
    };
    socket.on('data', onData);
    socket.on('error', reject);
  });
}

module.exports = { BUILD, sleep, waitFor, makeWorld, startJob, runViewer, startViewer, connectClient, stubbornClient, tailsUnder };
