// A log with line numbers. Lines come in pages from the server as they scroll into view,
// so a log of hundreds of MB is never loaded whole.
import { h, clear } from '../dom.js';
import { isAbort } from '../api.js';
import { count } from '../format.js';
import { copyText, linkTo } from '../clipboard.js';
import { VirtualList } from './virtual-list.js';
import { errorBox, note } from './message.js';
import { hasEscapes, stripAnsi } from '../ansi.js';
import { severityClass, searchLines, noteMarks, dataNotes, lineRuns, splitLines } from './log-lines.js';

// The line helpers are part of this module's interface too.
export { severityClass, isErrorLine, searchLines, noteMarks, dataNotes, lineRuns, splitLines } from './log-lines.js';

const LINE_HEIGHT = 18;
const MAX_PARALLEL = 3;
const MATCH_PAGE = 1000;

// Where (node, offset) falls in the text of el, counted in characters.
function textOffset(el, node, offset) {
  const r = document.createRange();
  r.setStart(el, 0);
  r.setEnd(node, offset);
  return r.toString().length;
}

// The first or last text node under el.
function edgeText(el, last) {
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let found = null;
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!last) return n;
    found = n;
  }
  return found;
}

export class LogView {
  // fetchPage(offset, limit, signal) -> {count, file_content} or {count, lines}
  // search(params, signal) -> {count, offset, lines}: the whole log's matching line numbers.
  // lineHref(n): the address of line n (from 1), when lines can be linked to.
  constructor(container, {
    fetchPage, pageSize = 500, emptyText = 'The log is empty.', label = 'log', search = null, lineHref = null,
    line = null, marks = null,
  }) {
    this.container = container;
    this.fetchPage = fetchPage;
    this.pageSize = pageSize;
    this.emptyText = emptyText;
    this.label = label;
    this.pages = new Map(); // page -> string[] | Error
    this.dataMarks = { invalidUtf8: false, linesCut: false };
    this.inflight = new Map(); // page -> promise
    this.queue = [];
    this.abort = new AbortController();
    this.total = 0;
    this.searchFn = search;
    this.lineHref = lineHref;
    this.current = line != null && line > 0 ? line - 1 : -1; // highlighted line (index)
    this.marks = marks; // {from, to} line numbers, both included
    this.matchPages = new Map(); // page of matches -> line numbers
    this.matches = null; // {q, count}
    this.matchAt = -1;
    this.matchSet = new Set();
    this.status = h('div', { class: 'log-status' });
    this.missing = h('div', { class: 'log-line-missing', role: 'status', hidden: true });
    this.viewport = h('div', { class: 'log-lines', tabindex: '0', 'aria-label': label });
    this.buildToolbar();
    clear(container).append(this.toolbar, this.status, this.missing, this.viewport);
    container.classList.add('log-view');
    this.list = new VirtualList(this.viewport, {
      rowHeight: LINE_HEIGHT,
      rowClass: 'log-line',
      renderRow: (i, el) => this.renderLine(i, el),
    });
    this.list.onRendered = (first, last) => this.want(first, last);
    // The copy event goes to whatever holds the focus, not to where the selection is.
    this.copyHandler = (ev) => this.onCopy(ev);
    document.addEventListener('copy', this.copyHandler);
    // A drag that goes past the end of a line's text (or starts there) meets no text, and the
    // browser then puts that end of the selection before the first row in the DOM: put it in the
    // line under the pointer instead.
    this.drag = null;
    this.viewport.addEventListener('pointerdown', (ev) => {
      if (ev.button === 0) this.drag = { down: [ev.clientX, ev.clientY], at: [ev.clientX, ev.clientY] };
    });
    this.viewport.addEventListener('pointermove', (ev) => {
      if (this.drag && ev.buttons & 1) this.drag.at = [ev.clientX, ev.clientY];
    });
    this.endDrag = (ev) => {
      if (!this.drag) return;
      this.drag.at = [ev.clientX, ev.clientY];
      this.fixSelection();
      this.drag = null;
    };
    document.addEventListener('pointerup', this.endDrag);
    this.selectionHandler = () => this.fixSelection();
    document.addEventListener('selectionchange', this.selectionHandler);
    this.viewport.addEventListener('click', (ev) => {
      const num = ev.target.closest('.ln');
      if (!num || ev.target.closest('a')) return;
      this.goToLine(Number(num.dataset.line), { scroll: false });
    });
    this.start();
  }

  buildToolbar() {
    const enabled = !!this.searchFn;
    this.searchBox = h('input', {
      type: 'search', class: 'search log-search', placeholder: 'Search the whole log',
      'aria-label': `Search the whole ${this.label}`, disabled: !enabled,
    });
    this.matchInfo = h('span', { class: 'log-match-info muted', 'aria-live': 'polite' });
    this.prevBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Previous match (Shift+Enter)', onclick: () => this.stepMatch(-1) }, '‹ Prev');
    this.nextBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Next match (Enter)', onclick: () => this.stepMatch(1) }, 'Next ›');
    this.firstErrBtn = h('button', { type: 'button', class: 'btn btn-small', onclick: () => this.errorJump(true) }, 'First error');
    this.nextErrBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Next error (e)', onclick: () => this.errorJump(false) }, 'Next error');
    this.wrapBtn = h('button', { type: 'button', class: 'btn btn-small', 'aria-pressed': 'false', onclick: () => this.toggleWrap() }, 'Wrap lines');
    this.lineLinkBtn = h('button', { type: 'button', class: 'btn btn-small copy-line-link', hidden: true, onclick: () => this.copyLineLink() }, 'Copy link to line');
    this.errInfo = h('span', { class: 'log-err-info muted', 'aria-live': 'polite' });
    for (const b of [this.prevBtn, this.nextBtn]) b.disabled = true;
    this.firstErrBtn.disabled = !enabled;
    this.nextErrBtn.disabled = !enabled;
    let timer = 0;
    this.searchBox.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        clearTimeout(timer);
        if (this.matches && this.matches.q === this.searchBox.value) this.stepMatch(ev.shiftKey ? -1 : 1);
        else this.runSearch(this.searchBox.value);
      } else if (ev.key === 'Escape') {
        this.searchBox.value = '';
        this.runSearch('');
      }
    });
    this.searchBox.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.runSearch(this.searchBox.value), 300);
    });
    this.toolbar = h('div', { class: 'log-toolbar' },
      this.searchBox, this.prevBtn, this.nextBtn, this.matchInfo,
      h('span', { class: 'log-toolbar-sep' }), this.firstErrBtn, this.nextErrBtn, this.errInfo,
      h('span', { class: 'toolbar-end' }, this.lineLinkBtn, this.wrapBtn));
  }

  toggleWrap() {
    const on = this.wrapBtn.getAttribute('aria-pressed') !== 'true';
    this.wrapBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    this.wrapBtn.classList.toggle('btn-on', on);
    this.list.setWrap(on);
  }

  focusSearch() {
    this.searchBox.focus();
    this.searchBox.select();
  }

  // Shows line n (from 1) highlighted; scrolls it into the middle of the view, and the view
  // into the window.
  goToLine(n, { scroll = true } = {}) {
    if (!(n >= 1)) return;
    if (this.total > 0 && n > this.total) {
      this.pastEnd(n);
      return;
    }
    this.missing.hidden = true;
    this.current = n - 1;
    this.lineLinkBtn.hidden = !this.lineHref;
    this.lineLinkBtn.textContent = `Copy link to line ${count(n)}`;
    if (this.total > 0 && scroll) {
      this.list.scrollToIndex(this.current, 'center');
      this.revealInWindow(this.current);
    }
    this.list.invalidate();
  }

  // A line number past the last line: said so, and nothing is highlighted.
  pastEnd(n) {
    this.current = -1;
    this.lineLinkBtn.hidden = true;
    this.missing.hidden = false;
    this.missing.textContent = `Line ${count(n)} is past the end: this ${this.label} has ${count(this.total)} line${this.total === 1 ? '' : 's'}.`;
    this.list.invalidate();
  }

  // The log box may sit below the window's bottom: once the row is drawn, bring the box (or at
  // least the row) into the window, scrolling the page as little as needed.
  revealInWindow(i) {
    cancelAnimationFrame(this.revealFrame);
    const step = () => {
      const row = this.list.rowElement(i);
      if (!row) return;
      this.viewport.scrollIntoView({ block: 'nearest' });
      const r = row.getBoundingClientRect();
      const top = document.querySelector('.topbar');
      const covered = top ? top.getBoundingClientRect().bottom : 0;
      if (r.top < covered || r.bottom > window.innerHeight) row.scrollIntoView({ block: 'center' });
    };
    // The list draws its rows in the next frame; this runs right after it.
    this.revealFrame = requestAnimationFrame(() => {
      this.revealFrame = requestAnimationFrame(step);
    });
  }

  copyLineLink() {
    if (this.current < 0 || !this.lineHref) return;
    copyText(linkTo(this.lineHref(this.current + 1))).then((ok) => {
      this.lineLinkBtn.textContent = ok ? 'Link copied' : 'Could not copy';
    });
  }

  setMarks(marks) {
    this.marks = marks;
    if (marks && this.total > 0) this.goToLine(marks.from);
    else this.list.invalidate();
  }

  // A newer search drops the answers of an older one still on its way.
  async ask(params, signal = this.abort.signal) {
    return this.searchFn(params, signal);
  }

  async runSearch(q) {
    if (this.searchAbort) this.searchAbort.abort();
    const mine = new AbortController();
    this.searchAbort = mine;
    this.abort.signal.addEventListener('abort', () => mine.abort(), { once: true });
    this.matchPages.clear();
    this.matchSet.clear();
    this.matchAt = -1;
    this.hitLine = 0;
    this.matches = null;
    this.prevBtn.disabled = true;
    this.nextBtn.disabled = true;
    this.list.invalidate();
    if (!q) {
      this.matchInfo.textContent = '';
      return;
    }
    this.matchInfo.textContent = 'Searching…';
    try {
      // Start at the first match after the line in view, as an editor's search does.
      const from = this.current >= 0 ? this.current : this.list.visibleRange().first;
      const ans = await this.ask({ q, after: from, limit: 1 }, mine.signal);
      if (mine !== this.searchAbort) return;
      this.matches = { q, count: ans.count };
      if (ans.count === 0) {
        this.matchInfo.textContent = 'No match';
        return;
      }
      this.prevBtn.disabled = false;
      this.nextBtn.disabled = false;
      await this.showMatch(ans.offset >= ans.count ? 0 : ans.offset);
    } catch (err) {
      if (isAbort(err)) return;
      this.matchInfo.textContent = `Search failed: ${err.message}`;
    }
  }

  async matchLine(k) {
    const page = Math.floor(k / MATCH_PAGE);
    if (!this.matchPages.has(page)) {
      const ans = await this.ask({ q: this.matches.q, offset: page * MATCH_PAGE, limit: MATCH_PAGE }, this.searchAbort.signal);
      this.matchPages.set(page, ans.lines);
      for (const n of ans.lines) this.matchSet.add(n);
      this.list.invalidate();
    }
    return this.matchPages.get(page)[k - page * MATCH_PAGE];
  }

  async showMatch(k) {
    const n = await this.matchLine(k);
    if (n == null) return;
    this.matchAt = k;
    this.hitLine = n;
    this.matchInfo.textContent = `${count(k + 1)} of ${count(this.matches.count)} match${this.matches.count === 1 ? '' : 'es'}`;
    this.goToLine(n);
  }

  stepMatch(dir) {
    if (!this.matches || this.matches.count === 0) return;
    const c = this.matches.count;
    this.showMatch(((this.matchAt + dir) % c + c) % c).catch((err) => {
      if (!isAbort(err)) this.matchInfo.textContent = `Search failed: ${err.message}`;
    });
  }

  // First error of the log, or the next one after the highlighted line.
  async errorJump(first) {
    if (!this.searchFn) return;
    const after = first ? 0 : Math.max(0, this.current + 1);
    this.errInfo.textContent = 'Looking…';
    try {
      const ans = await this.ask({ kind: 'errors', after, limit: 1 });
      if (ans.count === 0) {
        this.errInfo.textContent = 'No error lines';
      } else if (ans.lines.length === 0) {
        this.errInfo.textContent = `No error after line ${count(after)} (${count(ans.count)} in all)`;
      } else {
        this.errInfo.textContent = `Error ${count(ans.offset + 1)} of ${count(ans.count)}`;
        this.goToLine(ans.lines[0]);
      }
    } catch (err) {
      if (!isAbort(err)) this.errInfo.textContent = `Could not look for errors: ${err.message}`;
    }
  }

  lineOf(i) {
    const page = Math.floor(i / this.pageSize);
    const data = this.pages.get(page);
    return Array.isArray(data) ? data[i - page * this.pageSize] : undefined;
  }

  // Copies whole lines, in order and with their line ends, whatever rows the selection
  // touches; within one line the browser's own copy is right.
  // Where a point of the drag falls in the line under it: the text node and an offset.
  pointInLine(x, y) {
    const rows = [...this.viewport.querySelectorAll('.log-line:not([hidden])')];
    const row = rows.find((el) => {
      const r = el.getBoundingClientRect();
      return y >= r.top && y < r.bottom;
    });
    const lt = row && row.querySelector('.lt');
    if (!lt || !lt.firstChild) return null;
    const r = lt.getBoundingClientRect();
    const node = edgeText(lt, x >= r.right);
    if (!node) return null;
    return { node, offset: x >= r.right ? node.length : x <= r.left ? 0 : null };
  }

  fixSelection() {
    if (!this.drag) return;
    const sel = getSelection();
    if (!sel || sel.rangeCount === 0) return;
    const inRow = (n) => n && (n.nodeType === 1 ? n : n.parentElement).closest('.log-line');
    const inside = (n) => n && this.viewport.contains(n);
    if (!inside(sel.anchorNode) && !inside(sel.focusNode)) return;
    let { anchorNode, anchorOffset, focusNode, focusOffset } = sel;
    let changed = false;
    for (const [end, at] of [['anchor', this.drag.down], ['focus', this.drag.at]]) {
      const node = end === 'anchor' ? anchorNode : focusNode;
      if (inRow(node)) continue;
      const p = this.pointInLine(at[0], at[1]);
      if (!p || p.offset == null) continue;
      if (end === 'anchor') [anchorNode, anchorOffset] = [p.node, p.offset];
      else [focusNode, focusOffset] = [p.node, p.offset];
      changed = true;
    }
    if (changed) sel.setBaseAndExtent(anchorNode, anchorOffset, focusNode, focusOffset);
  }

  onCopy(ev) {
    const sel = getSelection();
    if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return;
    // The rows the selection touches, whatever its ends are anchored to.
    const rows = [...this.viewport.querySelectorAll('.log-line:not([hidden])')].filter((el) => sel.containsNode(el, true));
    if (rows.length < 2) return;
    const range = sel.getRangeAt(0);
    const idx = rows.map((el) => Number(el.dataset.index));
    const from = Math.min(...idx);
    const to = Math.max(...idx);
    // A line's text may sit in several nodes (colours, search marks): offsets count its whole text.
    const ltOf = (row) => row.querySelector(':scope > .lt');
    const inText = (node, row) => node.nodeType === 3 && !!ltOf(row) && ltOf(row).contains(node);
    const first = rows[idx.indexOf(from)];
    const last = rows[idx.indexOf(to)];
    const startOff = inText(range.startContainer, first) ? textOffset(ltOf(first), range.startContainer, range.startOffset) : 0;
    const endOff = inText(range.endContainer, last) ? textOffset(ltOf(last), range.endContainer, range.endOffset) : null;
    const out = [];
    for (let i = from; i <= to; i++) {
      let line = this.lineOf(i);
      if (line === undefined) line = '';
      line = stripAnsi(line);
      if (i === to && endOff != null) line = line.slice(0, endOff);
      if (i === from) line = line.slice(startOff);
      out.push(line);
    }
    const lastWhole = endOff == null || endOff >= stripAnsi(this.lineOf(to) || '').length;
    ev.clipboardData.setData('text/plain', out.join('\n') + (lastWhole ? '\n' : ''));
    ev.preventDefault();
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
      if (this.marks) this.goToLine(this.marks.from);
      else if (this.current >= 0) this.goToLine(this.current + 1);
    } catch (err) {
      if (isAbort(err)) return;
      this.status.replaceChildren(errorBox(err, { context: `Could not load the ${this.label}`, retry: () => this.retryAll() }));
    }
  }

  showCount() {
    this.status.replaceChildren(h('span', { class: 'log-count' }, `${count(this.total)} line${this.total === 1 ? '' : 's'}`),
      ...dataNotes(this.dataMarks),
      h('span', { class: 'muted' }, ' · line numbers count from 1, as the server counts them'));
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
        if (noteMarks(this.dataMarks, ans)) this.showCount();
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

  extraClass(i) {
    let c = '';
    if (i === this.current) c += ' log-line-on';
    if (this.matchSet.has(i + 1)) c += ' log-line-match';
    if (this.marks && i + 1 >= this.marks.from && i + 1 <= this.marks.to) c += ' log-line-mark';
    return c;
  }

  renderLine(i, el) {
    const page = Math.floor(i / this.pageSize);
    const data = this.pages.get(page);
    const n = String(i + 1);
    const num = this.lineHref
      ? h('a', { class: 'ln', href: this.lineHref(i + 1), 'aria-label': `Line ${n}`, tabindex: '-1', dataset: { line: n } }, n)
      : h('span', { class: 'ln', dataset: { line: n } }, n);
    if (Array.isArray(data)) {
      const line = data[i - page * this.pageSize];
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
    const q = this.matches && this.matchSet.has(i + 1) ? this.matches.q : null;
    if (!q && !hasEscapes(line)) return h('span', { class: 'lt' }, line);
    const on = i + 1 === this.hitLine && i === this.current;
    return h('span', { class: 'lt' }, lineRuns(line, q).map((r) => {
      if (r.hit) return h('mark', { class: `hit${on ? ' hit-on' : ''}${r.cls ? ' ' + r.cls : ''}` }, r.text);
      return r.cls ? h('span', { class: r.cls }, r.text) : r.text;
    }));
  }

  destroy() {
    this.abort.abort();
    cancelAnimationFrame(this.revealFrame);
    document.removeEventListener('copy', this.copyHandler);
    document.removeEventListener('selectionchange', this.selectionHandler);
    document.removeEventListener('pointerup', this.endDrag);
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
