'use strict';
// A stand-in for `tesmar logs view` in static mode: serves web/dist and answers the viewer's
// JSON routes from generated results (a rich one, a Robot one, a 100,000-section one, an
// errored archive and twenty small ones). Run it alone with: node mock-server.js [--port N]
// mock-parity.test.js holds its answers (statuses, error texts, layouts) to the viewer's.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const DEFAULT_DIST = path.resolve(__dirname, '..', '..', 'web', 'dist');
const HOST = 'runner-01';

// ---------------------------------------------------------------- data

function rid(n) {
  return 'LOG' + String(n).padStart(7, '0');
}

function uuid3(name) {
  const b = crypto.createHash('md5').update(name).digest();
  b[6] = (b[6] & 0x0f) | 0x30;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = b.toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

// Small deterministic generator, so every run serves the same data.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function stamp(base, seconds) {
  return new Date(Date.parse(base) + seconds * 1000).toISOString().slice(0, 19);
}

function taskLine(seq, time, sev, msgname, text) {
  return `${seq}: ${HOST}: ${time}: %AETEST-${sev}-${msgname}: %[pid=4242][pname=Task-1]: ${text}`;
}

// A log source: count lines and a way to read line i. Big ones are computed, never stored.
function arraySource(lines) {
  return { count: lines.length, line: (i) => lines[i] };
}

function executionBlock(device, title, kind, time, outLines) {
  const banner = `+++ ${device}: ${kind} '${title}' +++`;
  return [banner, ...outLines];
}

function buildSectionLog(seq0, t0, name, result, { withExec = 0, extra = 0, badBytes = false } = {}) {
  const lines = [];
  const execs = [];
  let seq = seq0;
  const time = (k) => stamp(t0, k);
  lines.push(taskLine(seq++, time(0), 6, 'INFO', `Starting section ${name}`));
  for (let e = 0; e < withExec; e++) {
    const device = e % 2 ? 'R2' : 'R1';
    const title = ['show version', 'show ip interface brief', 'configure terminal', 'ping 10.0.0.2'][e % 4];
    const kind = title.startsWith('configure') ? 'configure' : title.startsWith('ping') ? 'ping' : 'execute';
    const start = lines.length;
    lines.push(taskLine(seq++, time(1 + e), 6, 'INFO', `Executing '${title}' on ${device}`));
    const out = [];
    for (let k = 0; k < 6 + e; k++) out.push(`${device}#   output line ${k + 1} of '${title}'   status=up  mtu=1500`);
    const block = executionBlock(device, title, kind, time(1 + e), out);
    lines.push(...block);
    const firstLine = start + 1; // from 1: the "Executing" line
    const lastLine = lines.length;
    const id = uuid3(`/tmp/tesmar.logviewer.x/TaskLog.${name}${start}`);
    // A titled execution carries no `logs`, as the viewer's list gives it.
    execs.push({
      execute_id: id, title, execute_type: kind, device, start_time: time(1 + e),
      first_line: firstLine, last_line: lastLine,
      text: [lines[start], ...block].join('\n') + '\n',
    });
  }
  for (let k = 0; k < extra; k++) {
    const sev = k % 97 === 13 ? 3 : k % 41 === 7 ? 4 : 6;
    lines.push(taskLine(seq++, time(10 + Math.floor(k / 20)), sev, sev === 3 ? 'ERROR' : sev === 4 ? 'WARNING' : 'INFO',
      `${name}: step ${k + 1}: ${sev === 3 ? 'unexpected reply from device' : 'checking counters'} ${'·'.repeat(k % 7)}`));
  }
  if (badBytes) {
    // Bytes that are not UTF-8, decoded the way the server decodes them (replacement characters).
    lines.push(Buffer.from([0x62, 0x61, 0x64, 0x3a, 0x20, 0xff, 0xfe, 0x20, 0xc3, 0x28, 0x20, 0x65, 0x6e, 0x64]).toString('utf8'));
  }
  if (result) lines.push(`The result of section ${name} is => ${result.toUpperCase()}`);
  lines.push(taskLine(seq++, time(99), result === 'failed' ? 3 : 6, result === 'failed' ? 'ERROR' : 'INFO',
    `Section ${name} ${result || 'done'}`));
  return { source: arraySource(lines), execs };
}

function summaryOf(records) {
  const s = { total_tasks: 0, applicable_tasks: 0, pass: 0, passx: 0, fail: 0, skip: 0, unknown: 0, block: 0, abort: 0, error: 0, never_run: 0 };
  for (const r of records) {
    if (r.section_type !== 'testcase') continue;
    s.total_tasks++;
    const key = { passed: 'pass', failed: 'fail', skipped: 'skip', blocked: 'block', errored: 'error', aborted: 'abort' }[r.result] || 'unknown';
    s[key]++;
    if (key !== 'skip') s.applicable_tasks++;
  }
  return s;
}

function addSummaries(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b)) out[k] = (out[k] || 0) + v;
  return out;
}

class ResultBuilder {
  constructor(id, meta) {
    this.id = id;
    this.meta = { suite_name: '', result_id: id, result_format: 'yaml', submitter: 'jdoe', testbed: 'tb-lab-07', ...meta };
    this.scripts = [];
    this.sections = new Map(); // id text -> { record, source, execs, robot }
    this.seq = 0;
    this.files = [];
    this.fileText = new Map();
    this.health = null;
  }

  section(script, fields, log) {
    this.seq++;
    const id = String(this.seq);
    const record = {
      id, sequence_number: this.seq, section_id: fields.section_id || fields.section_name,
      section_name: fields.section_name, section_type: fields.section_type,
      parent_id: fields.parent ? fields.parent.id : null,
      parents: fields.parent ? [...fields.parent.parents, fields.parent.sequence_number] : [],
      result: fields.result ?? '', start_time: fields.start_time, stop_time: fields.stop_time, run_time: fields.run_time,
      log_file: fields.log_file ?? '', log_start: fields.log_start ?? 0, log_size: fields.log_size ?? -1,
      description: fields.description ?? '', source_file: fields.source_file ?? '', source_line: fields.source_line ?? 0,
    };
    if (fields.result_reason) record.result_reason = fields.result_reason;
    if (fields.parent == null) delete record.parent_id;
    script.records.push(record);
    this.sections.set(id, { record, ...log });
    return record;
  }

  script(name, index, path = `/ws/tests/${name}.py`) {
    const s = { index, meta: { task_id: `Task-${index + 1}`, name, path }, records: [] };
    this.scripts.push(s);
    return s;
  }

  finish() {
    let total = {};
    for (const s of this.scripts) {
      s.summary = summaryOf(s.records);
      total = addSummaries(total, s.summary);
    }
    total.success_rate = total.applicable_tasks ? Math.round((1000 * total.pass) / total.applicable_tasks) / 10 : 0;
    this.summary = total;
    this.overview = { ...this.meta, summary: total };
    return this;
  }
}

// DirEntry list, depth-first, ids "depth-index" as the archive lists them.
function listing(tree, depth = 0, parentId = 0, prefix = '') {
  const out = [];
  tree.forEach(([name, content], i) => {
    const isDir = Array.isArray(content);
    const id = `${depth}-${i}`;
    const itemPath = prefix + name;
    out.push({
      file_name: name, file_size: isDir ? 4096 : content.generated ? content.generated : Buffer.byteLength(typeof content === 'string' ? content : content.binary),
      is_dir: isDir, id, parent_id: parentId, item_path: itemPath,
    });
    if (isDir) out.push(...listing(content, depth + 1, id, itemPath + '/'));
  });
  return out;
}

function fileMap(tree, prefix = '', map = new Map()) {
  for (const [name, content] of tree) {
    if (Array.isArray(content)) fileMap(content, prefix + name + '/', map);
    else map.set(prefix + name, content);
  }
  return map;
}

function setFiles(b, tree) {
  b.files = listing(tree);
  b.fileText = fileMap(tree);
}

// The bytes of a generated big file, `length` of them from `offset`.
const BIG_FILE_BYTES = 24 * 1024 * 1024 + 5;
const BIG_LINE = '{"case": "test_counters", "result": "passed", "run_time": 1.25},\n';
function bigBytes(offset, length) {
  let s = '';
  const first = offset % BIG_LINE.length;
  while (s.length < first + length) s += BIG_LINE;
  return Buffer.from(s.slice(first, first + length));
}

// A 2x2 PNG, for the image preview.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

function rich(n) {
  const b = new ResultBuilder(rid(n), {
    suite_name: 'nightly-regression', run_time: 3725.4, start_time: '2024-05-12T01:00:03', stop_time: '2024-05-12T02:02:08',
    kav_tree: '', exec_host: HOST, archive_location: '/srv/archives/2024/05/12/nightly-regression.zip',
    job: 'nightly-regression', related_id: 'N/A', component: 'routing', branch: 'main', created_by: 'ci', meta_info: { lab: 'B2' },
  });
  b.health = { status: 'ok', cpu_load: [0.4, 0.7, 0.5], free_memory_mb: 10240 };
  const plan = [
    ['interface_checks', [['test_link_up', 'passed', 0], ['test_mtu', 'failed', 4], ['test_counters', 'passed', 0], ['test_flaps', 'skipped', 0]]],
    ['routing_suite', [['test_ospf_adjacency', 'passed', 2], ['test_bgp_sessions', 'failed', 5], ['test_route_scale', 'errored', 1]]],
    ['odd_logs', [['test_binary_output', 'passed', 0], ['test_no_log', 'blocked', 0]]],
    ['', [['test_unnamed_script', 'aborted', 0]]],
  ];
  const REASONS = {
    test_mtu: 'MTU on R1 Gi0/0/0 is 1400, expected 1500',
    test_bgp_sessions: 'BGP session to 10.0.0.2 stayed in Active for 120 s',
    test_route_scale: 'Device R2 stopped answering: connection closed by peer',
    test_unnamed_script: 'The job was stopped by its submitter',
  };
  const LONG_PATH = '/workspace/regression/projects/routing_platform_validation/suites/interface_checks_and_counters/'
    + 'long_named_module_directory/test_interface_checks_with_a_very_long_file_name_for_wrapping.py';
  let seqLine = 1000;
  plan.forEach(([name, cases], si) => {
    const s = b.script(name, si, si === 0 ? LONG_PATH : `/ws/tests/${name || 'unnamed'}.py`);
    const logFile = `TaskLog.${name || 'unnamed'}`;
    const base = '2024-05-12T01:00:03';
    const root = b.section(s, {
      section_name: name, section_type: 'script', start_time: stamp(base, si * 600), stop_time: stamp(base, si * 600 + 590),
      run_time: 590, log_file: logFile, source_file: `/ws/tests/${name}.py`, source_line: 1, description: `Script ${name}`,
    }, buildSectionLog(seqLine, stamp(base, si * 600), name, '', { extra: 30 }));
    seqLine += 100;
    cases.forEach(([tc, result, execs], ci) => {
      const t0 = stamp(base, si * 600 + ci * 120);
      const big = tc === 'test_mtu' || tc === 'test_bgp_sessions';
      const noLog = tc === 'test_no_log';
      const tcRec = b.section(s, {
        section_name: tc, section_type: 'testcase', parent: root, result, start_time: t0, stop_time: stamp(t0, 110),
        run_time: 110 + ci, log_file: noLog ? '' : logFile, log_start: 4096 * ci, log_size: 4096,
        source_file: si === 0 ? LONG_PATH : `/ws/tests/${name}.py`, source_line: 20 + ci * 30, result_reason: REASONS[tc],
        description: noLog ? 'Blocked before it could log anything.' : `Checks ${tc.replace('test_', '').replace(/_/g, ' ')}.`,
      }, noLog ? { source: null, execs: [] }
        : buildSectionLog(seqLine, t0, tc, result, { withExec: execs, extra: big ? 2400 : 40, badBytes: tc === 'test_binary_output' }));
      seqLine += 3000;
      if (noLog) return;
      for (const [k, part] of ['setup', 'test', 'cleanup'].entries()) {
        const pr = part === 'test' ? result : 'passed';
        b.section(s, {
          result_reason: part === 'test' ? REASONS[tc] : undefined,
          section_name: part, section_type: part === 'test' ? 'testsection' : part, parent: tcRec, result: pr,
          start_time: stamp(t0, k * 30), stop_time: stamp(t0, k * 30 + 29), run_time: 29.5, log_file: logFile,
          log_start: 4096 * ci + k * 1000, log_size: 1000, source_file: `/ws/tests/${name}.py`, source_line: 22 + ci * 30 + k * 5,
        }, buildSectionLog(seqLine, stamp(t0, k * 30), `${tc}.${part}`, pr, { withExec: part === 'test' ? Math.min(execs, 2) : 0, extra: 12 }));
        seqLine += 100;
      }
    });
  });
  const results = JSON.stringify({ job: 'nightly-regression', note: 'generated for the browser tests' }, null, 2);
  setFiles(b, [
    ['results.json', results],
    ['env.txt', 'PATH=/usr/bin\nTESTBED=tb-lab-07\n'],
    ['TaskLog.interface_checks', 'first line of the task log\nsecond line\n'],
    ['logs', [
      ['device', [['R1.log', 'R1# show version\nVersion 1.2.3\n'], ['R2.log', 'R2# show version\nVersion 1.2.4\n']]],
      ['runner.log', Array.from({ length: 3000 }, (_, i) => `runner line ${i + 1}`).join('\n') + '\n'],
      ['capture.pcap', { binary: '\u0000\u0001binary' }],
      ['topology.png', { binary: PNG }],
    ]],
    ['z_notes.md', '# Notes\n\nNothing to see.\n'],
    // Too large to show in the page: made as it is sent, never held whole.
    ['results-full.json', { generated: BIG_FILE_BYTES }],
  ]);
  return b.finish();
}

function small(n, r) {
  const suites = ['smoke', 'sanity', 'interfaces', 'routing', 'platform', 'security', 'upgrade'];
  const suite = `${suites[n % suites.length]}-${String(n).padStart(2, '0')}`;
  const b = new ResultBuilder(rid(n), {
    suite_name: suite, run_time: 300 + Math.floor(r() * 3000), start_time: stamp('2024-05-01T02:00:00', n * 86400 / 2),
    stop_time: stamp('2024-05-01T03:00:00', n * 86400 / 2), kav_tree: '', exec_host: HOST,
    archive_location: `/srv/archives/2024/05/${suite}.zip`, job: suite, related_id: 'N/A', component: 'N/A', branch: 'N/A', created_by: '',
    meta_info: {}, submitter: ['jdoe', 'asmith', 'ci'][n % 3],
  });
  const s = b.script(`${suite}_script`, 0);
  const root = b.section(s, { section_name: `${suite}_script`, section_type: 'script', log_file: '', run_time: 12 }, { source: null, execs: [] });
  const cases = 3 + Math.floor(r() * 8);
  for (let i = 0; i < cases; i++) {
    const x = r();
    const result = x < 0.75 ? 'passed' : x < 0.9 ? 'failed' : 'skipped';
    b.section(s, { section_name: `test_${i + 1}`, section_type: 'testcase', parent: root, result, run_time: 1 + i, log_file: 'TaskLog.small' },
      buildSectionLog(100 * i, '2024-05-01T02:00:00', `test_${i + 1}`, result, { extra: 5 }));
  }
  setFiles(b, [['results.json', '{}\n']]);
  return b.finish();
}

function robot(n) {
  const b = new ResultBuilder(rid(n), {
    suite_name: 'robot-acceptance', result_format: 'robot', run_time: 812.2, start_time: '2024-05-11T22:00:00',
    stop_time: '2024-05-11T22:13:32', kav_tree: '', exec_host: HOST, archive_location: '/srv/archives/2024/05/robot-acceptance.zip',
    job: 'robot-acceptance', related_id: 'N/A', component: 'N/A', branch: 'N/A', created_by: '', meta_info: {},
  });
  const s = b.script('Acceptance', 0);
  const suite = b.section(s, { section_name: 'Acceptance', section_type: 'testsuite', run_time: 812.2, log_file: '' },
    { source: null, execs: [], robot: [] });
  const tests = [['Login Works', 'passed', 12], ['Upload Large File', 'failed', 1300], ['Logout', 'passed', 3]];
  tests.forEach(([name, result, count], i) => {
    const msgs = [];
    for (let k = 0; k < count; k++) {
      const level = k === count - 1 && result === 'failed' ? 'FAIL' : k % 50 === 49 ? 'WARN' : 'INFO';
      msgs.push([stamp('2024-05-11T22:00:00', i * 200 + k), level,
        level === 'FAIL' ? 'Upload failed: expected 200 but got 503\nresponse body: Service Unavailable' : `${name}: message ${k + 1}`]);
    }
    const execs = i === 0 ? [{
      execute_id: uuid3(`${i}0`), title: 'show version', execute_type: 'execute', device: 'DUT', start_time: msgs[0][0],
      text: '+++ DUT: execute \'show version\' +++\nVersion 9.9\n',
    }] : [];
    const t = b.section(s, { section_name: name, section_id: `s1-t${i + 1}`, section_type: 'testcase', parent: suite, result, run_time: 10 + i, log_file: '' },
      { source: null, execs, robot: msgs });
    b.section(s, { section_name: 'Open Browser', section_type: 'testsection', parent: t, result: 'passed', run_time: 1.5, log_file: '' },
      { source: null, execs: [], robot: msgs.slice(0, 2) });
  });
  setFiles(b, [['output.xml', '<robot/>\n']]);
  return b.finish();
}

function huge(n, sectionCount = 100_000) {
  const b = new ResultBuilder(rid(n), {
    suite_name: 'scale-100k', run_time: 86400, start_time: '2024-05-12T00:00:00', stop_time: '2024-05-13T00:00:00', kav_tree: '',
    exec_host: HOST, archive_location: '/srv/archives/2024/05/scale-100k.zip', job: 'scale-100k', related_id: 'N/A',
    component: 'N/A', branch: 'N/A', created_by: '', meta_info: {},
  });
  const s = b.script('scale_script', 0);
  const logSource = (k) => ({
    count: 20,
    line: (i) => taskLine(k * 20 + i, stamp('2024-05-12T00:00:00', k), 6, 'INFO', `section ${k} line ${i + 1}`),
  });
  const root = b.section(s, { section_name: 'scale_script', section_type: 'script', run_time: 86400, log_file: 'TaskLog.scale' },
    { source: logSource(0), execs: [] });
  const perCase = 25; // a testcase and its 24 steps
  let tc = null;
  for (let k = 1; k < sectionCount; k++) {
    const x = (k * 2654435761) % 1000;
    const result = x < 930 ? 'passed' : x < 970 ? 'failed' : 'skipped';
    if ((k - 1) % perCase === 0) {
      tc = b.section(s, {
        section_name: `test_case_${String((k - 1) / perCase + 1).padStart(5, '0')}`, section_type: 'testcase', parent: root, result,
        start_time: stamp('2024-05-12T00:00:00', k), stop_time: stamp('2024-05-12T00:00:00', k + 20), run_time: 20,
        log_file: 'TaskLog.scale', log_start: k * 2000, log_size: 2000, source_file: '/ws/tests/scale.py', source_line: k % 900,
        description: 'Generated test case',
      }, { source: logSource(k), execs: [] });
    } else {
      b.section(s, {
        section_name: `step_${(k - 1) % perCase}_${['configure', 'verify', 'traffic', 'collect'][k % 4]}`, section_type: 'testsection',
        parent: tc, result, start_time: stamp('2024-05-12T00:00:00', k), stop_time: stamp('2024-05-12T00:00:00', k + 1), run_time: 0.8,
        log_file: 'TaskLog.scale', log_start: k * 2000, log_size: 2000, source_file: '/ws/tests/scale.py', source_line: k % 900,
        description: '',
      }, { source: logSource(k), execs: [] });
    }
  }
  setFiles(b, [['results.json', '{}\n']]);
  return b.finish();
}

function makeData({ hugeSections = 100_000 } = {}) {
  const r = rng(7);
  const results = new Map();
  for (let n = 1; n <= 20; n++) results.set(rid(n), small(n, r));
  results.set(rid(21), robot(21));
  results.set(rid(22), {
    id: rid(22), errored: true, location: '/srv/archives/2024/05/broken-upload.zip',
    errors: [{ file: 'broken-upload.zip', message: 'Not a zip archive' }],
  });
  if (hugeSections > 0) results.set(rid(23), huge(23, hugeSections));
  results.set(rid(24), rich(24));
  const order = [...results.keys()].sort().reverse(); // newest first
  const main = results.get(rid(24));
  const find = (name) => [...main.sections.values()].find((x) => x.record.section_name === name).record.id;
  return {
    results,
    order,
    fixtures: {
      main: rid(24), robot: rid(21), errored: rid(22), huge: hugeSections > 0 ? rid(23) : null,
      sectionWithoutLog: find('test_no_log'),
      sectionWithBadBytes: find('test_binary_output'),
      failing: find('test_mtu'),
      bigLog: find('test_bgp_sessions'),
    },
  };
}

// ---------------------------------------------------------------- HTTP

class HttpError extends Error {
  constructor(status, detail) {
    super(detail);
    this.status = status;
  }
}

function sendJSON(res, status, body) {
  const data = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(data);
}

// A decimal integer (a query value or a route segment), as the viewer reads one.
function parseInt10(name, v, minimum) {
  if (!/^\+?-?\d+$/.test(v)) throw new HttpError(400, `${name} must be an integer, not ${JSON.stringify(v)}`);
  const n = Number.parseInt(v, 10);
  if (n < minimum) throw new HttpError(400, `${name} must be at least ${minimum}, not ${n}`);
  return n;
}

function intParam(url, name, def, minimum = 0) {
  const v = url.searchParams.get(name);
  return v == null ? def : parseInt10(name, v, minimum);
}

// A file of the archive that a `path` query names, as the viewer confines it.
function archiveFile(r, url) {
  const fp = url.searchParams.get('path') || '';
  if (!fp) throw new HttpError(400, 'path is required: the file\'s path inside the archive');
  if (fp.startsWith('/')) throw new HttpError(400, `absolute path refused: ${fp}`);
  let depth = 0;
  for (const part of fp.split('/')) {
    if (part === '..' && --depth < 0) throw new HttpError(400, `path leaves its root: ${fp}`);
    if (part !== '..' && part !== '.' && part !== '') depth++;
  }
  if (r.files.some((f) => f.is_dir && f.item_path === fp)) throw new HttpError(400, `${fp} is a directory, not a file`);
  const content = r.fileText.get(fp);
  if (content === undefined) throw new HttpError(404, `File not found: ${fp}`);
  return { fp, content };
}

// Python slice [offset:offset+limit].
function pySlice(len, offset, limit) {
  const norm = (i) => (i < 0 ? Math.max(0, len + i) : Math.min(len, i));
  return [norm(offset), norm(offset + limit)];
}

const STATIC_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function serveStatic(res, distDir, name) {
  const file = path.resolve(distDir, name);
  if (!file.startsWith(path.resolve(distDir) + path.sep)) throw new HttpError(404, 'Not found');
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    throw new HttpError(404, `Not found: /static/${name}`);
  }
  res.writeHead(200, { 'Content-Type': STATIC_TYPES[path.extname(file)] || 'application/octet-stream' });
  res.end(data);
}

function handler(data, distDir) {
  const sectionsJSON = new Map(); // cache of the big answers
  return (req, res) => {
    try {
      const url = new URL(req.url, 'http://x');
      const p = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
      if (req.method !== 'GET') throw new HttpError(405, 'Method Not Allowed');
      if (p.length === 0) return serveStatic(res, distDir, 'index.html');
      if (p[0] === 'static' && p.length === 2) return serveStatic(res, distDir, p[1]);
      if (p[0] === 'api' && p[1] === 'info' && p.length === 2) {
        return sendJSON(res, 200, { mode: 'static', result_id: data.fixtures.main, latest: false });
      }
      if (p[0] !== 'results') throw new HttpError(404, 'Not Found');
      if (p.length === 1) {
        const offset = intParam(url, 'offset', 0);
        const limit = intParam(url, 'limit', 10);
        const [a, b] = pySlice(data.order.length, offset, limit);
        const page = data.order.slice(a, b).map((id) => {
          const r = data.results.get(id);
          if (r.errored) return { result_id: id, archive_location: r.location, status: 'errored', errors: r.errors };
          return { ...r.overview, result_id: id, status: 'completed' };
        });
        return sendJSON(res, 200, { count: data.order.length, results: page });
      }
      const r = data.results.get(p[1]);
      if (!r) throw new HttpError(404, `Result ${p[1]} not found`);
      if (r.errored) return sendJSON(res, 500, { detail: `Result ${r.location} could not be parsed`, errors: r.errors });
      const rest = p.slice(2);
      if (rest.length === 0) return sendJSON(res, 200, r.overview);
      if (rest[0] === 'health' && rest.length === 1) return sendJSON(res, 200, r.health);
      if (rest[0] === 'tasks' && rest.length === 1) {
        return sendJSON(res, 200, r.scripts.map((s, i) => ({ task_id: s.meta.task_id, sequence_number: i })));
      }
      if (rest[0] === 'scripts' && rest.length === 1) {
        return sendJSON(res, 200, r.scripts.map((s) => ({ index: s.index, meta: s.meta, summary: s.summary, section_count: s.records.length })));
      }
      if (rest[0] === 'scripts' && rest[2] === 'sections' && rest.length === 3) {
        const index = parseInt10('index', rest[1], 0);
        const s = r.scripts[index];
        if (!s) throw new HttpError(404, `Script ${index} not found in result ${r.id}`);
        const key = `${r.id}/${s.index}`;
        if (!sectionsJSON.has(key)) sectionsJSON.set(key, Buffer.from(JSON.stringify(s.records)));
        return sendJSON(res, 200, sectionsJSON.get(key));
      }
      if (rest[0] === 'files' && rest.length === 1) return sendJSON(res, 200, r.files);
      if (rest[0] === 'file' && rest.length === 1) {
        const { fp, content } = archiveFile(r, url);
        const name = fp.split('/').pop();
        if (typeof content !== 'string') return sendJSON(res, 200, { file_name: name, file_content: 'Could not read file.' });
        return sendJSON(res, 200, { file_name: name, file_content: content, content_type: 'text/plain' });
      }
      if (rest[0] === 'raw' && rest.length === 1) {
        const { fp, content } = archiveFile(r, url);
        const image = /\.png$/i.test(fp);
        const size = content.generated || Buffer.byteLength(typeof content === 'string' ? content : content.binary);
        res.writeHead(200, {
          'Content-Type': image ? 'image/png' : 'application/octet-stream',
          'Content-Disposition': `${image ? 'inline' : 'attachment'}; filename="${fp.split('/').pop()}"`,
          'Content-Security-Policy': 'sandbox; default-src \'none\'',
          'Content-Length': String(size),
        });
        if (!content.generated) return res.end(typeof content === 'string' ? Buffer.from(content) : Buffer.from(content.binary));
        // Sent in pieces as the client takes them.
        let sent = 0;
        const more = () => {
          while (sent < size) {
            const piece = bigBytes(sent, Math.min(1 << 20, size - sent));
            sent += piece.length;
            if (!res.write(piece)) return res.once('drain', more);
          }
          return res.end();
        };
        return more();
      }
      if (rest[0] === 'sections' && rest.length >= 2) return section(r, rest.slice(1), url, res);
      throw new HttpError(404, 'Not Found');
    } catch (err) {
      if (err instanceof HttpError) return sendJSON(res, err.status, { detail: err.message });
      return sendJSON(res, 500, { detail: String(err && err.message ? err.message : err) });
    }
  };
}

function section(r, p, url, res) {
  const robot = r.meta.result_format === 'robot';
  const what = p[1];
  // Query values are read before the section is looked up, as the viewer does.
  let query = {};
  if ((what === 'lines' || what === 'log' || what === 'robot') && p.length === 2) {
    const def = what === 'log' ? 65536 : 500;
    query = { offset: intParam(url, 'offset', 0, 0), limit: intParam(url, 'limit', def, 1) };
  }
  if (what === 'search' && p.length === 2) {
    query = { offset: intParam(url, 'offset', 0, 0), limit: Math.min(intParam(url, 'limit', 100, 1), 10000) };
    query.after = url.searchParams.has('after') ? intParam(url, 'after', 0, 0) : null;
    query.kind = url.searchParams.get('kind');
    if (query.kind != null && query.kind !== 'text' && query.kind !== 'errors') {
      throw new HttpError(400, `Invalid kind: "${query.kind}" (text or errors)`);
    }
    query.q = url.searchParams.get('q') || '';
    if (query.kind !== 'errors' && !query.q) throw new HttpError(400, 'q is required: the text to search for');
  }
  const s = r.sections.get(p[0]);
  if (!s) throw new HttpError(404, `Section ${p[0]} not found in result ${r.id}`);
  const noLog = () => new HttpError(404, `Section ${s.record.id} doesn't have a logfile.`);
  if (p.length === 1) return sendJSON(res, 200, s.record);
  if (what === 'lines' && p.length === 2) {
    if (!s.source) throw noLog();
    const [a, b] = pySlice(s.source.count, query.offset, query.limit);
    let text = '';
    for (let i = a; i < b; i++) text += s.source.line(i) + '\n';
    return sendJSON(res, 200, { count: s.source.count, file_content: text });
  }
  if (what === 'search' && p.length === 2) {
    if (!s.source) throw noLog();
    const found = [];
    for (let i = 0; i < s.source.count; i++) {
      const line = s.source.line(i);
      if (query.kind === 'errors' ? /: %[^\s:]*-[0-3]-[^\s:]*: |=> (FAILED|ERRORED)/.test(line) : line.includes(query.q)) found.push(i + 1);
    }
    let { offset } = query;
    if (query.after != null) {
      offset = found.findIndex((n) => n > query.after);
      if (offset < 0) offset = found.length;
    }
    return sendJSON(res, 200, { count: found.length, offset, line_count: s.source.count, lines: found.slice(offset, offset + query.limit) });
  }
  // A Robot section's log is its messages.
  if ((what === 'robot' || (what === 'log' && robot)) && p.length === 2) {
    if (!robot) throw new HttpError(404, `Result ${r.id} is not a Robot result: it has no Robot messages`);
    const msgs = s.robot || [];
    const [a, b] = pySlice(msgs.length, query.offset, query.limit);
    return sendJSON(res, 200, { count: msgs.length, file_content: msgs.slice(a, b) });
  }
  if (what === 'log' && p.length === 2) {
    if (!s.source) throw noLog();
    let all = '';
    for (let i = 0; i < s.source.count; i++) all += s.source.line(i) + '\n';
    const [a, b] = pySlice(all.length, query.offset, query.limit);
    return sendJSON(res, 200, { count: Buffer.byteLength(all), file_content: all.slice(a, b) });
  }
  if (what === 'executions') {
    // A section without a log ran no device command that could be shown.
    const execs = robot || s.source ? s.execs : [];
    if (p.length === 2) return sendJSON(res, 200, execs.map(({ text, ...x }) => x)); // eslint-disable-line no-unused-vars
    if (p.length === 4 && p[3] === 'log') {
      const x = execs.find((e) => e.execute_id === p[2]);
      if (!x) throw new HttpError(404, `Execution ${p[2]} not found in section ${p[0]}`);
      return sendJSON(res, 200, { count: x.text.split('\n').length - 1, file_content: x.text });
    }
  }
  throw new HttpError(404, 'Not Found');
}

// Starts a server on host:port (0: any free port). Pass `data` to share one generated set.
async function startMockServer({ port = 0, host = '127.0.0.1', distDir = DEFAULT_DIST, data } = {}) {
  const d = data || makeData();
  const server = http.createServer(handler(d, distDir));
  server.keepAliveTimeout = 1000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const addr = server.address();
  return {
    url: `http://${host}:${addr.port}`,
    port: addr.port,
    data: d,
    server,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    }),
  };
}

module.exports = { startMockServer, makeData };

if (require.main === module) {
  const i = process.argv.indexOf('--port');
  const port = i > 0 ? Number(process.argv[i + 1]) : 8080;
  startMockServer({ port }).then((m) => {
    console.log(`mock viewer server at ${m.url}/  (results ${m.data.order.length}, main ${m.data.fixtures.main})`);
  }, (err) => {
    console.error(err.message);
    process.exit(1);
  });
}
