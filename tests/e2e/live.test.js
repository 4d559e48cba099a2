'use strict';
// Live mode end to end, as processes: the job simulator, `tesmar logs view <rundir> --liveview`
// and Socket.IO clients of "/liveview". Replies are compared as JSON text, so key order counts.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { sleep, waitFor, makeWorld, startJob, startViewer, connectClient, tailsUnder } = require('./live-harness.js');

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
