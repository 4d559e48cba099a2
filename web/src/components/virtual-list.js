// A list that only keeps the rows on screen in the DOM, so 100,000 sections or millions of
// log lines scroll like twenty. Rows have one fixed height, except in wrap mode, where the rows
// from the top line on flow with their own heights and the scroll bar moves line by line.
// The rows' DOM order always follows their visual order (Tab, screen readers, copying).
import { h } from '../dom.js';

// Browsers cap an element's height (Firefox near 17.9 million px); beyond this the scroll
// position is mapped onto the row range proportionally.
const MAX_SCROLL_PX = 8_000_000;

export class VirtualList {
  constructor(viewport, { rowHeight, renderRow, overscan = 10, rowClass = 'vrow' }) {
    this.viewport = viewport;
    this.rowHeight = rowHeight;
    this.renderRow = renderRow;
    this.overscan = overscan;
    this.rowClass = rowClass;
    this.count = 0;
    this.rows = []; // pooled { el, index }
    this.frame = 0;
    this.onRendered = null;
    viewport.classList.add('vlist');
    this.spacer = h('div', { class: 'vlist-spacer' });
    this.win = h('div', { class: 'vlist-window' });
    this.wrap = false;
    viewport.append(this.spacer, this.win);
    this.onScroll = () => this.schedule();
    viewport.addEventListener('scroll', this.onScroll, { passive: true });
    this.resize = new ResizeObserver(() => this.schedule());
    this.resize.observe(viewport);
  }

  setCount(n) {
    this.count = Math.max(0, n | 0);
    this.sizeSpacer();
    this.invalidate();
  }

  sizeSpacer() {
    // Wrapped: every line can reach the top, so the last one can be read however tall it is.
    const px = this.wrap
      ? Math.min(Math.max(0, this.count - 1) * this.rowHeight + this.viewport.clientHeight, MAX_SCROLL_PX)
      : this.scrollPx();
    this.spacer.style.height = `${px}px`;
  }

  setWrap(on) {
    const first = this.visibleRange().first;
    this.wrap = !!on;
    this.viewport.classList.toggle('vlist-wrap', this.wrap);
    this.win.style.transform = '';
    for (const r of this.rows) r.el.style.transform = '';
    this.sizeSpacer();
    this.invalidate();
    this.scrollToIndex(first);
  }

  totalPx() {
    return this.wrap ? Math.max(0, this.count - 1) * this.rowHeight + this.viewport.clientHeight : this.count * this.rowHeight;
  }

  scrollPx() {
    return Math.min(this.totalPx(), MAX_SCROLL_PX);
  }

  // Top of the visible window in unscaled row pixels.
  virtualTop(scrollTop, viewH) {
    const total = this.totalPx();
    const scroll = this.scrollPx();
    if (total <= scroll || scroll <= viewH) return scrollTop;
    return (scrollTop / (scroll - viewH)) * (total - viewH);
  }

  invalidate() {
    for (const r of this.rows) r.index = -1;
    this.schedule();
  }

  // Re-render the rows in [from, to) when their data arrived.
  refresh(from, to) {
    for (const r of this.rows) if (r.index >= from && r.index < to) r.index = -1;
    this.schedule();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  visibleRange() {
    const viewH = this.viewport.clientHeight;
    const vTop = this.virtualTop(this.viewport.scrollTop, viewH);
    const first = Math.max(0, Math.floor(vTop / this.rowHeight));
    const last = Math.min(this.count, Math.ceil((vTop + viewH) / this.rowHeight));
    return { first, last };
  }

  render() {
    const viewH = this.viewport.clientHeight;
    const scrollTop = this.viewport.scrollTop;
    const vTop = this.virtualTop(scrollTop, viewH);
    const rh = this.rowHeight;
    const top = Math.max(0, Math.floor(vTop / rh));
    const first = this.wrap ? Math.min(top, Math.max(0, this.count - 1)) : Math.max(0, top - this.overscan);
    const last = Math.min(this.count, Math.ceil((vTop + viewH) / rh) + this.overscan);
    if (this.wrap) this.win.style.transform = `translateY(${Math.round(scrollTop)}px)`;

    const byIndex = new Map();
    const free = [];
    for (const r of this.rows) {
      if (r.index >= first && r.index < last && !byIndex.has(r.index)) byIndex.set(r.index, r);
      else free.push(r);
    }
    for (let i = first; i < last; i++) {
      let r = byIndex.get(i);
      if (!r) {
        r = free.pop();
        if (!r) {
          r = { el: h('div', { class: this.rowClass }), index: -1 };
          this.rows.push(r);
          this.win.append(r.el);
        }
        r.el.hidden = false;
        r.index = i;
        r.el.dataset.index = String(i);
        this.renderRow(i, r.el);
      }
      if (!this.wrap) r.el.style.transform = `translateY(${Math.round(scrollTop + i * rh - vTop)}px)`;
    }
    for (const r of free) {
      if (r.index !== -1 || !r.el.hidden) r.el.replaceChildren();
      r.index = -1;
      r.el.hidden = true;
    }
    this.order();
    if (this.onRendered) this.onRendered(first, last);
  }

  // Puts the shown rows in index order in the DOM (hidden ones after them), moving only the
  // rows that are out of place: a scroll by one row moves one element.
  order() {
    const shown = this.rows.filter((r) => r.index >= 0).sort((a, b) => a.index - b.index);
    let prev = null;
    for (const r of shown) {
      const want = prev ? prev.nextSibling : this.win.firstChild;
      if (want !== r.el) {
        if (prev) prev.after(r.el);
        else this.win.prepend(r.el);
      }
      prev = r.el;
    }
  }

  // The element of row i when it is rendered.
  rowElement(i) {
    const r = this.rows.find((x) => x.index === i);
    return r ? r.el : null;
  }

  scrollToIndex(i, align = 'start') {
    const viewH = this.viewport.clientHeight;
    let vTop = i * this.rowHeight;
    if (align === 'center' && !this.wrap) vTop -= (viewH - this.rowHeight) / 2;
    const total = this.totalPx();
    const scroll = this.scrollPx();
    vTop = Math.max(0, Math.min(vTop, total - viewH));
    this.viewport.scrollTop = total <= scroll || scroll <= viewH ? vTop : (vTop / (total - viewH)) * (scroll - viewH);
    this.schedule();
  }

  destroy() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.viewport.removeEventListener('scroll', this.onScroll);
    this.resize.disconnect();
  }
}
