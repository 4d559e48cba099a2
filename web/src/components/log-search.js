// The log view's search of the whole log, and its jumps to error lines. The server (or the
// lines at hand) gives the matching line numbers a page of matches at a time; the view steps
// through them one match at a time and marks the lines of the matches it has fetched.
import { h } from '../dom.js';
import { isAbort } from '../api.js';
import { count } from '../format.js';

const MATCH_PAGE = 1000;

export class LogSearch {
  // view: the LogView this is part of (its highlighted line, its list, goToLine, its abort).
  // searchFn(params, signal) -> {count, offset, lines}, or null where the log cannot be searched.
  constructor(view, searchFn, label) {
    this.view = view;
    this.searchFn = searchFn;
    this.matchPages = new Map(); // page of matches -> line numbers
    this.matches = null; // {q, count}
    this.matchAt = -1;
    this.matchSet = new Set();
    this.hitLine = 0; // the line of the match shown
    this.searchAbort = null;
    const enabled = !!searchFn;
    this.box = h('input', {
      type: 'search', class: 'search log-search', placeholder: 'Search the whole log',
      'aria-label': `Search the whole ${label}`, disabled: !enabled,
    });
    this.matchInfo = h('span', { class: 'log-match-info muted', 'aria-live': 'polite' });
    this.prevBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Previous match (Shift+Enter)', onclick: () => this.stepMatch(-1) }, '‹ Prev');
    this.nextBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Next match (Enter)', onclick: () => this.stepMatch(1) }, 'Next ›');
    this.firstErrBtn = h('button', { type: 'button', class: 'btn btn-small', onclick: () => this.errorJump(true) }, 'First error');
    this.nextErrBtn = h('button', { type: 'button', class: 'btn btn-small', title: 'Next error (e)', onclick: () => this.errorJump(false) }, 'Next error');
    this.errInfo = h('span', { class: 'log-err-info muted', 'aria-live': 'polite' });
    for (const b of [this.prevBtn, this.nextBtn]) b.disabled = true;
    this.firstErrBtn.disabled = !enabled;
    this.nextErrBtn.disabled = !enabled;
    let timer = 0;
    this.box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        clearTimeout(timer);
        if (this.matches && this.matches.q === this.box.value) this.stepMatch(ev.shiftKey ? -1 : 1);
        else this.runSearch(this.box.value);
      } else if (ev.key === 'Escape') {
        this.box.value = '';
        this.runSearch('');
      }
    });
    this.box.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.runSearch(this.box.value), 300);
    });
  }

  focus() {
    this.box.focus();
    this.box.select();
  }

  // The searched text, when line i (from 0) is one of the matches fetched.
  queryAt(i) {
    return this.matches && this.matchSet.has(i + 1) ? this.matches.q : null;
  }

  // A newer search drops the answers of an older one still on its way.
  async ask(params, signal = this.view.abort.signal) {
    return this.searchFn(params, signal);
  }

  async runSearch(q) {
    const list = this.view.list;
    if (this.searchAbort) this.searchAbort.abort();
    const mine = new AbortController();
    this.searchAbort = mine;
    this.view.abort.signal.addEventListener('abort', () => mine.abort(), { once: true });
    this.matchPages.clear();
    this.matchSet.clear();
    this.matchAt = -1;
    this.hitLine = 0;
    this.matches = null;
    this.prevBtn.disabled = true;
    this.nextBtn.disabled = true;
    list.invalidate();
    if (!q) {
      this.matchInfo.textContent = '';
      return;
    }
    this.matchInfo.textContent = 'Searching…';
    try {
      // Start at the first match after the line in view, as an editor's search does.
      const current = this.view.selection.current;
      const from = current >= 0 ? current : list.visibleRange().first;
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
      this.view.list.invalidate();
    }
    return this.matchPages.get(page)[k - page * MATCH_PAGE];
  }

  async showMatch(k) {
    const n = await this.matchLine(k);
    if (n == null) return;
    this.matchAt = k;
    this.hitLine = n;
    this.matchInfo.textContent = `${count(k + 1)} of ${count(this.matches.count)} match${this.matches.count === 1 ? '' : 'es'}`;
    this.view.goToLine(n);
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
    const after = first ? 0 : Math.max(0, this.view.selection.current + 1);
    this.errInfo.textContent = 'Looking…';
    try {
      const ans = await this.ask({ kind: 'errors', after, limit: 1 });
      if (ans.count === 0) {
        this.errInfo.textContent = 'No error lines';
      } else if (ans.lines.length === 0) {
        this.errInfo.textContent = `No error after line ${count(after)} (${count(ans.count)} in all)`;
      } else {
        this.errInfo.textContent = `Error ${count(ans.offset + 1)} of ${count(ans.count)}`;
        this.view.goToLine(ans.lines[0]);
      }
    } catch (err) {
      if (!isAbort(err)) this.errInfo.textContent = `Could not look for errors: ${err.message}`;
    }
  }
}
