// What the log view reads in a line of text: its severity, whether it is an error, where a
// search matches, its colour runs; and the marks of the server's notes on a page.
import { h } from '../dom.js';
import { ansiRuns } from '../ansi.js';

// The framework's task-log line carries "%app-SEV-msgname: "; syslog severities 0-3 are errors.
const SEVERITY = /: %[^\s:]*-([0-7])-[^\s:]*: /;

// Result lines of a failed or errored section ("The result of testcase x is => FAILED").
const RESULT_ERROR = /=> (FAILED|ERRORED)/;

export function severityClass(line) {
  const m = SEVERITY.exec(line.length > 300 ? line.slice(0, 300) : line);
  if (m) {
    const sev = Number(m[1]);
    if (sev <= 3) return ' sev-err';
    if (sev === 4) return ' sev-warn';
  }
  return RESULT_ERROR.test(line) ? ' sev-err' : '';
}

export function isErrorLine(line) {
  return severityClass(line) === ' sev-err';
}

// The search of a log whose lines are all at hand, with the server's answer shape.
export function searchLines(lines, { q, kind, offset = 0, limit = 100, after }) {
  const found = [];
  for (let i = 0; i < lines.length; i++) {
    if (kind === 'errors' ? isErrorLine(lines[i]) : lines[i].includes(q)) found.push(i + 1);
  }
  const start = after != null ? found.findIndex((n) => n > after) : offset;
  const from = start < 0 ? found.length : start;
  return { count: found.length, offset: from, line_count: lines.length, lines: found.slice(from, from + limit) };
}

// What the server marked in an answer: text that was not valid UTF-8 (shown with U+FFFD) and
// lines cut because they were too long to show. Returns true when something new was marked.
export function noteMarks(marks, ans) {
  let changed = false;
  if (ans && ans.invalid_utf8 === true && !marks.invalidUtf8) {
    marks.invalidUtf8 = true;
    changed = true;
  }
  if (ans && typeof ans.lines_cut === 'number' && ans.lines_cut > 0 && !marks.linesCut) {
    marks.linesCut = true;
    changed = true;
  }
  return changed;
}

export function dataNotes(marks) {
  const out = [];
  if (marks.invalidUtf8) out.push(h('span', { class: 'log-mark' }, 'Some bytes are not valid UTF-8 and show as \uFFFD.'));
  if (marks.linesCut) out.push(h('span', { class: 'log-mark' }, 'Lines longer than 1 MiB are cut where marked; the file holds them whole.'));
  return out;
}

// A line as shown: its ANSI styles as runs [{text, cls, hit}], with every place that holds the
// searched text q marked as a hit.
export function lineRuns(line, q) {
  const runs = ansiRuns(line);
  if (!q) return runs;
  const plain = runs.map((r) => r.text).join('');
  const hits = [];
  for (let at = plain.indexOf(q); at >= 0; at = plain.indexOf(q, at + q.length)) hits.push([at, at + q.length]);
  if (hits.length === 0) return runs;
  const out = [];
  let pos = 0;
  let k = 0;
  for (const r of runs) {
    let from = 0;
    while (from < r.text.length) {
      while (k < hits.length && hits[k][1] <= pos + from) k++;
      const hit = k < hits.length && hits[k][0] <= pos + from;
      const edge = k >= hits.length ? r.text.length : (hit ? hits[k][1] : hits[k][0]) - pos;
      const to = Math.min(r.text.length, edge);
      out.push({ text: r.text.slice(from, to), cls: r.cls, hit });
      from = to;
    }
    pos += r.text.length;
  }
  return out;
}

export function splitLines(content) {
  if (typeof content !== 'string' || content === '') return [];
  const lines = content.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}
