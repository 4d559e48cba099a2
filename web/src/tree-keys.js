// The keyboard of a tree drawn by a VirtualList (the section tree, the file tree). The tree is
// one Tab stop: it keeps the focus and points at its active row through aria-activedescendant,
// so rows can come and go while scrolling without losing it. Arrows, Page Up/Down, Home and End
// move; Right opens a row or goes to its first child, Left closes it or goes to its parent.
export class TreeCursor {
  // rowId(i): the element id of visible row i. nodes() and visible(): the tree's flat nodes and
  // the indexes of the shown ones, read at each key as the page swaps them. opens(n): n is a row
  // that opens and closes; isOpen(n); toggle(n). enter(n): what the enter keys do on a row.
  constructor(viewport, list, { rowId, nodes, visible, opens, isOpen, toggle, enter, enterKeys = ['Enter'] }) {
    this.viewport = viewport;
    this.list = list;
    this.rowId = rowId;
    this.nodes = nodes;
    this.visible = visible;
    this.opens = opens;
    this.isOpen = isOpen;
    this.toggle = toggle;
    this.enter = enter;
    this.enterKeys = enterKeys;
    this.active = -1; // index into the visible rows
    viewport.addEventListener('keydown', (ev) => this.onKey(ev));
  }

  setActive(i, scroll = true) {
    const visible = this.visible();
    if (visible.length === 0) return;
    this.active = Math.max(0, Math.min(visible.length - 1, i));
    if (scroll) {
      const { first, last } = this.list.visibleRange();
      if (this.active < first || this.active >= last - 1) this.list.scrollToIndex(this.active, 'center');
    }
    this.viewport.setAttribute('aria-activedescendant', this.rowId(this.active));
    this.list.invalidate();
  }

  onKey(ev) {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const active = this.active;
    const n = active >= 0 ? this.nodes()[this.visible()[active]] : null;
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / this.list.rowHeight) - 1);
    // The enter keys are the page's to choose (a file tree takes Space too).
    switch (this.enterKeys.includes(ev.key) ? 'enter' : ev.key) {
      case 'ArrowDown': this.setActive(active + 1); break;
      case 'ArrowUp': this.setActive(active - 1); break;
      case 'PageDown': this.setActive(active + page); break;
      case 'PageUp': this.setActive(active - page); break;
      case 'Home': this.setActive(0); break;
      case 'End': this.setActive(this.visible().length - 1); break;
      case 'ArrowRight':
        if (!n || !this.opens(n)) break;
        if (!this.isOpen(n)) this.toggle(n);
        else if (n.hasChildren) this.setActive(active + 1);
        break;
      case 'ArrowLeft':
        if (!n) break;
        if (this.opens(n) && this.isOpen(n)) this.toggle(n);
        else if (n.parent >= 0) this.setActive(this.visible().indexOf(n.parent));
        break;
      case 'enter':
        if (!n) break;
        this.enter(n);
        break;
      default: return;
    }
    ev.preventDefault();
  }
}
