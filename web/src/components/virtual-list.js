// A list that only keeps the rows on screen in the DOM, so 100,000 sections or millions of
// log lines scroll like twenty. Rows have one fixed height.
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
    viewport.append(this.spacer);
    this.onScroll = () => this.schedule();
    viewport.addEventListener('scroll', this.onScroll, { passive: true });
    this.resize = new ResizeObserver(() => this.schedule());
    this.resize.observe(viewport);
  }

  setCount(n) {
    this.count = Math.max(0, n | 0);
    this.spacer.style.height = `${this.scrollPx()}px`;
    this.invalidate();
  }

  totalPx() {
    return this.count * this.rowHeight;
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
    const first = Math.max(0, Math.floor(vTop / rh) - this.overscan);
    const last = Math.min(this.count, Math.ceil((vTop + viewH) / rh) + this.overscan);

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
          this.viewport.append(r.el);
        }
        r.el.hidden = false;
        r.index = i;
        r.el.dataset.index = String(i);
        this.renderRow(i, r.el);
      }
      r.el.style.transform = `translateY(${Math.round(scrollTop + i * rh - vTop)}px)`;
    }
    for (const r of free) {
      if (r.index !== -1 || !r.el.hidden) r.el.replaceChildren();
      r.index = -1;
      r.el.hidden = true;
    }
    if (this.onRendered) this.onRendered(first, last);
  }

  scrollToIndex(i, align = 'start') {
    const viewH = this.viewport.clientHeight;
    let vTop = i * this.rowHeight;
    if (align === 'center') vTop -= (viewH - this.rowHeight) / 2;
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
