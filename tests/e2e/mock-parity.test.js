'use strict';
// The mock server against `tesmar logs view` on the example set: the same requests give the
// same answers, so the browser tests that run only against the mock test what the viewer does.
// The two serve different results, so ids are put back as placeholders before comparing, and
// answers that carry data are compared by their form (status, content type, keys in order).
//   E2E_BUILD_DIR   the build directory holding `tesmar` and examples/archive

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { BUILD, makeWorld, runViewer } = require('./live-harness.js');
const { startMockServer, makeData } = require('./mock-server.js');

async function startRealViewer(t) {
  const world = makeWorld();
  t.after(() => world.remove());
  const archives = path.join(world.root, 'user', 'archive');
  fs.mkdirSync(archives, { recursive: true });
  const examples = path.join(BUILD, 'examples', 'archive');
  for (const name of fs.readdirSync(examples).filter((n) => n.endsWith('.zip'))) {
    fs.cpSync(path.join(examples, name), path.join(archives, name), { preserveTimestamps: true });
  }
  const viewer = await runViewer(world);
  t.after(() => viewer.interrupt());
  return viewer.base;
}

async function get(base, target, method = 'GET') {
  const resp = await fetch(base + target, { method });
  const text = await resp.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: resp.status, type: resp.headers.get('content-type'), text, json };
}

// The ids each server's answers are compared under: a result with a section whose log holds
// device command executions, one of them, a Robot result and its first section (which has no
// log file of its own), and a result that cannot be read.
async function idsOf(base) {
  const list = (await get(base, '/results?offset=0&limit=1000')).json.results;
  const ids = { errored: list.find((r) => r.status === 'errored').result_id };
  const sectionsOf = async (rid, index) => (await get(base, `/results/${rid}/scripts/${index}/sections`)).json;
  for (const entry of list.filter((r) => r.status === 'completed')) {
    const rid = entry.result_id;
    const scripts = (await get(base, `/results/${rid}/scripts`)).json;
    if (entry.result_format === 'robot') {
      ids.robot ??= rid;
      ids.rsid ??= (await sectionsOf(rid, scripts[0].index))[0].id;
      continue;
    }
    for (const script of ids.sid ? [] : scripts) {
      for (const record of await sectionsOf(rid, script.index)) {
        const executions = (await get(base, `/results/${rid}/sections/${record.id}/executions`)).json;
        // The last such section of the script: an id other than 1, which answers also hold.
        if (Array.isArray(executions) && executions.length > 0) {
          Object.assign(ids, { rid, sid: record.id, eid: executions[0].execute_id });
        }
      }
      if (ids.sid) break;
    }
  }
  const files = (await get(base, `/results/${ids.rid}/files`)).json;
  ids.file = files.find((f) => !f.is_dir && f.item_path.includes('/')).item_path;
  ids.dir = files.find((f) => f.is_dir).item_path;
  assert.ok(ids.rid && ids.robot && ids.rsid, `${base}: found ${JSON.stringify(ids)}`);
  return ids;
}

function fill(target, ids) {
  return target.replace(/\{(\w+)\}/g, (_, k) => ids[k]);
}

// Text with the ids a request named put back as their placeholders (whole words only).
function unfill(text, ids, target) {
  let out = text;
  const named = Object.entries(ids).filter(([k]) => target.includes(`{${k}}`));
  for (const [k, v] of named.sort((a, b) => String(b[1]).length - String(a[1]).length)) {
    const word = String(v).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    out = out.replace(new RegExp(`(?<![\\w.-])${word}(?![\\w.-])`, 'g'), `{${k}}`);
  }
  return out;
}

// The form of a JSON value: keys in order, the form of a list's first item, types of the rest.
function form(value, depth) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return depth > 0 && value.length > 0 ? [form(value[0], depth - 1)] : 'list';
  if (typeof value === 'object') {
    if (depth === 0) return Object.keys(value);
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, form(v, depth - 1)]));
  }
  return typeof value;
}

// [target, how to compare]: 'same' compares status and body (ids put back), a number compares
// status, content type and the answer's form to that depth, 'status' only status and content
// type (the health record is the job's own file, whatever its layout), 'subset' that each key
// of the mock's section records is one the viewer's give (which keys a record has depends on
// the result's format and the section's kind).
const ROUTES = [
  ['/api/info', 0],
  ['/results/{rid}', 'status'],
  ['/results/{rid}/files', 1],
  ['/results/{rid}/file?path={file}', 0],
  ['/results/{rid}/file?path={dir}', 'same'],
  ['/results/{rid}/raw?path={dir}', 'same'],
  ['/results/{rid}/scripts/0/sections', 'subset'],
  ['/results/{rid}/sections/{sid}', 'status'],
  ['/results/{rid}/sections/{sid}/executions', 1],
  ['/results?offset=x', 'same'],
  ['/results?limit=2.5', 'same'],
  ['/results?offset=-1', 'same'],
  ['/results?limit=+', 'same'],
  ['/results?offset=0&limit=1', 1],
  ['/results/LOG9999999', 'same'],
  ['/results/{errored}', 0],
  ['/results/{errored}/scripts', 0],
  ['/results/{rid}/health', 'status'],
  ['/results/{rid}/tasks', 2],
  ['/results/{rid}/scripts', 1],
  ['/results/{rid}/scripts/99/sections', 'same'],
  ['/results/{rid}/scripts/x/sections', 'same'],
  ['/results/{rid}/sections/999999', 'same'],
  ['/results/{rid}/sections/{sid}/lines?offset=0&limit=2', 1],
  ['/results/{rid}/sections/{sid}/lines?offset=x', 'same'],
  ['/results/{rid}/sections/{sid}/log?offset=0&limit=10', 1],
  ['/results/{rid}/sections/{sid}/log?limit=', 'same'],
  ['/results/{rid}/sections/{sid}/robot', 'same'],
  ['/results/{robot}/sections/{rsid}/lines', 'same'],
  ['/results/{robot}/sections/{rsid}/log', 1],
  ['/results/{robot}/sections/{rsid}/search?q=a', 'same'],
  ['/results/{robot}/sections/{rsid}/robot?offset=0&limit=2', 1],
  ['/results/{rid}/sections/{sid}/search?q=e&limit=1', 1],
  ['/results/{rid}/sections/{sid}/search?kind=errors', 1],
  ['/results/{rid}/sections/{sid}/search', 'same'],
  ['/results/{rid}/sections/{sid}/search?kind=bogus&q=a', 'same'],
  ['/results/{rid}/sections/{sid}/search?q=a&after=x', 'same'],
  ['/results/{rid}/sections/{sid}/executions/{eid}/log', 1],
  ['/results/{rid}/sections/{sid}/executions/nope/log', 'same'],
  ['/results/{rid}/file?path=../x', 'same'],
  ['/results/{rid}/file?path=no/such/file.txt', 'same'],
  ['/results/{rid}/raw', 'same'],
  ['/results/{rid}/raw?path=/etc/passwd', 'same'],
  ['/results/{rid}/raw?path=no/such/file.txt', 'same'],
  ['/results/{rid}/sections/{sid}/lines?limit=0', 'same'],
  ['/results/{rid}/sections/{sid}/search?q=a&limit=0', 'same'],
  ['/results/{rid}/scripts/-1/sections', 'same'],
  ['/results/{rid}/file', 'same'],
  ['/results/{rid}/file?path=a/../../b', 'same'],
  ['/nowhere', 'same'],
  ['/results', 'same', 'POST'],
];

test('the mock answers as the viewer does', { timeout: 120_000 }, async (t) => {
  const real = await startRealViewer(t);
  const mock = await startMockServer({ data: makeData({ hugeSections: 0 }) });
  t.after(() => mock.close());
  const realIds = await idsOf(real);
  const mockIds = await idsOf(mock.url);

  const differences = [];
  for (const [target, how, method] of ROUTES) {
    const a = await get(real, fill(target, realIds), method);
    const b = await get(mock.url, fill(target, mockIds), method);
    const seen = (x, ids) => {
      if (how === 'same') return { status: x.status, body: unfill(x.text, ids, target) };
      if (how === 'status') return { status: x.status, type: x.type };
      if (how === 'subset') {
        return { status: x.status, type: x.type, keys: [...new Set(x.json.flatMap((record) => Object.keys(record)))] };
      }
      return { status: x.status, type: x.type, form: x.json === undefined ? x.text : form(x.json, how) };
    };
    const want = seen(a, realIds);
    const got = seen(b, mockIds);
    if (how === 'subset') want.keys = got.keys.filter((k) => want.keys.includes(k));
    try {
      assert.deepEqual(got, want);
    } catch {
      differences.push(`${target}\n  viewer: ${JSON.stringify(want)}\n  mock:   ${JSON.stringify(got)}`);
    }
  }
  assert.deepEqual(differences, [], differences.join('\n'));
});
