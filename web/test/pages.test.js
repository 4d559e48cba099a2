// Unit tests of how the pages show values: times, result and format words, file order, ANSI
// escapes and search hits in log lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { duration, timestamp, resultWord, resultClass, formatName, archiveName, naturalCompare, naturalPathCompare } from '../src/format.js';
import { ansiRuns, stripAnsi } from '../src/ansi.js';
import { lineRuns } from '../src/components/log-view.js';

test('every kind of time is shown one way', () => {
  const stamps = [
    ['2024-03-05T10:15:34.460206', '2024-03-05 10:15:34'],
    ['2024-03-05 10:15:34', '2024-03-05 10:15:34'],
    ['2024-03-05 10:15:34+00:00', '2024-03-05 10:15:34'],
    ['2024-03-05T10:15:34Z', '2024-03-05 10:15:34'],
    ['20240305 10:15:34.460', '2024-03-05 10:15:34'],
    ['2024-03-05T10:15:34+0200', '2024-03-05 10:15:34 +02:00'],
    ['not a time', 'not a time'],
  ];
  for (const [raw, want] of stamps) assert.equal(timestamp(raw), want, raw);
  const runs = [
    [9.28, '9.28s'], ['9.28', '9.28s'], [0.418, '0.42s'], ['0:00:00.418000', '0.42s'], ['00:00:00', '0.00s'],
    [276, '4m 36s'], ['0:04:36', '4m 36s'], ['00:04:36.2', '4m 36s'], [3725.4, '1h 02m 05s'], ['1:02:05', '1h 02m 05s'],
    ['1 day, 0:00:01', '24h 00m 01s'], [59.99, '1m 00s'], ['soon', 'soon'],
  ];
  for (const [raw, want] of runs) assert.equal(duration(raw), want, String(raw));
});

test('result words of every reader become one set, with one colour each', () => {
  const words = [
    ['passed', 'passed'], ['PASS', 'passed'], ['pass', 'passed'], ['passx', 'passx'],
    ['failed', 'failed'], ['failure', 'failed'], ['FAIL', 'failed'], ['fail', 'failed'],
    ['error', 'errored'], ['ERRORED', 'errored'], ['aborted', 'aborted'],
    ['skipped', 'skipped'], ['SKIP', 'skipped'], ['blocked', 'blocked'],
    ['never_run', 'not run'], ['NOT RUN', 'not run'], ['never ran', 'not run'],
    ['running', 'running'], ['', ''], [null, ''], ['Weird', 'Weird'],
  ];
  for (const [raw, want] of words) {
    assert.equal(resultWord(raw), want, String(raw));
    assert.equal(resultClass(resultWord(raw)), resultClass(raw), `${raw} keeps its colour`);
  }
});

test('format words a user knows; the archive file name', () => {
  const names = [['yaml', 'job results'], ['xunit', 'xUnit'], ['movrel', 'report XML'], ['robot', 'Robot output'],
    ['florrin', 'device-clean'], ['raw', 'raw'], ['other', 'other']];
  for (const [key, want] of names) assert.equal(formatName(key), want);
  assert.equal(archiveName('/home/u/.tesmar/archive/24/03/job-7.zip'), 'job-7.zip');
  assert.equal(archiveName(''), '');
  assert.equal(archiveName(null), '');
});

test('file names sort numbers by value', () => {
  const names = ['TaskLog.Task-10', 'TaskLog.Task-2', 'TaskLog.Task-1', 'TaskLog.Task-11', 'b.txt', 'A.txt', 'v002.log', 'v1.log', 'x.log', 'x1.log'];
  assert.deepEqual([...names].sort(naturalCompare),
    ['A.txt', 'b.txt', 'TaskLog.Task-1', 'TaskLog.Task-2', 'TaskLog.Task-10', 'TaskLog.Task-11', 'v1.log', 'v002.log', 'x.log', 'x1.log']);
  const paths = ['logs-2/a', 'logs/b', 'logs', 'logs-2', 'logs/a10', 'logs/a9'];
  assert.deepEqual([...paths].sort(naturalPathCompare), ['logs', 'logs/a9', 'logs/a10', 'logs/b', 'logs-2', 'logs-2/a']);
});

test('ANSI escapes: SGR colours and weights become classes, every other sequence goes', () => {
  const E = '\x1b';
  const cases = [
    ['plain', [{ text: 'plain', cls: '' }]],
    [`${E}[31mERROR${E}[0m done`, [{ text: 'ERROR', cls: 'ansi-fg1' }, { text: ' done', cls: '' }]],
    [`${E}[1;32mOK${E}[22m still green${E}[39m`, [{ text: 'OK', cls: 'ansi-fg2 ansi-bold' }, { text: ' still green', cls: 'ansi-fg2' }]],
    [`${E}[93;44mhi${E}[m`, [{ text: 'hi', cls: 'ansi-fg11 ansi-bg4' }]],
    [`${E}[38;5;9mx${E}[38;2;1;2;3my`, [{ text: 'x', cls: 'ansi-fg9' }, { text: 'y', cls: '' }]],
    [`a${E}[2Kb${E}]0;title\x07c${E}(Bd${E}`, [{ text: 'abcd', cls: '' }]],
    [`${E}[4;3mu${E}[24;23m`, [{ text: 'u', cls: 'ansi-italic ansi-underline' }]],
  ];
  for (const [line, want] of cases) {
    assert.deepEqual(ansiRuns(line), want, JSON.stringify(line));
    assert.equal(stripAnsi(line), want.map((r) => r.text).join(''));
    assert.ok(!stripAnsi(line).includes(E));
  }
});

test('search hits are marked inside a line, across its colours', () => {
  const E = '\x1b';
  assert.deepEqual(lineRuns('no hit here', 'zz'), [{ text: 'no hit here', cls: '' }]);
  assert.deepEqual(lineRuns('a reply, a reply', 'reply'), [
    { text: 'a ', cls: '', hit: false }, { text: 'reply', cls: '', hit: true },
    { text: ', a ', cls: '', hit: false }, { text: 'reply', cls: '', hit: true },
  ]);
  assert.deepEqual(lineRuns(`x ${E}[31mbad re${E}[0mply`, 'reply').filter((r) => r.text), [
    { text: 'x ', cls: '', hit: false }, { text: 'bad ', cls: 'ansi-fg1', hit: false },
    { text: 're', cls: 'ansi-fg1', hit: true }, { text: 'ply', cls: '', hit: true },
  ]);
});
