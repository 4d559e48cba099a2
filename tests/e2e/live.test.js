'use strict';
// Live mode end to end, as processes: the job simulator, `tesmar logs view <rundir> --liveview`
// and Socket.IO clients of "/liveview". Replies are compared as JSON text, so key order counts.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { sleep, waitFor, makeWorld, startJob, startViewer, connectClient, stubbornClient, tailsUnder } = require('./live-harness.js');

const J = JSON.stringify;
const GREETING = '{"cmd":"connect_successfully","data":"Connected"}';
const RUNNING = '{"detail":"Job is still running, please try liveview with socket connetion","status":"running"}';

async function results(viewer) {
  const resp = await fetch(`${viewer.base}/results`);
  return { status: resp.status, body: await resp.text() };
}

// Sends `message` and waits for the client's next reply.
async function ask(client, message, what) {
  const before = client.messages.length;
  client.send(message);
  await waitFor(what || J(message), () => client.messages.length > before);
  return client.messages[before];
}

// Proves that nothing came back for what was sent before: a marker command's reply is next.
async function expectNoReply(client, message) {
  const before = client.messages.length;
  client.send(message);
  const marker = await ask(client, { cmd: 'Marker' });
  assert.equal(client.messages.length, before + 1, `a reply came for ${J(message)}: ${J(client.messages[before])}`);
  assert.equal(marker.data, 'cmd Marker is not supported.');
}

function hundredLines() {
  let text = '';
  for (let i = 0; i < 100; i++) text += `${String(i).padStart(9, '0')}\n`;
  return text;
}

test('live channel: greeting, commands, tails, sections, section logs, terminate', { timeout: 120_000 }, async (t) => {
  const world = makeWorld();
  const job = await startJob(world, { testcases: 2, steps: 1, lines: 3 });
  const rundir = fs.realpathSync(job.rundir);
  const viewer = await startViewer(world, job.rundir);
  const clients = [];
  try {
    const c1 = await connectClient(viewer);
    const c2 = await connectClient(viewer, { transports: ['websocket'] });
    clients.push(c1, c2);

    await t.test('each client is greeted once, alone', async () => {
      await waitFor('greetings', () => c1.messages.length && c2.messages.length);
      await sleep(200);
      assert.deepEqual(c1.messages.map(J), [GREETING]);
      assert.deepEqual(c2.messages.map(J), [GREETING]);
    });

    await t.test('"/results" answers 400 while the job runs', async () => {
      const r = await results(viewer);
      assert.equal(r.status, 400);
      assert.equal(r.body, RUNNING);
    });

    await t.test('get_testsuite answers the asking client only', async () => {
      const before2 = c2.messages.length;
      const reply = await ask(c1, { cmd: 'get_testsuite' });
      assert.equal(J(reply), '{"cmd":"get_testsuite","data":{"event":"get_testsuite","sections":[]}}');
      await sleep(300);
      assert.equal(c2.messages.length, before2);
    });

    await t.test('malformed and unknown commands get their error replies', async () => {
      const cases = [
        [{}, '{"cmd":"error","data":"No cmd provided."}'],
        [{ cmd: null }, '{"cmd":"error","data":"No cmd provided."}'],
        [{ cmd: '' }, '{"cmd":"error","data":"No cmd provided."}'],
        [{ cmd: 'TaskLog' }, '{"cmd":"error","data":"cmd TaskLog is not supported."}'],
        [{ cmd: 7 }, '{"cmd":"error","data":"cmd 7 is not supported."}'],
      ];
      for (const [message, want] of cases) assert.equal(J(await ask(c1, message)), want, J(message));

      const failed = await ask(c1, { cmd: 'section_log', data: 5 });
      assert.deepEqual(Object.keys(failed), ['cmd', 'received_cmd', 'data']);
      assert.equal(failed.cmd, 'error');
      assert.equal(failed.received_cmd, 'section_log');
      assert.match(failed.data, /^Encounter exception while handling cmd section_log\. \S/);

      await expectNoReply(c1, 'tasklog');
      c1.socket.emit('liveview');  // no payload at all
      await expectNoReply(c1, ['tasklog']);
      await expectNoReply(c1, { cmd: 'stop_tailing' });
      await expectNoReply(c1, { cmd: 'stop_tailing', data: { event_name: 'readfile', name: 'nothing.txt' } });
    });

    await t.test('tail_start figures and the first chunk of a file tail', async () => {
      fs.writeFileSync(path.join(rundir, 'hundred.txt'), hundredLines());
      c1.cursor = c1.messages.length;
      c1.send({ cmd: 'readfile', data: 'hundred.txt' });
      const start = await c1.next((m) => m.cmd === 'tail_start', 'tail_start');
      assert.equal(J(start), '{"cmd":"tail_start","data":{"start_line":79,"start_bytes":790,"section_start_bytes":0},"filename":"hundred.txt"}');
      const chunk = await c1.next((m) => m.cmd === 'readfile', 'the first chunk');
      assert.deepEqual(Object.keys(chunk), ['cmd', 'data', 'filename']);
      assert.equal(chunk.data, hundredLines().slice(790));
      assert.equal(chunk.filename, 'hundred.txt');
    });

    await t.test('stop_tailing stops only the sender\'s own tail', async () => {
      c2.cursor = c2.messages.length;
      c2.send({ cmd: 'readfile', data: 'hundred.txt' });
      await c2.next((m) => m.cmd === 'readfile', 'c2 first chunk');
      c1.send({ cmd: 'tasklog', data: 'hundred.txt' });  // a second tail of c1 on the same file
      const tasklog = await c1.next((m) => m.cmd === 'tasklog', 'c1 tasklog chunk');
      assert.deepEqual(Object.keys(tasklog), ['cmd', 'data', 'task_name']);
      assert.equal(tasklog.task_name, 'hundred.txt');
      c2.send({ cmd: 'stop_tailing', data: { event_name: 'readfile', name: 'hundred.txt' } });
      c1.send({ cmd: 'stop_tailing', data: { event_name: 'tasklog', name: 'hundred.txt' } });
      await sleep(300);
      const seen2 = c2.messages.length;
      const tasklogs1 = c1.of('tasklog').length;
      fs.appendFileSync(path.join(rundir, 'hundred.txt'), 'more 1\n');
      const chunk = await c1.next((m) => m.cmd === 'readfile', 'c1 chunk after the stops');
      assert.equal(chunk.data, 'more 1\n');
      await sleep(800);
      assert.equal(c2.messages.length, seen2, 'c2 got text after its stop');
      assert.equal(c1.of('tasklog').length, tasklogs1, 'c1 got tasklog text after its stop');
      await waitFor('one tail left: c1 readfile', () => tailsUnder(rundir).length === 1, 5000);
    });

    await t.test('names outside the run directory are refused', async () => {
      fs.writeFileSync(path.join(world.root, 'secret.txt'), 'secret\n');
      fs.symlinkSync(path.join(world.root, 'secret.txt'), path.join(rundir, 'outside'));
      // A sibling whose name starts with the run directory's name is outside it too.
      fs.mkdirSync(`${rundir}0`);
      fs.writeFileSync(path.join(`${rundir}0`, 'secret.txt'), 'secret\n');
      for (const name of ['../../../secret.txt', path.join(world.root, 'secret.txt'), 'outside', 5,
        path.join(`${rundir}0`, 'secret.txt'), `../${path.basename(rundir)}0/secret.txt`, 'a\u0000b']) {
        const reply = await ask(c1, { cmd: 'readfile', data: name });
        assert.equal(reply.cmd, 'error', J(reply));
        assert.equal(reply.received_cmd, 'readfile');
        assert.match(reply.data, /^Encounter exception while handling cmd readfile\. /);
        assert.doesNotMatch(reply.data, /secret\n/);
      }
      fs.unlinkSync(path.join(rundir, 'outside'));
    });

    await t.test('files lists the run directory at once', async () => {
      const reply = await ask(c1, { cmd: 'files' });
      assert.equal(reply.cmd, 'files');
      assert.deepEqual(Object.keys(reply), ['cmd', 'data']);
      const names = reply.data.map((e) => e.file_name);
      for (const n of ['TaskLog.Task-1', 'hundred.txt', 'job.env', 'reporter.sock']) assert.ok(names.includes(n), n);
      assert.deepEqual(Object.keys(reply.data[0]), ['file_name', 'file_size', 'is_dir', 'id', 'parent_id', 'item_path']);
    });

    let startOf3;
    await t.test('section updates reach every client in order', async () => {
      job.grant(10);  // the first testcase with its step, start to stop
      const order = (c) => c.of('section').map((m) => `${m.data.event} ${m.data.id}`);
      const want = ['start_section 1', 'start_section 2', 'stop_section 2', 'stop_section 1'];
      await waitFor('four section updates', () => order(c1).length >= 4 && order(c2).length >= 4);
      assert.deepEqual(order(c1), want);
      assert.deepEqual(order(c2), want);
      const first = c1.of('section')[0];
      assert.deepEqual(Object.keys(first), ['cmd', 'data']);
      assert.deepEqual(Object.keys(first.data).slice(0, 3), ['event', 'id', 'sequence_number']);
      assert.equal(first.data.result, 'running');
      const stop1 = c1.of('section')[3].data;
      assert.equal(stop1.result, 'passed');
      assert.ok(stop1.log_size > 0);

      const reply = await ask(c1, { cmd: 'get_testsuite' });
      assert.deepEqual(reply.data.sections.map((s) => `${s.event} ${s.id}`), ['stop_section 1', 'stop_section 2']);

      job.grant(1);  // the second testcase starts
      const start = await waitFor('section 3 starts', () => c1.of('section').find((m) => m.data.id === '3'));
      startOf3 = start.data;
    });

    await t.test('a stopped section is read whole, or by page', async () => {
      const stop1 = c1.of('section')[3].data;
      const log = fs.readFileSync(path.join(rundir, 'TaskLog.Task-1'));
      const part = log.subarray(stop1.log_start, stop1.log_start + stop1.log_size).toString();
      const whole = await ask(c1, { cmd: 'section_log', data: stop1 });
      assert.equal(J(whole), J({ cmd: 'section_log', section_id: '1', status: 'passed', data: part }));
      const page = await ask(c1, { cmd: 'section_log', data: { ...stop1, offset: 1, limit: 2 } });
      const lines = part.split(/(?<=\n)/);
      assert.equal(J(page), J({ cmd: 'section_log', section_id: '1', status: 'passed', data: lines.slice(1, 3).join(''), offset: 1, limit: 2 }));
      const noFile = await ask(c1, { cmd: 'section_log', data: { ...stop1, log_file: null } });
      assert.equal(noFile.data, 'Encounter exception while handling cmd section_log. Logs file of section 1 is not provided.');
      const missing = await ask(c1, { cmd: 'section_log', data: { ...stop1, log_file: 'gone.log' } });
      assert.equal(missing.cmd, 'error');
      const badStart = await ask(c1, { cmd: 'section_log', data: { ...startOf3, log_start: -5 } });
      assert.equal(badStart.cmd, 'error');
      assert.match(badStart.data, /log_start/);
    });

    await t.test('an absolute log_file inside the run directory is tailed', async () => {
      c1.cursor = c1.messages.length;
      const absolute = path.join(rundir, 'TaskLog.Task-1');
      c1.send({ cmd: 'section_log', data: { ...startOf3, log_file: absolute } });
      const start = await c1.next((m) => m.cmd === 'tail_start' || m.cmd === 'error', 'tail start');
      assert.equal(start.cmd, 'tail_start', J(start));
      assert.equal(start.filename, absolute);
      await c1.next((m) => m.cmd === 'section_log' && m.section_id === '3', 'a chunk');
      c1.send({ cmd: 'stop_tailing', data: { event_name: 'section_log', name: '3' } });
    });

    await t.test('a page from another origin cannot connect', async () => {
      const { io } = require('socket.io-client');
      const socket = io(`${viewer.base}/liveview`, { reconnection: false, forceNew: true, transports: ['polling'],
        extraHeaders: { Origin: 'http://elsewhere.example' } });
      const outcome = await new Promise((resolve) => {
        socket.once('connect', () => resolve('connected'));
        socket.once('connect_error', () => resolve('refused'));
      });
      socket.close();
      assert.equal(outcome, 'refused');
    });

    await t.test('a running section is tailed, then read once it stops; the job ends', async () => {
      c2.cursor = c2.messages.length;
      c2.send({ cmd: 'section_log', data: startOf3 });
      const start = await c2.next((m) => m.cmd === 'tail_start', 'section tail start');
      assert.deepEqual(Object.keys(start), ['cmd', 'data', 'filename']);
      assert.equal(start.filename, 'TaskLog.Task-1');
      assert.equal(start.data.section_start_bytes, startOf3.log_start);
      const first = await c2.next((m) => m.cmd === 'section_log', 'the first section chunk');
      assert.deepEqual(Object.keys(first), ['cmd', 'data', 'section_id', 'status']);
      assert.equal(first.section_id, '3');
      assert.equal(first.status, 'running');
      assert.match(first.data, /Starting Testcase tc_2/);
      job.grant(1);
      const grown = await c2.next((m) => m.cmd === 'section_log', 'the tail grows');
      assert.match(grown.data, /tc_2: working, line 1 of 3/);

      job.grant('all');
      const reply = await c2.next((m) => m.cmd === 'section_log' && m.status !== 'running', 'the final read', 20_000);
      const stop3 = c2.of('section').find((m) => m.data.id === '3' && m.data.event === 'stop_section').data;
      const log = fs.readFileSync(path.join(rundir, 'TaskLog.Task-1'));
      assert.equal(J(reply), J({ cmd: 'section_log', section_id: '3', status: stop3.result,
        data: log.subarray(stop3.log_start, stop3.log_start + stop3.log_size).toString() }));

      await waitFor('terminate', () => c1.terminates.length && c2.terminates.length, 20_000);
      assert.deepEqual(c1.terminates.map(J), ['{}']);
      assert.deepEqual(c2.terminates.map(J), ['{}']);
      const last = c1.of('section').at(-1).data;
      assert.equal(last.event, 'stop_testsuite');
    });

    await t.test('without --keepalive "/results" stays 400', async () => {
      const r = await results(viewer);
      assert.equal(r.status, 400);
      assert.equal(r.body, RUNNING);
    });

    await t.test('a client that leaves takes its tails with it', async () => {
      assert.ok(tailsUnder(rundir).length >= 1);
      c1.close();
      c2.close();
      await waitFor('no tail left', () => tailsUnder(rundir).length === 0, 5000);
    });

    await t.test('disconnect_request: the server disconnects that client', async () => {
      const c4 = await connectClient(viewer);
      clients.push(c4);
      const reason = new Promise((resolve) => c4.socket.once('disconnect', resolve));
      c4.socket.emit('disconnect_request');
      assert.equal(await reason, 'io server disconnect');
      assert.deepEqual(c4.messages.map(J), [GREETING]);
    });

    await t.test('Ctrl-C ends the viewer and leaves no tail', async () => {
      const c3 = await connectClient(viewer);
      clients.push(c3);
      c3.send({ cmd: 'readfile', data: 'hundred.txt' });
      await waitFor('a tail', () => tailsUnder(rundir).length === 1);
      assert.equal(await viewer.interrupt(), 0);
      assert.deepEqual(tailsUnder(rundir), []);
    });
  } finally {
    for (const c of clients) c.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
});

test('keepalive hand-over, the orchestration callback, a configured origin, and SIGTERM', { timeout: 120_000 }, async () => {
  const world = makeWorld({ logs: { liveview: { allowed_origins: ['http://dashboard.example:8080'] } } });
  const posts = [];
  const fixture = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      posts.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(500);  // an error status is no failure of the callback
      res.end('nope');
    });
  });
  await new Promise((resolve) => fixture.listen(0, '127.0.0.1', resolve));
  const callback = `http://127.0.0.1:${fixture.address().port}/zenquo/callback`;
  const job = await startJob(world, { name: 'job-7', testcases: 1, steps: 0, lines: 2 });
  // Decoys the literal match must not take.
  fs.mkdirSync(path.join(world.root, 'jobs', 'archive', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(world.root, 'jobs', 'archive', 'job-71.zip'), 'not this one');
  fs.writeFileSync(path.join(world.root, 'jobs', 'archive', 'deep', 'job-7.zip.part'), 'nor this one');
  const viewer = await startViewer(world, job.rundir,
    ['--keepalive', '--callback-url', callback, '--callback-token', 's3cr3t-token', '--job-uid', 'J-1']);
  const rundir = fs.realpathSync(job.rundir);
  try {
    await waitFor('the callback', () => posts.length === 1);
    const port = Number(new URL(viewer.url).port);
    assert.equal(posts[0].method, 'POST');
    assert.equal(posts[0].url, '/zenquo/callback');
    assert.equal(posts[0].headers.authorization, 's3cr3t-token');
    assert.match(posts[0].headers['content-type'], /^application\/json/);
    const body = JSON.parse(posts[0].body);
    assert.deepEqual(Object.keys(body), ['host', 'port', 'job_uid']);
    assert.equal(body.port, port);
    assert.equal(body.job_uid, 'J-1');
    assert.match(body.host, /^\d+\.\d+\.\d+\.\d+$/);
    assert.doesNotMatch(viewer.out.text, /s3cr3t-token/);

    // An origin the configuration names may connect.
    const { io } = require('socket.io-client');
    const other = io(`${viewer.base}/liveview`, { reconnection: false, forceNew: true, transports: ['polling'],
      extraHeaders: { Origin: 'http://dashboard.example:8080' } });
    const greeted = await new Promise((resolve) => {
      other.once('liveview', (m) => resolve(J(m)));
      other.once('connect_error', (e) => resolve(`refused: ${e.message}`));
    });
    other.close();
    assert.equal(greeted, GREETING);

    const client = await connectClient(viewer);
    assert.equal((await results(viewer)).status, 400);
    client.send({ cmd: 'tasklog' });
    await waitFor('a task-log tail', () => client.of('tail_start').length === 1);
    assert.equal(client.of('tail_start')[0].filename, 'TaskLog.Task-1');
    job.grant('all');
    await waitFor('terminate', () => client.terminates.length === 1, 30_000);
    assert.equal(J(client.terminates[0]), '{"result_id":"LOG0000001"}');
    const r = await results(viewer);
    assert.equal(r.status, 200);
    const list = JSON.parse(r.body);
    assert.equal(list.count, 1);
    assert.equal(list.results[0].result_id, 'LOG0000001');
    assert.equal(list.results[0].status, 'completed');

    // SIGTERM ends serving like Ctrl-C, and the client's tail goes with it.
    assert.equal(tailsUnder(rundir).length, 1);
    viewer.child.kill('SIGTERM');
    await viewer.exited;
    assert.deepEqual(tailsUnder(rundir), []);
    client.close();
  } finally {
    await viewer.interrupt();
    await job.stop();
    fixture.close();
    world.remove();
  }
});

test('without a reporter listening the viewer does not start', { timeout: 30_000 }, async () => {
  const world = makeWorld();
  try {
    const rundir = path.join(world.root, 'runinfo', 'job-0');
    fs.mkdirSync(rundir, { recursive: true });
    let failure = null;
    try {
      const viewer = await startViewer(world, rundir);
      failure = await viewer.exited;
      assert.match(viewer.out.text, /reporter\.sock/);
    } catch (err) {
      failure = err;  // it may exit before its URL is read
      assert.match(String(err.message), /reporter\.sock/);
    }
    assert.ok(failure !== 0);
  } finally {
    world.remove();
  }
});

// ---- hostile clients and odd run directories ----------------------------------------------

const { execFileSync } = require('node:child_process');

// A long-polling session of "/liveview" spoken by hand, for packets no real client would send.
async function rawPolling(viewer) {
  const base = `${viewer.base}/socket.io/?EIO=4&transport=polling`;
  const open = await (await fetch(base)).text();
  const url = `${base}&sid=${JSON.parse(open.slice(1)).sid}`;
  const post = async (body) => (await fetch(url, { method: 'POST', body })).status;
  assert.equal(await post('40/liveview,'), 200);
  const joined = await (await fetch(url)).text();
  assert.match(joined, /^40\/liveview,\{"sid"/);
  return { post, poll: () => fetch(url) };
}

// The replies to `count` commands sent at once: waits until that many have come.
async function replies(client, count, pred, what) {
  await waitFor(what, () => client.messages.filter(pred).length >= count, 30_000);
  return client.messages.filter(pred);
}

test('hostile clients and odd run directories: nesting, pipes, positions, links, bounds', { timeout: 180_000 }, async (t) => {
  const world = makeWorld();
  const job = await startJob(world, { testcases: 1, steps: 0, lines: 2 });
  const rundir = fs.realpathSync(job.rundir);
  const viewer = await startViewer(world, job.rundir);
  const clients = [];
  const connect = async () => {
    const c = await connectClient(viewer);
    clients.push(c);
    await c.next((m) => m.cmd === 'connect_successfully', 'the greeting');
    return c;
  };
  try {
    const bystander = await connect();

    await t.test('a deeply nested event closes only its own client', async () => {
      for (const [open, close, depth] of [['[', ']', 50_000], ['{"a":', '}', 100_000]]) {
        const raw = await rawPolling(viewer);
        const status = await raw.post(`42/liveview,["liveview",${open.repeat(depth)}${close.repeat(depth)}]`);
        assert.equal(status, 200);
        // The session is closed: its next poll finds it gone (or takes the close packet).
        await waitFor('the session closed', async () => {
          const resp = await raw.poll();
          const body = await resp.text();
          return resp.status === 400 || body.split('\x1e').includes('1');
        });
        assert.equal(viewer.child.exitCode, null, viewer.out.text);
        assert.equal(viewer.child.signalCode, null, viewer.out.text);
        const reply = await ask(bystander, { cmd: 'get_testsuite' });
        assert.equal(reply.cmd, 'get_testsuite');
      }
    });

    await t.test('named pipes are refused at once and hold no worker', async () => {
      execFileSync('mkfifo', [path.join(rundir, 'pipe')]);
      const c = await connect();
      // More than the worker pool has threads.
      for (let i = 0; i < 12; i++) c.send({ cmd: i % 2 ? 'tasklog' : 'readfile', data: 'pipe' });
      const errors = await replies(c, 12, (m) => m.cmd === 'error', '12 refusals');
      for (const e of errors) assert.match(e.data, /^Encounter exception while handling cmd (tasklog|readfile)\. .*regular file/);
      const read = await ask(c, { cmd: 'section_log', data: { id: 'p', log_file: 'pipe', result: 'passed', stop_time: 1, log_start: 0, log_size: 10 } });
      assert.equal(read.cmd, 'error');
      assert.match(read.data, /regular file/);
      const paged = await ask(c, { cmd: 'section_log', data: { id: 'p', log_file: 'pipe', result: 'passed', stop_time: 1, log_start: 0, offset: 0 } });
      assert.equal(paged.cmd, 'error');
      assert.equal((await ask(bystander, { cmd: 'get_testsuite' })).cmd, 'get_testsuite');
      assert.deepEqual(tailsUnder(path.join(rundir, 'pipe')), []);
      c.close();
    });

    await t.test('a tail from past the end of the file starts there once the file reaches it', async () => {
      const file = path.join(rundir, 'short.log');
      const line = (i) => `line ${String(i).padStart(4, '0')} ${'x'.repeat(40)}\n`;  // 51 bytes
      let all = '';
      const add = (from, to) => {
        let text = '';
        for (let i = from; i < to; i++) text += line(i);
        fs.appendFileSync(file, text);
        all += text;
      };
      add(0, 2);
      const c = await connect();
      c.cursor = c.messages.length;
      c.send({ cmd: 'section_log', data: { id: 'late', log_file: 'short.log', result: 'running', log_start: 5000 } });
      const start = await c.next((m) => m.cmd === 'tail_start' || m.cmd === 'error', 'the tail start');
      assert.equal(J(start), '{"cmd":"tail_start","data":{"start_line":0,"start_bytes":5000,"section_start_bytes":5000},"filename":"short.log"}');
      await sleep(600);
      add(2, 10);  // grows, still short of byte 5000
      await sleep(1200);
      add(10, 120);  // now past it
      const chunk = await c.next((m) => m.cmd === 'section_log' && m.section_id === 'late', 'the first chunk');
      assert.ok(chunk.data.length > 0);
      assert.equal(chunk.data, all.slice(5000, 5000 + chunk.data.length));
      c.close();
    });

    await t.test('files lists what is inside the run directory only', async () => {
      fs.mkdirSync(path.join(rundir, 'sub'));
      fs.writeFileSync(path.join(rundir, 'sub', 'inner.txt'), 'inner\n');
      fs.writeFileSync(path.join(world.root, 'secret.txt'), 'secret\n');
      fs.symlinkSync('sub', path.join(rundir, 'inlink'));
      fs.symlinkSync('/etc', path.join(rundir, 'etc'));
      fs.symlinkSync('/', path.join(rundir, 'root'));
      fs.symlinkSync(path.join(world.root, 'secret.txt'), path.join(rundir, 'outfile'));
      fs.symlinkSync('nowhere', path.join(rundir, 'dangling'));
      fs.symlinkSync('.', path.join(rundir, 'loop'));
      fs.symlinkSync('..', path.join(rundir, 'sub', 'up'));
      const locked = path.join(rundir, 'locked');
      fs.mkdirSync(locked);
      fs.writeFileSync(path.join(locked, 'hidden.txt'), 'x');
      fs.chmodSync(locked, 0o000);
      try {
        const c = await connect();
        const reply = await ask(c, { cmd: 'files' });
        assert.equal(reply.cmd, 'files', J(reply).slice(0, 500));
        const paths = reply.data.map((e) => e.item_path);
        for (const gone of ['etc', 'root', 'outfile', 'dangling']) {
          assert.ok(!paths.some((p) => p === gone || p.startsWith(`${gone}/`)), `${gone} in ${J(paths)}`);
        }
        for (const present of ['sub', 'sub/inner.txt', 'inlink', 'inlink/inner.txt', 'loop', 'sub/up', 'locked', 'TaskLog.Task-1']) {
          assert.ok(paths.includes(present), `${present} missing from ${J(paths)}`);
        }
        assert.ok(!paths.some((p) => p.startsWith('loop/') || p.startsWith('sub/up/')), J(paths));
        assert.equal(reply.data.find((e) => e.item_path === 'inlink').is_dir, true);
        if (process.getuid() !== 0) assert.ok(!paths.includes('locked/hidden.txt'));
        c.close();
      } finally {
        fs.chmodSync(locked, 0o700);
        for (const l of ['inlink', 'etc', 'root', 'outfile', 'dangling', 'loop', 'sub/up']) fs.unlinkSync(path.join(rundir, l));
      }
    });

    await t.test('a client runs at most 64 tails; a stopped one frees its place', async () => {
      const many = path.join(rundir, 'many');
      fs.mkdirSync(many);
      for (let i = 0; i < 70; i++) fs.writeFileSync(path.join(many, `t${i}`), `tail ${i}\n`);
      const c = await connect();
      for (let i = 0; i < 70; i++) c.send({ cmd: 'readfile', data: `many/t${i}` });
      await replies(c, 70, (m) => m.cmd === 'tail_start' || m.cmd === 'error', '70 answers');
      const refused = c.of('error');
      assert.equal(c.of('tail_start').length, 64);
      assert.equal(refused.length, 6);
      for (const e of refused) assert.match(e.data, /^Encounter exception while handling cmd readfile\. .*at most 64/);
      await waitFor('64 tails', () => tailsUnder(many).length === 64);
      const started = c.of('tail_start').map((m) => m.filename);
      c.send({ cmd: 'stop_tailing', data: { event_name: 'readfile', name: started[0] } });
      await waitFor('63 tails', () => tailsUnder(many).length === 63);
      c.send({ cmd: 'readfile', data: started[0] });
      await waitFor('the freed place taken', () => c.of('tail_start').length === 65);
      c.close();
      await waitFor('no tail left', () => tailsUnder(many).length === 0);
    });

    await t.test('one files loop per client, however many files commands', async () => {
      const c = await connect();
      for (let i = 0; i < 20; i++) c.send({ cmd: 'files' });
      await ask(c, { cmd: 'Marker' });
      await sleep(1000);
      assert.equal(c.of('files').length, 1);
      c.close();
    });

    await t.test('after all of it, Ctrl-C ends the viewer at once', async () => {
      assert.equal(await viewer.interrupt(), 0);
    });
  } finally {
    for (const c of clients) c.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
});

test('the bytes waiting for all clients together are bounded: the biggest holders are cut', { timeout: 120_000 }, async () => {
  const world = makeWorld();
  world.env.TESMAR_TEST_MAX_OUTGOING_BYTES = String(4 * 1000 * 1000);
  const job = await startJob(world, { testcases: 1, steps: 0, lines: 2 });
  const rundir = fs.realpathSync(job.rundir);
  const viewer = await startViewer(world, job.rundir);
  const stubborn = [];
  let reader;
  try {
    // A stopped section of 1 MB; fifteen reads of it stay under one client's own 16 MiB bound.
    fs.writeFileSync(path.join(rundir, 'big.log'), `${'y'.repeat(99)}\n`.repeat(10_000));
    const section = { id: 'big', log_file: 'big.log', result: 'passed', stop_time: 1, log_start: 0, log_size: 1_000_000 };
    reader = await connectClient(viewer);
    for (let i = 0; i < 4; i++) stubborn.push(await stubbornClient(viewer, Array(15).fill({ cmd: 'section_log', data: section })));
    await waitFor('the greeting', () => reader.messages.length >= 1);
    // Those that read are served as before, while the others' replies pile up.
    const reply = await ask(reader, { cmd: 'section_log', data: section });
    assert.equal(reply.data.length, 1_000_000);
    await sleep(2000);
    // A client the server cut learns of it once it reads what reached it before the cut.
    for (const s of stubborn) {
      s.socket.on('data', () => {});
      s.socket.resume();
    }
    await waitFor('a stubborn client cut', () => stubborn.some((s) => s.closed), 30_000);
    assert.equal((await ask(reader, { cmd: 'get_testsuite' })).cmd, 'get_testsuite');
    assert.equal(viewer.child.exitCode, null);
  } finally {
    for (const s of stubborn) s.socket.destroy();
    if (reader) reader.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
});

test('no message carries more than 16 MiB: big section logs are cut and paged, long lines come in pieces', { timeout: 180_000 }, async () => {
  const MiB = 1024 * 1024;
  const world = makeWorld();
  const job = await startJob(world, { testcases: 1, steps: 0, lines: 2 });
  const rundir = fs.realpathSync(job.rundir);
  const viewer = await startViewer(world, job.rundir);
  let c;
  try {
    const lineText = (i) => `${String(i).padStart(8, '0')} ${'z'.repeat(90)}\n`;  // 100 bytes
    const lines = 400_000;  // 40 MB
    const fd = fs.openSync(path.join(rundir, 'huge.log'), 'w');
    for (let i = 0; i < lines; i += 10_000) {
      let block = '';
      for (let k = i; k < i + 10_000; k++) block += lineText(k);
      fs.writeSync(fd, block);
    }
    fs.closeSync(fd);
    fs.writeFileSync(path.join(rundir, 'oneline.log'), 'w'.repeat(40 * MiB));
    c = await connectClient(viewer);
    await c.next((m) => m.cmd === 'connect_successfully', 'the greeting');
    const section = { id: 'huge', log_file: 'huge.log', result: 'passed', stop_time: 1, log_start: 0, log_size: lines * 100 };

    const whole = await ask(c, { cmd: 'section_log', data: section });
    assert.equal(whole.cmd, 'section_log', J(whole).slice(0, 300));
    assert.ok(J(whole).length <= 16 * MiB, `${J(whole).length} bytes`);
    assert.deepEqual(Object.keys(whole).slice(0, 4), ['cmd', 'section_id', 'status', 'data']);
    assert.equal(whole.cut, true);
    const kept = whole.data.split('\n');
    const mark = kept.pop();
    assert.match(mark, /cut/);
    assert.ok(kept.length > 100_000);
    for (const i of [0, kept.length - 1]) assert.equal(`${kept[i]}\n`, lineText(i));

    // The rest comes by pages from where the cut one ended.
    const page = await ask(c, { cmd: 'section_log', data: { ...section, offset: kept.length, limit: 3 } });
    assert.equal(J(page), J({ cmd: 'section_log', section_id: 'huge', status: 'passed',
      data: lineText(kept.length) + lineText(kept.length + 1) + lineText(kept.length + 2), offset: kept.length, limit: 3 }));
    const bigPage = await ask(c, { cmd: 'section_log', data: { ...section, offset: 0, limit: lines } });
    assert.ok(J(bigPage).length <= 16 * MiB, `${J(bigPage).length} bytes`);
    assert.equal(bigPage.cut, true);
    assert.deepEqual(Object.keys(bigPage).slice(0, 6), ['cmd', 'section_id', 'status', 'data', 'offset', 'limit']);

    // A file of one 40 MiB line is tailed in pieces, each well within a message.
    c.cursor = c.messages.length;
    c.send({ cmd: 'readfile', data: 'oneline.log' });
    const start = await c.next((m) => m.cmd === 'tail_start', 'the tail start');
    assert.equal(start.data.start_bytes, 0);
    let got = 0;
    while (got < 8 * MiB) {
      const piece = await c.next((m) => m.cmd === 'readfile', 'a piece', 30_000);
      assert.ok(piece.data.length > 0 && J(piece).length <= 16 * MiB);
      assert.match(piece.data, /^w+$/);
      got += piece.data.length;
    }
    c.send({ cmd: 'stop_tailing', data: { event_name: 'readfile', name: 'oneline.log' } });
  } finally {
    if (c) c.close();
    await viewer.interrupt();
    await job.stop();
    world.remove();
  }
});
