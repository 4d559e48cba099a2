// Unit tests of the pages' pure parts: the streaming list splitter, the flat trees, the routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ListSplitter, ApiError } from '../src/api.js';
import { finishTree, visibleRows, includeMatches, preorder, PreorderAppender } from '../src/tree.js';
import { parseHash } from '../src/router.js';
import { resultClass, duration, successRate } from '../src/format.js';
import { splitLines, noteMarks, searchLines, isErrorLine } from '../src/components/log-view.js';

function splitAll(chunks) {
  const got = [];
  const s = new ListSplitter((items) => got.push(...items));
  for (const c of chunks) s.push(c);
  assert.equal(s.end(), got.length);
  return got;
}

test('list splitter gives what JSON.parse gives, however the text is cut', () => {
  const docs = [
    '[]',
    ' \n[ ] ',
    '[1,2,3]',
    '[{"a":"x,y]}","b":[1,[2,{"c":"}"}]]},{"q":"say \\"hi\\", [ok]"}]',
    '[{"path":"C:\\\\dir\\\\","n":null},{"u":"\\u005d\\u002c","e":"\\\\\\""}]',
    '[{"name":"ünïcødé ✓","list":[]}, {"deep":{"x":{"y":{"z":[[[]]]}}}} ,"tail"]',
    '\ufeff[true,false,null,-1.5e3]',
  ];
  for (const doc of docs) {
    const want = JSON.parse(doc.replace(/^\ufeff/, ''));
    assert.deepEqual(splitAll([doc]), want, doc);
    for (let cut = 0; cut <= doc.length; cut++) {
      assert.deepEqual(splitAll([doc.slice(0, cut), doc.slice(cut)]), want, `${doc} cut at ${cut}`);
    }
    assert.deepEqual(splitAll([...doc]), want, `${doc} one character at a time`);
  }
});

test('list splitter hands over complete elements as they arrive', () => {
  const batches = [];
  const s = new ListSplitter((items) => batches.push(items));
  s.push('[{"id":1},{"id":2},{"i');
  assert.deepEqual(batches, [[{ id: 1 }, { id: 2 }]]);
  s.push('d":3}]');
  assert.deepEqual(batches, [[{ id: 1 }, { id: 2 }], [{ id: 3 }]]);
  assert.equal(s.end(), 3);
});

test('list splitter refuses what is not a complete list', () => {
  const cases = [
    ['{"detail":"x"}', 'push'],
    ['[{"a":1},{"a":', 'end'],
    ['[1,2', 'end'],
    ['[1,2] trailing', 'push'],
    ['[1,,2]', 'push'],
  ];
  for (const [doc, where] of cases) {
    const s = new ListSplitter(() => {});
    if (where === 'push') assert.throws(() => { s.push(doc); s.end(); }, ApiError, doc);
    else {
      s.push(doc);
      assert.throws(() => s.end(), /ended early/, doc);
    }
  }
});

const rec = (id, parent, extra = {}) => ({ id: String(id), parent_id: parent == null ? null : String(parent), ...extra });

test('preorder puts every record once, parents first, whatever the input order', () => {
  // 1 > (2 > 4), 3 ; 5 names a missing parent ; 6 and 7 name each other.
  const items = [rec(4, 2), rec(3, 1), rec(1, null), rec(2, 1), rec(5, 99), rec(6, 7), rec(7, 6)];
  const out = [];
  preorder(items, (r) => r.id, (r) => r.parent_id, (r, depth) => out.push([r.id, depth]), 1);
  assert.deepEqual(out.map((x) => x[0]).sort(), ['1', '2', '3', '4', '5', '6', '7']);
  assert.deepEqual(out.slice(0, 4), [['1', 1], ['3', 2], ['2', 2], ['4', 3]]); // siblings keep their order
  assert.deepEqual(out[4], ['5', 1]);
  const pos = Object.fromEntries(out.map(([id], i) => [id, i]));
  assert.ok(pos['6'] < pos['7'] || pos['7'] < pos['6']);
});

test('preorder appender agrees with preorder on ordered input and stops on disorder', () => {
  const ordered = [rec(1, null), rec(2, 1), rec(3, 2), rec(4, 1), rec(5, null), rec(6, 5)];
  const a = new PreorderAppender((r, depth) => [r.id, depth], 0);
  assert.equal(a.add(ordered.slice(0, 2)), true);
  assert.equal(a.add(ordered.slice(2)), true);
  const b = [];
  preorder(ordered, (r) => r.id, (r) => r.parent_id, (r, depth) => b.push([r.id, depth]), 0);
  assert.deepEqual(a.nodes, b);
  for (const bad of [[rec(1, null), rec(2, 3)], [rec(1, null), rec(2, 1), rec(3, null), rec(4, 2)], [rec(1, null), rec(1, null)]]) {
    const x = new PreorderAppender((r) => r.id);
    assert.equal(x.add(bad), false, JSON.stringify(bad));
    assert.equal(x.ordered, false);
  }
});

test('visible rows follow collapse and filter, keeping matches\' ancestors', () => {
  const nodes = finishTree([
    { key: 'a', depth: 0, name: 'root' },
    { key: 'b', depth: 1, name: 'one' },
    { key: 'c', depth: 2, name: 'hit' },
    { key: 'd', depth: 1, name: 'two' },
    { key: 'e', depth: 0, name: 'other' },
  ]);
  assert.deepEqual(nodes.map((n) => [n.parent, n.end, n.hasChildren]),
    [[-1, 4, true], [0, 3, true], [1, 3, false], [0, 4, false], [-1, 5, false]]);
  const keys = (rows) => rows.map((i) => nodes[i].key).join('');
  assert.equal(keys(visibleRows(nodes, () => false, null)), 'abcde');
  assert.equal(keys(visibleRows(nodes, (n) => n.key === 'b', null)), 'abde');
  const { included, hits } = includeMatches(nodes, (n) => n.name === 'hit');
  assert.equal(hits, 1);
  assert.deepEqual([...included], [1, 1, 2, 0, 0]);
  assert.equal(keys(visibleRows(nodes, () => false, included)), 'abc');
  assert.equal(keys(visibleRows(nodes, (n) => n.key === 'a', included)), 'a');
});

test('hash routes', () => {
  const cases = [
    ['', { name: 'home' }],
    ['#/', { name: 'home' }],
    ['#/results', { name: 'list' }],
    ['#/results?page=2', { name: 'list', page: '2' }],
    ['#/results/LOG0000001', { name: 'result', rid: 'LOG0000001' }],
    ['#/results/LOG0000001/sections/5', { name: 'section', rid: 'LOG0000001', sid: '5', eid: null }],
    ['#/results/LOG0000001/sections/5/executions/ab-cd', { name: 'section', rid: 'LOG0000001', sid: '5', eid: 'ab-cd' }],
    ['#/results/LOG0000001/files?path=logs%2Fa%20b.log', { name: 'files', rid: 'LOG0000001', path: 'logs/a b.log' }],
    ['#/results/a%2Fb/sections/x%3Fy', { name: 'section', rid: 'a/b', sid: 'x?y', eid: null }],
    ['#/results/LOG1/sections', { name: 'notfound' }],
    ['#/results/LOG1/sections/5/executions', { name: 'notfound' }],
    ['#/live', { name: 'live' }],
    ['#/live/x', { name: 'notfound' }],
    ['#/elsewhere', { name: 'notfound' }],
    ['#/results/%E0%A4%A', { name: 'notfound' }],
  ];
  for (const [hash, want] of cases) {
    const r = parseHash(hash);
    const got = { name: r.name };
    for (const k of ['rid', 'sid', 'eid']) if (k in want) got[k] = r[k];
    if ('page' in want) got.page = r.query.get('page');
    if ('path' in want) got.path = r.query.get('path');
    assert.deepEqual(got, want, hash);
  }
});

test('result words, durations, success rate', () => {
  const words = [['passed', 'pass'], ['PASS', 'pass'], ['passx', 'passx'], ['failed', 'fail'], ['failure', 'fail'],
    ['error', 'fail'], ['errored', 'fail'], ['aborted', 'fail'], ['skipped', 'skip'], ['never_run', 'skip'],
    ['blocked', 'block'], ['running', 'running'], ['', 'none'], [null, 'none'], ['weird', 'other']];
  for (const [w, cls] of words) assert.equal(resultClass(w), cls, String(w));
  assert.equal(duration(3725.4), '1h 02m 05s');
  assert.equal(duration(125), '2m 05s');
  assert.equal(duration(1.5), '1.50s');
  assert.equal(duration('0:01:02'), '1m 02s');
  assert.equal(duration('12'), '12.0s');
  assert.equal(successRate({ success_rate: 50, pass: 1, applicable_tasks: 4 }), 50);
  assert.equal(successRate({ pass: 1, applicable_tasks: 4 }), 25);
  assert.equal(successRate({ pass: 0, applicable_tasks: 0 }), null);
});

test('log text splits into lines without losing empty ones', () => {
  assert.deepEqual(splitLines('a\n\nb\n'), ['a', '', 'b']);
  assert.deepEqual(splitLines('a\nb'), ['a', 'b']);
  assert.deepEqual(splitLines('\n'), ['']);
  assert.deepEqual(splitLines(''), []);
  assert.deepEqual(splitLines(null), []);
});

test('marks of a log answer are noted once each', () => {
  const marks = { invalidUtf8: false, linesCut: false };
  assert.equal(noteMarks(marks, { count: 3, file_content: 'a\n' }), false);
  assert.equal(noteMarks(marks, { count: 3, file_content: 'a\uFFFD\n', invalid_utf8: true }), true);
  assert.equal(noteMarks(marks, { invalid_utf8: true }), false);
  assert.equal(noteMarks(marks, { lines_cut: 0 }), false);
  assert.equal(noteMarks(marks, { lines_cut: 2 }), true);
  assert.deepEqual(marks, { invalidUtf8: true, linesCut: true });
});

test('error lines: severities 0-3 and failed or errored result lines', () => {
  const cases = [
    ['1: h: 2024-05-12T01:00:03: %AETEST-3-ERROR: %[pid=1]: bad', true],
    ['1: h: 2024-05-12T01:00:03: %AETEST-0-EMERG: x', true],
    ['1: h: 2024-05-12T01:00:03: %AETEST-4-WARNING: x', false],
    ['1: h: 2024-05-12T01:00:03: %AETEST-6-INFO: x', false],
    ['The result of testcase t1 is => FAILED', true],
    ['The result of testcase t1 is => ERRORED', true],
    ['The result of testcase t1 is => PASSED', false],
    ['', false],
  ];
  for (const [line, want] of cases) assert.equal(isErrorLine(line), want, line);
});

test('a log at hand searches like the server: numbers from 1, pages, after a line', () => {
  const lines = ['alpha', 'beta alpha', 'gamma', 'x: %A-3-E: bad', 'alpha => FAILED'];
  assert.deepEqual(searchLines(lines, { q: 'alpha' }), { count: 3, offset: 0, line_count: 5, lines: [1, 2, 5] });
  assert.deepEqual(searchLines(lines, { q: 'alpha', offset: 1, limit: 1 }).lines, [2]);
  assert.deepEqual(searchLines(lines, { q: 'alpha', after: 2, limit: 1 }), { count: 3, offset: 2, line_count: 5, lines: [5] });
  assert.deepEqual(searchLines(lines, { q: 'alpha', after: 5 }), { count: 3, offset: 3, line_count: 5, lines: [] });
  assert.deepEqual(searchLines(lines, { kind: 'errors' }).lines, [4, 5]);
});
