// The log view's selection: the highlighted line (clicked, searched or asked for in the
// address), its link to copy, and text selected across lines, which copies as whole lines.
import { h } from '../dom.js';
import { count } from '../format.js';
import { copyText, linkTo } from '../clipboard.js';
import { stripAnsi } from '../ansi.js';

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

export class LineSelection {
  // view: the LogView this is part of (its viewport, list and paging). lineHref(n): the address
  // of line n (from 1), when lines can be linked to. line: the line to highlight first.
  constructor(view, { label, lineHref, line }) {
    this.view = view;
    this.label = label;
    this.lineHref = lineHref;
    this.current = line != null && line > 0 ? line - 1 : -1; // highlighted line (index)
    this.missing = h('div', { class: 'log-line-missing', role: 'status', hidden: true });
    this.lineLinkBtn = h('button', { type: 'button', class: 'btn btn-small copy-line-link', hidden: true, onclick: () => this.copyLineLink() }, 'Copy link to line');
    this.drag = null;
    this.revealFrame = 0;
    this.unpinned = null; // ends the reveal that follows a jump (see pin)
  }

  // Listens to the viewport and the document, once the view's list is there.
  listen() {
    const viewport = this.view.viewport;
    // The copy event goes to whatever holds the focus, not to where the selection is.
    this.copyHandler = (ev) => this.onCopy(ev);
    document.addEventListener('copy', this.copyHandler);
    // A drag that goes past the end of a line's text (or starts there) meets no text, and the
    // browser then puts that end of the selection before the first row in the DOM: put it in the
    // line under the pointer instead.
    viewport.addEventListener('pointerdown', (ev) => {
      if (ev.button === 0) this.drag = { down: [ev.clientX, ev.clientY], at: [ev.clientX, ev.clientY] };
    });
    viewport.addEventListener('pointermove', (ev) => {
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
    viewport.addEventListener('click', (ev) => {
      const num = ev.target.closest('.ln');
      if (!num || ev.target.closest('a')) return;
      this.goToLine(Number(num.dataset.line), { scroll: false });
    });
  }

  // Shows line n (from 1) highlighted; scrolls it into the middle of the view, and the view
  // into the window.
  goToLine(n, { scroll = true } = {}) {
    if (!(n >= 1)) return;
    const { list, paging } = this.view;
    if (paging.total > 0 && n > paging.total) {
      this.pastEnd(n);
      return;
    }
    this.missing.hidden = true;
    this.current = n - 1;
    this.lineLinkBtn.hidden = !this.lineHref;
    this.lineLinkBtn.textContent = `Copy link to line ${count(n)}`;
    if (paging.total > 0 && scroll) {
      list.scrollToIndex(this.current, 'center');
      this.revealInWindow(this.current);
    }
    list.invalidate();
  }

  // A line number past the last line: said so, and nothing is highlighted.
  pastEnd(n) {
    const total = this.view.paging.total;
    this.current = -1;
    this.lineLinkBtn.hidden = true;
    this.missing.hidden = false;
    this.missing.textContent = `Line ${count(n)} is past the end: this ${this.label} has ${count(total)} line${total === 1 ? '' : 's'}.`;
    this.view.list.invalidate();
  }

  // The log box may sit below the window's bottom: once the row is drawn, bring the box (or at
  // least the row) into the window, scrolling the page as little as needed.
  revealInWindow(i) {
    cancelAnimationFrame(this.revealFrame);
    this.unpin();
    const step = () => {
      const row = this.view.list.rowElement(i);
      if (!row) return;
      this.view.viewport.scrollIntoView({ block: 'nearest' });
      const r = row.getBoundingClientRect();
      const top = document.querySelector('.topbar');
      const covered = top ? top.getBoundingClientRect().bottom : 0;
      if (r.top < covered || r.bottom > window.innerHeight) row.scrollIntoView({ block: 'center' });
    };
    // The list draws its rows in the next frame; this runs right after it.
    this.revealFrame = requestAnimationFrame(() => {
      this.revealFrame = requestAnimationFrame(step);
    });
    this.pin(step);
  }

  // What stands above the log may come after it (the section page's failure bar) and push the
  // row down: reveal it again whenever that changes size, until the user scrolls, clicks or types.
  // Revealing is idempotent, so a change that moves nothing scrolls nothing.
  pin(reveal) {
    if (typeof ResizeObserver !== 'function') return;
    const above = [];
    for (let el = this.view.viewport; el && el !== document.body; el = el.parentElement) {
      for (let s = el.previousElementSibling; s; s = s.previousElementSibling) above.push(s);
    }
    const observer = new ResizeObserver(() => reveal());
    for (const el of above) observer.observe(el, { box: 'border-box' });
    const stop = () => this.unpin();
    const opts = { capture: true, passive: true };
    const userEvents = ['wheel', 'touchstart', 'pointerdown', 'keydown'];
    for (const type of userEvents) window.addEventListener(type, stop, opts);
    this.unpinned = () => {
      observer.disconnect();
      for (const type of userEvents) window.removeEventListener(type, stop, opts);
    };
  }

  unpin() {
    const done = this.unpinned;
    this.unpinned = null;
    if (done) done();
  }

  copyLineLink() {
    if (this.current < 0 || !this.lineHref) return;
    copyText(linkTo(this.lineHref(this.current + 1))).then((ok) => {
      this.lineLinkBtn.textContent = ok ? 'Link copied' : 'Could not copy';
    });
  }

  // Where a point of the drag falls in the line under it: the text node and an offset.
  pointInLine(x, y) {
    const rows = [...this.view.viewport.querySelectorAll('.log-line:not([hidden])')];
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
    const inside = (n) => n && this.view.viewport.contains(n);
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

  // Copies whole lines, in order and with their line ends, whatever rows the selection
  // touches; within one line the browser's own copy is right.
  onCopy(ev) {
    const sel = getSelection();
    if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return;
    const paging = this.view.paging;
    // The rows the selection touches, whatever its ends are anchored to.
    const rows = [...this.view.viewport.querySelectorAll('.log-line:not([hidden])')].filter((el) => sel.containsNode(el, true));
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
      let line = paging.lineOf(i);
      if (line === undefined) line = '';
      line = stripAnsi(line);
      if (i === to && endOff != null) line = line.slice(0, endOff);
      if (i === from) line = line.slice(startOff);
      out.push(line);
    }
    const lastWhole = endOff == null || endOff >= stripAnsi(paging.lineOf(to) || '').length;
    ev.clipboardData.setData('text/plain', out.join('\n') + (lastWhole ? '\n' : ''));
    ev.preventDefault();
  }

  destroy() {
    cancelAnimationFrame(this.revealFrame);
    this.unpin();
    document.removeEventListener('copy', this.copyHandler);
    document.removeEventListener('selectionchange', this.selectionHandler);
    document.removeEventListener('pointerup', this.endDrag);
  }
}
