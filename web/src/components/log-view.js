// A log with line numbers. Lines come in pages from the server as they scroll into view,
// so a log of hundreds of MB is never loaded whole. The view puts its parts together: the
// paging (log-paging.js), the search (log-search.js), the highlighted line and the copy of
// selected lines (log-selection.js), and what it reads in a line (log-lines.js).
import { h, clear } from '../dom.js';
import { isAbort } from '../api.js';
import { count } from '../format.js';
import { VirtualList } from './virtual-list.js';
import { errorBox, note } from './message.js';
import { hasEscapes } from '../ansi.js';
import { severityClass, searchLines, dataNotes, lineRuns, splitLines } from './log-lines.js';
import { LogPaging } from './log-paging.js';
import { LogSearch } from './log-search.js';
import { LineSelection } from './log-selection.js';

// The line helpers are part of this module's interface too.
export { severityClass, isErrorLine, searchLines, noteMarks, dataNotes, lineRuns, splitLines } from './log-lines.js';

const LINE_HEIGHT = 18;

export class LogView {
  // fetchPage(offset, limit, signal) -> {count, file_content} or {count, lines}
  // search(params, signal) -> {count, offset, lines}: the whole log's matching line numbers.
  // lineHref(n): the address of line n (from 1), when lines can be linked to.
  constructor(container, {
    fetchPage, pageSize = 500, emptyText = 'The log is empty.', label = 'log', search = null, lineHref = null,
    line = null, marks = null,
  }) {
    this.container = container;
    this.emptyText = emptyText;
    this.label = label;
    this.abort = new AbortController();
    this.paging = new LogPaging(fetchPage, pageSize, this.abort.signal, {
      onMarks: () => this.showCount(),
      onLoaded: (page, res) => {
        const from = page * pageSize;
        this.list.refresh(from, from + pageSize);
        if (res instanceof Error) this.showPageError(page, res);
      },
    });
    this.selection = new LineSelection(this, { label, lineHref, line });
    this.marks = marks; // {from, to} line numbers, both included
    this.search = new LogSearch(this, search, label);
    this.status = h('div', { class: 'log-status' });
    this.viewport = h('div', { class: 'log-lines', tabindex: '0', 'aria-label': label });
    this.buildToolbar();
    clear(container).append(this.toolbar, this.status, this.selection.missing, this.viewport);
    container.classList.add('log-view');
    this.list = new VirtualList(this.viewport, {
      rowHeight: LINE_HEIGHT,
      rowClass: 'log-line',
      renderRow: (i, el) => this.renderLine(i, el),
    });
    this.list.onRendered = (first, last) => this.paging.want(first, last);
    this.selection.listen();
    this.start();
  }

  buildToolbar() {
    const s = this.search;
    this.wrapBtn = h('button', { type: 'button', class: 'btn btn-small', 'aria-pressed': 'false', onclick: () => this.toggleWrap() }, 'Wrap lines');
    this.toolbar = h('div', { class: 'log-toolbar' },
      s.box, s.prevBtn, s.nextBtn, s.matchInfo,
      h('span', { class: 'log-toolbar-sep' }), s.firstErrBtn, s.nextErrBtn, s.errInfo,
      h('span', { class: 'toolbar-end' }, this.selection.lineLinkBtn, this.wrapBtn));
  }

  toggleWrap() {
    const on = this.wrapBtn.getAttribute('aria-pressed') !== 'true';
    this.wrapBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    this.wrapBtn.classList.toggle('btn-on', on);
    this.list.setWrap(on);
  }

  focusSearch() {
    this.search.focus();
  }

  // First error of the log, or the next one after the highlighted line.
  errorJump(first) {
    return this.search.errorJump(first);
  }

  // Shows line n (from 1) highlighted; scrolls it into the middle of the view, and the view
  // into the window.
  goToLine(n, opts) {
    this.selection.goToLine(n, opts);
  }

  setMarks(marks) {
    this.marks = marks;
    if (marks && this.paging.total > 0) this.goToLine(marks.from);
    else this.list.invalidate();
  }

  async start() {
    this.status.replaceChildren(h('span', { class: 'loading' }, `Loading ${this.label}…`));
    try {
      const first = await this.paging.load(0);
      if (first instanceof Error) throw first;
      const total = this.paging.total;
      if (total === 0) {
        this.status.replaceChildren(note(this.emptyText, 'log-empty'));
        this.viewport.hidden = true;
        return;
      }
      this.showCount();
      this.gutterWidth = String(total).length;
      this.viewport.style.setProperty('--gutter', `${this.gutterWidth + 1}ch`);
      this.list.setCount(total);
      if (this.marks) this.goToLine(this.marks.from);
      else if (this.selection.current >= 0) this.goToLine(this.selection.current + 1);
    } catch (err) {
      if (isAbort(err)) return;
      this.status.replaceChildren(errorBox(err, { context: `Could not load the ${this.label}`, retry: () => this.retryAll() }));
    }
  }

  showCount() {
    const total = this.paging.total;
    this.status.replaceChildren(h('span', { class: 'log-count' }, `${count(total)} line${total === 1 ? '' : 's'}`),
      ...dataNotes(this.paging.dataMarks),
      h('span', { class: 'muted' }, ' · line numbers count from 1, as the server counts them'));
  }

  retryAll() {
    this.paging.clear();
    this.viewport.hidden = false;
    if (this.paging.total === 0) this.start();
    else {
      this.showCount();
      this.list.invalidate();
    }
  }

  showPageError(page, err) {
    const size = this.paging.pageSize;
    const from = page * size + 1;
    const to = Math.min(this.paging.total, (page + 1) * size);
    this.status.replaceChildren(errorBox(err, {
      context: `Could not load lines ${count(from)}–${count(to)}`,
      retry: () => this.retryAll(),
    }));
  }

  extraClass(i) {
    let c = '';
    if (i === this.selection.current) c += ' log-line-on';
    if (this.search.matchSet.has(i + 1)) c += ' log-line-match';
    if (this.marks && i + 1 >= this.marks.from && i + 1 <= this.marks.to) c += ' log-line-mark';
    return c;
  }

  renderLine(i, el) {
    const data = this.paging.pageOf(i);
    const n = String(i + 1);
    const num = this.selection.lineHref
      ? h('a', { class: 'ln', href: this.selection.lineHref(i + 1), 'aria-label': `Line ${n}`, tabindex: '-1', dataset: { line: n } }, n)
      : h('span', { class: 'ln', dataset: { line: n } }, n);
    if (Array.isArray(data)) {
      const line = this.paging.lineOf(i);
      if (line === undefined) {
        el.className = 'log-line' + this.extraClass(i);
        el.replaceChildren(num);
        return;
      }
      el.className = 'log-line' + severityClass(line) + this.extraClass(i);
      el.replaceChildren(num, this.lineText(i, line));
    } else if (data instanceof Error) {
      el.className = 'log-line log-line-error';
      el.replaceChildren(num, h('span', { class: 'lt' }, '(could not be loaded)'));
    } else {
      el.className = 'log-line log-line-pending';
      el.replaceChildren(num, h('span', { class: 'lt' }, '…'));
    }
  }

  // The text of line i: plain, or with its colours and the matches of the search marked (those
  // of the current match apart).
  lineText(i, line) {
    const q = this.search.queryAt(i);
    if (!q && !hasEscapes(line)) return h('span', { class: 'lt' }, line);
    const on = i + 1 === this.search.hitLine && i === this.selection.current;
    return h('span', { class: 'lt' }, lineRuns(line, q).map((r) => {
      if (r.hit) return h('mark', { class: `hit${on ? ' hit-on' : ''}${r.cls ? ' ' + r.cls : ''}` }, r.text);
      return r.cls ? h('span', { class: r.cls }, r.text) : r.text;
    }));
  }

  destroy() {
    this.abort.abort();
    this.selection.destroy();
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
    search: async (params) => searchLines(lines, params),
  });
}
