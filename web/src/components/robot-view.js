// A Robot section's messages, one page at a time as the reader scrolls to the end.
import { h, clear } from '../dom.js';
import { isAbort } from '../api.js';
import { count, text } from '../format.js';
import { stripAnsi } from '../ansi.js';
import { errorBox, note } from './message.js';

const PAGE = 500;

function levelClass(level) {
  const l = String(level ?? '').toUpperCase();
  if (l === 'FAIL' || l === 'ERROR') return 'sev-err';
  if (l === 'WARN') return 'sev-warn';
  if (l === 'DEBUG' || l === 'TRACE') return 'sev-debug';
  return '';
}

export class RobotView {
  // fetchPage(offset, limit, signal) -> {count, file_content: [[timestamp, level, text]...]}
  constructor(container, { fetchPage }) {
    this.fetchPage = fetchPage;
    this.abort = new AbortController();
    this.loaded = 0;
    this.total = null;
    this.busy = false;
    this.status = h('div', { class: 'log-status' });
    this.body = h('tbody');
    this.table = h('table', { class: 'robot-messages' },
      h('thead', {}, h('tr', {}, h('th', {}, 'Time'), h('th', {}, 'Level'), h('th', {}, 'Message'))),
      this.body);
    this.sentinel = h('div', { class: 'robot-sentinel' });
    this.scroller = h('div', { class: 'robot-scroll' }, this.table, this.sentinel);
    clear(container).append(this.status, this.scroller);
    container.classList.add('log-view');
    this.observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) this.more();
    }, { root: this.scroller, rootMargin: '400px' });
    this.status.replaceChildren(h('span', { class: 'loading' }, 'Loading Robot messages…'));
    this.more();
  }

  async more() {
    if (this.busy || (this.total !== null && this.loaded >= this.total)) return;
    this.busy = true;
    try {
      const ans = await this.fetchPage(this.loaded, PAGE, this.abort.signal);
      const msgs = Array.isArray(ans.file_content) ? ans.file_content : [];
      this.total = typeof ans.count === 'number' ? ans.count : this.loaded + msgs.length;
      for (const m of msgs) {
        const [time, level, textValue] = Array.isArray(m) ? m : [];
        this.body.append(h('tr', { class: levelClass(level) },
          h('td', { class: 'rm-time' }, time ?? ''),
          h('td', { class: 'rm-level' }, level ?? ''),
          h('td', { class: 'rm-text' }, stripAnsi(text(textValue)))));
      }
      this.loaded += msgs.length;
      if (msgs.length === 0) this.total = this.loaded; // never ask again for a page that came back empty
      if (this.total === 0) {
        this.status.replaceChildren(note('This section has no Robot messages.', 'log-empty'));
        this.table.hidden = true;
      } else {
        this.status.replaceChildren(h('span', { class: 'log-count' },
          `${count(this.total)} Robot message${this.total === 1 ? '' : 's'}`));
      }
      this.busy = false;
      // Re-observing reports the sentinel again even when it never left the screen.
      this.observer.unobserve(this.sentinel);
      if (this.loaded < this.total) this.observer.observe(this.sentinel);
    } catch (err) {
      this.busy = false;
      if (isAbort(err)) return;
      this.observer.disconnect();
      this.status.replaceChildren(errorBox(err, { context: 'Could not load the Robot messages', retry: () => this.more() }));
    }
  }

  destroy() {
    this.abort.abort();
    this.observer.disconnect();
  }
}
