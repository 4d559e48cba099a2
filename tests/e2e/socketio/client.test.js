'use strict';
// The Socket.IO layer (through tesmar_sioserver) against the npm socket.io-client.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { io } = require('socket.io-client');
const { startServer } = require('./server.js');

const clients = [];

function connect(base, nsp = '/', options = {}) {
  const socket = io(base + nsp, { forceNew: true, reconnection: false, timeout: 5000, ...options });
  clients.push(socket);
  return socket;
}

function once(emitter, event, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${event}" within ${ms} ms`)), ms);
    emitter.once(event, (value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

function collect(socket, event, count, ms = 5000) {
  return new Promise((resolve, reject) => {
    const got = [];
    const timer = setTimeout(() => reject(new Error(`${got.length} of ${count} "${event}" events`)), ms);
    const listener = (value) => {
      got.push(value);
      if (got.length === count) {
        clearTimeout(timer);
        socket.off(event, listener);
        resolve(got);
      }
    };
    socket.on(event, listener);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The server's record of disconnects, asked through a fresh client.
async function disconnects(base) {
  const probe = connect(base, '/', { transports: ['websocket'] });
  await once(probe, 'welcome');
  probe.emit('disconnects');
  const list = await once(probe, 'disconnects');
  probe.disconnect();
  return list;
}

// A raw long-polling session: the open packet's fields.
async function openPolling(base, headers = {}) {
  const response = await fetch(`${base}/socket.io/?EIO=4&transport=polling`, { headers });
  const text = await response.text();
  return { status: response.status, text, open: response.ok ? JSON.parse(text.slice(1)) : null };
}

function pollUrl(base, sid) {
  return `${base}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
}

// The status of a WebSocket handshake request.
function upgradeStatus(base, headers) {
  const url = new URL(`${base}/socket.io/?EIO=4&transport=websocket`);
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: url.hostname,
      port: url.port,
      path: url.pathname + url.search,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        ...headers,
      },
    });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    request.on('response', (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('error', reject);
    request.end();
  });
}

// A client text frame (masked with a zero key, which leaves the payload as it is).
function clientFrame(text) {
  const payload = Buffer.from(text);
  const header = payload.length < 126
    ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([header, Buffer.alloc(4), payload]);
}

// A raw WebSocket client that joins "/" and then stops reading after sending `lastWords`.
function stubbornClient(base, lastWords) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => {
      socket.write('GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: ' + url.host +
                   '\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
                   'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
    });
    let seen = '';
    socket.on('data', (chunk) => {
      const upgraded = seen.includes('\r\n\r\n');
      seen += chunk.toString('latin1');
      if (!upgraded && seen.includes('\r\n\r\n')) socket.write(clientFrame('40'));  // frames only after the 101
      const match = /40\{"sid":"([^"]+)"\}/.exec(seen);
      if (match) {
        socket.write(clientFrame(lastWords));
        socket.pause();
        socket.removeAllListeners('data');
        resolve({ sid: match[1], socket });
      }
    });
    socket.on('error', reject);
  });
}

after(() => {
  for (const socket of clients) socket.disconnect();
});

describe('with default settings', () => {
  let server;
  let base;
  before(async () => {
    server = await startServer(['--allow-origin', 'http://good.example', '--max-queued-bytes', '1000000']);
    base = server.url;
  });
  after(async () => {
    for (const socket of clients.splice(0)) socket.disconnect();
    await server.close();
  });

  for (const [name, options, transport] of [
    ['WebSocket only', { transports: ['websocket'] }, 'websocket'],
    ['polling only', { transports: ['polling'] }, 'polling'],
    ['polling upgraded to WebSocket', {}, 'websocket'],
  ]) {
    test(`${name}: connect, auth, events both ways in order, binary and acknowledgements`, async () => {
      const socket = connect(base, '/', { ...options, auth: { token: 'abc' } });
      const welcome = await once(socket, 'welcome');
      assert.equal(welcome.sid, socket.id);
      assert.equal(welcome.nsp, '/');
      assert.deepEqual(welcome.auth, { token: 'abc' });
      if (name.includes('upgraded')) {
        if (socket.io.engine.transport.name !== 'websocket') await once(socket.io.engine, 'upgrade');
        assert.equal(welcome.transport, 'polling');
      }
      assert.equal(socket.io.engine.transport.name, transport);

      const sequence = collect(socket, 'seq', 200);
      socket.emit('sequence', 200);
      assert.deepEqual(await sequence, Array.from({ length: 200 }, (_, i) => i));

      const sent = ['text', 42, { nested: [true, null, 'ü'] }, Buffer.from([0, 1, 2, 255])];
      const echoed = new Promise((resolve) => socket.once('echo', (...args) => resolve(args)));
      socket.emit('echo', ...sent);
      const back = await echoed;
      assert.deepEqual(back.slice(0, 3), sent.slice(0, 3));
      assert.deepEqual(Buffer.from(back[3]), sent[3]);

      const reply = await socket.timeout(5000).emitWithAck('ack', 'x', Buffer.from('bin'));
      assert.equal(reply, 'x');
      socket.disconnect();
    });
  }

  test('events the client sends arrive in order, each handled without waiting for the previous one', async () => {
    const socket = connect(base, '/', { transports: ['websocket'] });
    await once(socket, 'welcome');
    const done = collect(socket, 'done', 2);
    socket.emit('slow', 600, 'first');
    socket.emit('slow', 10, 'second');
    assert.deepEqual(await done, ['second', 'first']);
    // A failing handler ends its own event only.
    socket.emit('fail');
    const echoed = once(socket, 'echo');
    socket.emit('echo', 'still here');
    assert.equal(await echoed, 'still here');
    socket.disconnect();
  });

  test('namespaces: a registered one connects, an unknown one and a refusing one get connect_error', async () => {
    const chat = connect(base, '/chat', { transports: ['websocket'] });
    const welcome = await once(chat, 'welcome');
    assert.equal(welcome.nsp, '/chat');

    const unknown = connect(base, '/nope', { transports: ['websocket'] });
    const error = await once(unknown, 'connect_error');
    assert.equal(error.message, 'Invalid namespace');

    const refusing = connect(base, '/refuse', { transports: ['polling'] });
    const refused = await once(refusing, 'connect_error');
    assert.equal(refused.message, 'not allowed');
    assert.deepEqual(refused.data, { why: 'test' });
    chat.disconnect();
  });

  test('a broadcast reaches every client of the namespace exactly once, and no other', async () => {
    const members = [];
    for (let i = 0; i < 6; i++) {
      members.push(connect(base, '/chat', { transports: i % 2 ? ['polling'] : ['websocket'] }));
    }
    const outsider = connect(base, '/', { transports: ['websocket'] });
    await Promise.all([...members, outsider].map((socket) => once(socket, 'welcome')));
    const counts = members.map(() => 0);
    members.forEach((socket, i) => socket.on('news', (payload) => {
      assert.deepEqual(payload, { n: 1 });
      counts[i] += 1;
    }));
    let outsiderGot = 0;
    outsider.on('news', () => (outsiderGot += 1));
    members[0].emit('broadcast', { n: 1 });
    const deadline = Date.now() + 5000;
    while (counts.some((c) => c === 0) && Date.now() < deadline) await sleep(20);
    await sleep(300);  // time for any duplicate to show up
    assert.deepEqual(counts, members.map(() => 1));
    assert.equal(outsiderGot, 0);
    for (const socket of [...members, outsider]) socket.disconnect();
  });

  test('a server-side disconnect is seen by the client; a client disconnect is seen by the server', async () => {
    const kicked = connect(base, '/', { transports: ['websocket'] });
    await once(kicked, 'welcome');
    const kickedId = kicked.id;
    const reason = once(kicked, 'disconnect');
    kicked.emit('kick');
    assert.equal(await reason, 'io server disconnect');

    const leaving = connect(base, '/chat', { transports: ['polling'] });
    await once(leaving, 'welcome');
    const leavingId = leaving.id;
    leaving.disconnect();
    await sleep(200);
    const seen = await disconnects(base);
    assert.ok(seen.some((d) => d.sid === kickedId && d.reason === 'server namespace disconnect'), JSON.stringify(seen));
    assert.ok(seen.some((d) => d.sid === leavingId && d.nsp === '/chat' && d.reason === 'client namespace disconnect'),
              JSON.stringify(seen));
  });

  test('a foreign Origin is refused on both transports; the own and a configured origin are accepted', async () => {
    const foreign = { Origin: 'http://evil.example' };
    const polled = await openPolling(base, foreign);
    assert.equal(polled.status, 403);
    assert.deepEqual(JSON.parse(polled.text), { code: 4, message: 'Forbidden' });
    assert.equal(await upgradeStatus(base, foreign), 403);

    const viaClient = connect(base, '/', { transports: ['websocket'], extraHeaders: foreign });
    await once(viaClient, 'connect_error');

    for (const origin of [base, 'http://good.example']) {
      assert.equal((await openPolling(base, { Origin: origin })).status, 200, origin);
      assert.equal(await upgradeStatus(base, { Origin: origin }), 101, origin);
    }
    assert.equal((await openPolling(base)).status, 200);  // no Origin at all
  });

  test('a malformed packet closes that client only', async () => {
    const bystander = connect(base, '/', { transports: ['websocket'] });
    await once(bystander, 'welcome');
    const { open } = await openPolling(base);
    const bad = await fetch(pollUrl(base, open.sid), { method: 'POST', body: '42{"not":"an array"}' });
    assert.equal(bad.status, 200);  // the Engine.IO packet is sound; the Socket.IO one is not
    await sleep(100);
    assert.equal((await fetch(pollUrl(base, open.sid))).status, 400);
    const broken = await openPolling(base);
    assert.equal((await fetch(pollUrl(base, broken.open.sid), { method: 'POST', body: 'x' })).status, 400);
    const echoed = once(bystander, 'echo');
    bystander.emit('echo', 'unaffected');
    assert.equal(await echoed, 'unaffected');
    bystander.disconnect();
  });

  test('a client that stops reading is disconnected; one that reads gets everything', async () => {
    // The reader is sent less in all than the 1 MB bound on what waits for it, so however
    // slowly a loaded machine lets it read, it is never cut; the stubborn client is sent far
    // more than the bound and the kernel's socket buffers together.
    const reader = connect(base, '/', { transports: ['websocket'] });
    await once(reader, 'welcome');
    let got = 0;
    reader.on('flood', () => (got += 1));
    const end = new Promise((resolve, reject) => {
      reader.once('flood-end', resolve);
      reader.once('disconnect', (reason) => reject(new Error(`the reader was disconnected: ${reason}`)));
    });
    const stubborn = await stubbornClient(base, '42["flood",400,65536]');
    reader.emit('flood', 200, 4096);
    await end;
    assert.equal(got, 200);
    assert.equal(reader.connected, true);
    const deadline = Date.now() + 10000;
    let seen = [];
    while (Date.now() < deadline) {
      seen = await disconnects(base);
      if (seen.some((d) => d.sid === stubborn.sid)) break;
      await sleep(100);
    }
    assert.ok(seen.some((d) => d.sid === stubborn.sid && d.reason === 'send queue full'), JSON.stringify(seen));
    stubborn.socket.destroy();
    reader.disconnect();
  });

  test('protocol errors get the protocol answer', async () => {
    const bad = await fetch(`${base}/socket.io/?EIO=3&transport=polling`);
    assert.equal(bad.status, 400);
    assert.deepEqual(await bad.json(), { code: 5, message: 'Unsupported protocol version' });
    const unknown = await fetch(pollUrl(base, 'nosuchsid'));
    assert.deepEqual(await unknown.json(), { code: 1, message: 'Session ID unknown' });
    const transport = await fetch(`${base}/socket.io/?EIO=4&transport=carrier-pigeon`);
    assert.deepEqual(await transport.json(), { code: 0, message: 'Transport unknown' });
  });
});

describe('with short pings and a small payload limit', () => {
  let server;
  let base;
  before(async () => {
    server = await startServer(['--ping-interval', '200', '--ping-timeout', '200', '--max-payload', '2000']);
    base = server.url;
  });
  after(async () => {
    for (const socket of clients.splice(0)) socket.disconnect();
    await server.close();
  });

  test('a client that stops answering pings is timed out', async () => {
    const { open } = await openPolling(base);
    assert.equal(open.pingInterval, 200);
    assert.equal((await fetch(pollUrl(base, open.sid), { method: 'POST', body: '40' })).status, 200);
    const connected = await (await fetch(pollUrl(base, open.sid))).text();
    assert.match(connected, /^40\{"sid":"([^"]+)"\}/);
    const sid = /"sid":"([^"]+)"/.exec(connected)[1];
    await sleep(700);  // no pong
    assert.equal((await fetch(pollUrl(base, open.sid))).status, 400);
    const seen = await disconnects(base);
    assert.ok(seen.some((d) => d.sid === sid && d.reason === 'ping timeout'), JSON.stringify(seen));

    // A client that answers stays connected over the same span.
    const alive = connect(base, '/', { transports: ['websocket'] });
    await once(alive, 'welcome');
    await sleep(700);
    assert.equal(alive.connected, true);
    alive.disconnect();
  });

  test('an oversized payload is refused on both transports', async () => {
    const socket = connect(base, '/', { transports: ['websocket'] });
    await once(socket, 'welcome');
    const gone = once(socket, 'disconnect');
    socket.emit('echo', 'x'.repeat(5000));
    assert.match(await gone, /transport (close|error)/);

    // Attachments count together: two of 1,500 bytes pass one by one, not as one packet.
    const split = connect(base, '/', { transports: ['websocket'] });
    await once(split, 'welcome');
    const splitGone = once(split, 'disconnect');
    split.emit('echo', Buffer.alloc(1500, 1), Buffer.alloc(1500, 2));
    assert.match(await splitGone, /transport (close|error)/);

    const { open } = await openPolling(base);
    const big = await fetch(pollUrl(base, open.sid), { method: 'POST', body: '4' + 'y'.repeat(5000) });
    assert.equal(big.status, 413);
    assert.equal((await fetch(pollUrl(base, open.sid))).status, 400);

    // Within the limit all is well.
    const fine = connect(base, '/', { transports: ['polling'] });
    await once(fine, 'welcome');
    const echoed = once(fine, 'echo');
    fine.emit('echo', 'z'.repeat(1500));
    assert.equal((await echoed).length, 1500);
    fine.disconnect();
  });
});

describe('with "*" among the allowed origins', () => {
  test('the wildcard is not taken: a foreign origin is still refused', async () => {
    const server = await startServer(['--allow-origin', '*']);
    try {
      const foreign = { Origin: 'http://evil.example' };
      assert.equal((await openPolling(server.url, foreign)).status, 403);
      assert.equal(await upgradeStatus(server.url, foreign), 403);
      assert.equal((await openPolling(server.url, { Origin: server.url })).status, 200);
    } finally {
      await server.close();
    }
  });
});

// A raw WebSocket that joins an existing polling session as its upgrade probe. `next()` gives
// the next frame the server sends: { text } or { close: code }, or { ended: true } when the
// connection went without a close frame. Ready once the server has answered the handshake.
async function rawProbe(base, sid) {
  const url = new URL(base);
  const socket = net.connect(Number(url.port), url.hostname);
  socket.write(`GET /socket.io/?EIO=4&transport=websocket&sid=${sid} HTTP/1.1\r\nHost: ${url.host}\r\n` +
               'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
               'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  let ready;
  const answered = new Promise((resolve) => { ready = resolve; });
  const frames = [];
  const waiters = [];
  const deliver = () => {
    while (frames.length && waiters.length) waiters.shift()(frames.shift());
  };
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      ready();
      buffer = buffer.subarray(end + 4);
    }
    while (buffer.length >= 2) {
      let length = buffer[1] & 0x7f;
      let start = 2;
      if (length === 126) {
        if (buffer.length < 4) break;
        length = buffer.readUInt16BE(2);
        start = 4;
      }
      if (buffer.length < start + length) break;
      const payload = buffer.subarray(start, start + length);
      const opcode = buffer[0] & 0x0f;
      frames.push(opcode === 8 ? { close: payload.length >= 2 ? payload.readUInt16BE(0) : 0 } : { text: payload.toString() });
      buffer = buffer.subarray(start + length);
    }
    deliver();
  });
  socket.on('close', () => {
    frames.push({ ended: true });
    ready();
    deliver();
  });
  socket.on('error', () => {});
  await answered;
  return {
    send(text) { socket.write(clientFrame(text)); },
    next(ms = 5000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no frame within ${ms} ms`)), ms);
        waiters.push((frame) => {
          clearTimeout(timer);
          resolve(frame);
        });
        deliver();
      });
    },
    destroy() { socket.destroy(); },
  };
}

describe('a session that closes while its client upgrades', () => {
  // A browser that got the probe's answer pauses its polling and from then on listens on the
  // probe only: the close must reach it there, and on any poll still open.
  async function probed(server) {
    const { open } = await openPolling(server.url);
    const probe = await rawProbe(server.url, open.sid);
    probe.send('2probe');
    assert.deepEqual(await probe.next(), { text: '3probe' });
    assert.equal(await (await fetch(pollUrl(server.url, open.sid))).text(), '6');
    return { sid: open.sid, probe };
  }

  test('closed with a poll open: that poll gets the close packet, the upgrade packet the close frame', async () => {
    const server = await startServer();
    let probe;
    try {
      let sid;
      ({ sid, probe } = await probed(server));
      const pending = fetch(pollUrl(server.url, sid)).then((r) => r.text());
      await sleep(100);
      // A second poll at once is a protocol error that closes the session.
      assert.equal((await fetch(pollUrl(server.url, sid))).status, 400);
      assert.equal(await pending, '1');
      probe.send('5');
      assert.deepEqual(await probe.next(), { close: 1000 });
    } finally {
      if (probe) probe.destroy();
      await server.close();
    }
  });

  test('closed by the server ending: the probe stays for the upgrade packet, which gets the close frame', async () => {
    const server = await startServer();
    let probe;
    try {
      ({ probe } = await probed(server));
      const stopped = server.close();
      await sleep(100);
      probe.send('5');
      assert.deepEqual(await probe.next(), { close: 1001 });
      await stopped;
    } finally {
      if (probe) probe.destroy();
      await server.close();
    }
  });
});
