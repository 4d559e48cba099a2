// A log with line numbers. Lines come in pages from the server as they scroll into view,
// so a log of hundreds of MB is never loaded whole.
import { h, clear } from '../dom.js';
import { isAbort } from '../api.js';
import { count } from '../format.js';
import { VirtualList } from './virtual-list.js';
import { errorBox, note } from './message.js';

const LINE_HEIGHT = 18;
const MAX_PARALLEL = 3;
// The framework's task-log line carries "%app-SEV-msgname: "; syslog severities 0-3 are errors.
const SEVERITY = /: %[^\s:]*-([0-7])-[^\s:]*: /;

function severityClass(line) {
  const m = SEVERITY.exec(line.length > 300 ? line.slice(0, 300) : line);
  if (!m) return '';
  const sev = Number(m[1]);
  return sev <= 3 ? ' sev-err' : sev === 4 ? ' sev-warn' : '';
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

export function splitLines(content) {
  if (typeof content !== 'string' || content === '') return [];
  const lines = content.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

export class LogView {
  // fetchPage(offset, limit, signal) -> {count, file_content} or {count, lines}
  constructor(container, { fetchPage, pageSize = 500, emptyText = 'The log is empty.', label = 'log' }) {
    this.container = container;
    this.fetchPage = fetchPage;
    this.pageSize = pageSize;
    this.emptyText = emptyText;
    this.label = label;
    this.pages = new Map(); // page -> string[] | Error
    this.marks = { invalidUtf8: false, linesCut: false };
    this.inflight = new Map(); // page -> promise
    this.queue = [];
    this.abort = new AbortController();
    this.total = 0;
    this.status = h('div', { class: 'log-status' });
    this.viewport = h('div', { class: 'log-lines', tabindex: '0', 'aria-label': label });
    clear(container).append(this.status, this.viewport);
    container.classList.add('log-view');
    this.list = new VirtualList(this.viewport, {
      rowHeight: LINE_HEIGHT,
      rowClass: 'log-line',
      renderRow: (i, el) => this.renderLine(i, el),
    });
    this.list.onRendered = (first, last) => this.want(first, last);
    this.start();
  }

  async start() {
    this.status.replaceChildren(h('span', { class: 'loading' }, `Loading ${this.label}…`));
    try {
      const first = await this.load(0);
      if (first instanceof Error) throw first;
      if (this.total === 0) {
        this.status.replaceChildren(note(this.emptyText, 'log-empty'));
        this.viewport.hidden = true;
        return;
      }
      this.showCount();
      this.gutterWidth = String(this.total).length;
      this.viewport.style.setProperty('--gutter', `${this.gutterWidth + 1}ch`);
      this.list.setCount(this.total);
    } catch (err) {
      if (isAbort(err)) return;
      this.status.replaceChildren(errorBox(err, { context: `Could not load the ${this.label}`, retry: () => this.retryAll() }));
    }
  }

  showCount() {
    this.status.replaceChildren(h('span', { class: 'log-count' }, `${count(this.total)} line${this.total === 1 ? '' : 's'}`),
      ...dataNotes(this.marks));
  }

  retryAll() {
    this.pages.clear();
    this.viewport.hidden = false;
    if (this.total === 0) this.start();
    else {
      this.showCount();
      this.list.invalidate();
    }
  }

  // Loads one page; resolves to the lines or the Error, never rejects unless aborted.
  load(page) {
    if (this.pages.has(page)) return Promise.resolve(this.pages.get(page));
    if (this.inflight.has(page)) return this.inflight.get(page);
    const p = (async () => {
      try {
        const ans = await this.fetchPage(page * this.pageSize, this.pageSize, this.abort.signal);
        if (typeof ans.count === 'number' && ans.count >= 0) this.total = ans.count;
        if (noteMarks(this.marks, ans)) this.showCount();
        const lines = Array.isArray(ans.lines) ? ans.lines : splitLines(ans.file_content);
        this.pages.set(page, lines);
        return lines;
      } catch (err) {
        if (isAbort(err)) throw err;
        this.pages.set(page, err);
        return err;
      } finally {
        this.inflight.delete(page);
      }
    })();
    this.inflight.set(page, p);
    return p;
  }

  want(first, last) {
    if (this.total === 0) return;
    const p0 = Math.floor(first / this.pageSize);
    const p1 = Math.floor(Math.max(first, last - 1) / this.pageSize);
    // Only the pages on screen now: a fast scroll does not queue everything it passed.
    this.queue = [];
    for (let p = p0; p <= p1; p++) if (!this.pages.has(p) && !this.inflight.has(p)) this.queue.push(p);
    this.pump();
  }

  pump() {
    while (this.queue.length && this.inflight.size < MAX_PARALLEL) {
      const page = this.queue.shift();
      this.load(page).then((res) => {
        const from = page * this.pageSize;
        this.list.refresh(from, from + this.pageSize);
        if (res instanceof Error) this.showPageError(page, res);
        this.pump();
      }, () => {});
    }
  }

  showPageError(page, err) {
    const from = page * this.pageSize + 1;
    const to = Math.min(this.total, (page + 1) * this.pageSize);
    this.status.replaceChildren(errorBox(err, {
      context: `Could not load lines ${count(from)}–${count(to)}`,
      retry: () => this.retryAll(),
    }));
  }

  renderLine(i, el) {
    const page = Math.floor(i / this.pageSize);
    const data = this.pages.get(page);
    const num = h('span', { class: 'ln' }, String(i + 1));
    if (Array.isArray(data)) {
      const line = data[i - page * this.pageSize];
      if (line === undefined) {
        el.className = 'log-line';
        el.replaceChildren(num);
        return;
      }
      el.className = 'log-line' + severityClass(line);
      el.replaceChildren(num, h('span', { class: 'lt' }, line));
    } else if (data instanceof Error) {
      el.className = 'log-line log-line-error';
      el.replaceChildren(num, h('span', { class: 'lt' }, '(could not be loaded)'));
    } else {
      el.className = 'log-line log-line-pending';
      el.replaceChildren(num, h('span', { class: 'lt' }, '…'));
    }
  }

  destroy() {
    this.abort.abort();
    this.list.destroy();
  }
}

// A log whose whole text is already known (an execution's log, a file's text).
// opts.marks: the server's answer the text came from, whose marks the view shows.
export function textLogView(container, textContent, opts = {}) {
  const lines = splitLines(textContent);
  const { marks = {}, ...rest } = opts;
  return new LogView(container, {
    ...rest,
    pageSize: 5000,
    fetchPage: async (offset, limit) => ({
      count: lines.length,
      lines: lines.slice(offset, offset + limit),
      invalid_utf8: marks.invalid_utf8,
      lines_cut: marks.lines_cut,
    }),
  });
}
