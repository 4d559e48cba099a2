// The result page's section tree: one row per script and one per section, made once as the
// sections stream in; which rows are open (kept per result in the store, so a visit comes back
// as it was left), the active row, and the rows as drawn.
import { h, href, fill } from '../dom.js';
import { text, present, duration, count, resultClass, resultWord } from '../format.js';
import { summaryBar, passFail } from '../components/summary.js';
import { VirtualList } from '../components/virtual-list.js';
import { finishTree, visibleRows, preorder, PreorderAppender } from '../tree.js';
import { TreeCursor } from '../tree-keys.js';
import { scriptName, sectionName } from '../failures.js';

const ROW_HEIGHT = 28;
// Above this many sections the tree opens collapsed down to the failing paths.
const BIG_TREE = 5000;

function makeNode(r, depth) {
  const name = sectionName(r);
  return {
    kind: 'section', key: `x${text(r.id)}`, depth, rec: r, name,
    nameLower: name.toLowerCase(), result: resultWord(r.result),
  };
}

// One script's sections as they arrive, and the script's own row. Records that come in tree
// order get their nodes at once; otherwise the nodes are made when all are in.
export class ScriptSections {
  constructor(sc) {
    this.recs = [];
    this.appender = new PreorderAppender(makeNode, 1);
    this.nodes = null;
    this.done = false;
    this.error = null;
    this.node = { kind: 'script', key: `s${sc.index}`, depth: 0, script: sc, state: null };
  }

  add(items) {
    for (const r of items) this.recs.push(r);
    this.appender.add(items);
  }

  finish() {
    if (!this.appender.ordered) {
      this.nodes = [];
      preorder(this.recs, (r) => (r.id == null ? null : String(r.id)), (r) => (r.parent_id == null ? null : String(r.parent_id)),
        (r, depth) => this.nodes.push(makeNode(r, depth)), 1);
    }
    this.done = true;
  }

  get rows() {
    return this.nodes || this.appender.nodes;
  }
}

export class SectionTree {
  // ui: the result's remembered view (collapsed keys, scroll position). panel: the box the tree
  // sits in, brought into view when a script is shown. onLayout(): the rows shown changed.
  // onRetry(index): a script's "Try again".
  constructor(viewport, { rid, ui, panel, onLayout, onRetry }) {
    this.viewport = viewport;
    this.rid = rid;
    this.ui = ui;
    this.panel = panel;
    this.onLayout = onLayout;
    this.nodes = [];
    this.visible = [];
    this.included = null; // the filter's flags per node, or null when nothing filters
    this.sections = 0;
    this.openedCollapsed = false; // a big tree opened collapsed to its failures
    this.list = new VirtualList(viewport, { rowHeight: ROW_HEIGHT, rowClass: 'trow', renderRow: (i, el) => this.renderRow(i, el) });
    this.restoreScroll = ui.scrollTop;
    this.rowId = (i) => `tr-${rid}-${i}`.replace(/[^A-Za-z0-9_-]/g, '_');
    // The tree pattern: the tree holds the focus and points at its active row.
    this.cursor = new TreeCursor(viewport, this.list, {
      rowId: this.rowId,
      nodes: () => this.nodes,
      visible: () => this.visible,
      opens: (n) => n.hasChildren,
      isOpen: (n) => !ui.collapsed.has(n.key),
      toggle: (n) => this.toggle(n),
      enter: (n) => {
        if (n.kind === 'section') location.hash = href(['results', rid, 'sections', text(n.rec.id)]);
        else this.toggle(n);
      },
    });
    viewport.addEventListener('focus', () => {
      if (this.cursor.active < 0) this.cursor.setActive(this.list.visibleRange().first, false);
    });
    viewport.addEventListener('click', (ev) => {
      const row = ev.target.closest('.trow');
      if (row) this.cursor.setActive(Number(row.dataset.index), false);
      if (!row || ev.target.closest('a')) return;
      const retry = ev.target.closest('[data-retry]');
      if (retry) {
        onRetry(Number(retry.dataset.retry));
        return;
      }
      const n = this.nodes[this.visible[Number(row.dataset.index)]];
      if (n && n.hasChildren && !getSelection().toString()) this.toggle(n);
    });
  }

  // Makes the tree anew from the scripts' sections (a few linear passes). `done`: every
  // script's sections are in.
  relink(states, done) {
    const nodes = [];
    let sections = 0;
    for (const st of states) {
      nodes.push(st.node);
      st.node.state = st;
      const own = st.rows;
      for (let i = 0; i < own.length; i++) nodes.push(own[i]);
      sections += st.recs.length;
    }
    this.nodes = nodes;
    this.sections = sections;
    finishTree(nodes);
    this.rollUp();
    this.autoCollapse(done);
  }

  // The worst result goes up to every ancestor: a parent of a failure is "failed inside".
  rollUp() {
    const nodes = this.nodes;
    for (const n of nodes) n.failInside = false;
    for (let i = nodes.length - 1; i >= 0; i--) {
      const n = nodes[i];
      if (n.parent < 0) continue;
      if (n.failInside || (n.kind === 'section' && resultClass(n.result) === 'fail')) nodes[n.parent].failInside = true;
    }
  }

  // A big result opens showing the way to its failures only, once, when it has arrived.
  autoCollapse(done) {
    const ui = this.ui;
    if (ui.autoCollapsed || !done || this.sections <= BIG_TREE) return;
    ui.autoCollapsed = true;
    if (ui.collapsed.size > 0) return; // the user's own choice, from an earlier visit
    for (const n of this.nodes) if (n.hasChildren && !n.failInside) ui.collapsed.add(n.key);
    this.openedCollapsed = true;
  }

  // Back where the last visit left the tree, once it is whole.
  restore(done) {
    if (this.restoreScroll && done) {
      this.viewport.scrollTop = this.restoreScroll;
      this.restoreScroll = 0;
    }
  }

  relayout() {
    this.visible = visibleRows(this.nodes, (n) => this.ui.collapsed.has(n.key), this.included);
    this.list.setCount(this.visible.length);
    this.onLayout();
  }

  toggle(n) {
    const collapsed = this.ui.collapsed;
    if (collapsed.has(n.key)) collapsed.delete(n.key);
    else collapsed.add(n.key);
    this.relayout();
  }

  expandAll(open) {
    this.ui.collapsed.clear();
    if (!open) for (const n of this.nodes) if (n.hasChildren) this.ui.collapsed.add(n.key);
    this.relayout();
  }

  // Opens a script's row and scrolls to it.
  reveal(index) {
    const key = `s${index}`;
    this.ui.collapsed.delete(key);
    this.relayout();
    const i = this.visible.findIndex((ni) => this.nodes[ni].key === key);
    this.panel.scrollIntoView({ block: 'start' });
    if (i >= 0) this.list.scrollToIndex(i);
  }

  renderScriptRow(n, el, twisty, i) {
    const sc = n.script;
    const st = n.state;
    let state;
    if (st && st.error) {
      state = h('span', { class: 'trow-error' }, `Could not load the sections: ${st.error.message} `,
        h('button', { type: 'button', class: 'btn btn-small', dataset: { retry: String(sc.index) } }, 'Try again'));
    } else if (!st || !st.done) {
      state = h('span', { class: 'muted' }, `loading sections… ${st && st.recs.length ? count(st.recs.length) : ''}`);
    } else {
      const here = n.hits || 0;
      const matchNote = !this.included ? '' : here === 0 ? ' · no match' : ` · ${count(here)} match${here === 1 ? '' : 'es'}`;
      state = h('span', { class: 'muted' }, `${count(st.recs.length)} sections${matchNote}`);
    }
    el.className = `trow trow-script${n.failInside ? ' trow-fail-inside' : ''}${this.cursor.active === i ? ' trow-active' : ''}`;
    el.tmpl = null;
    fill(el, twisty,
      h('span', { class: 'script-label' }, 'script'),
      h('span', { class: 'tname' }, scriptName(sc)),
      n.failInside ? h('span', { class: 'fail-inside', title: 'a section inside failed, errored or aborted' }, 'failed inside') : null,
      summaryBar(sc.summary), passFail(sc.summary), state);
  }

  // Section rows keep their elements and only change text and classes while scrolling.
  sectionTemplate(el) {
    const t = {
      twisty: h('span', { 'aria-hidden': 'true' }),
      dot: h('span'),
      name: h('a', { class: 'tname' }),
      type: h('span', { class: 'ttype' }),
      res: h('span'),
      time: h('span', { class: 'ttime' }),
      inside: h('span', { class: 'fail-inside', title: 'a section inside failed, errored or aborted' }, 'failed inside'),
    };
    t.name.tabIndex = -1;
    el.replaceChildren(t.twisty, t.dot, t.name, t.inside, t.type, t.res, t.time);
    el.tmpl = t;
    return t;
  }

  renderRow(i, el) {
    const ni = this.visible[i];
    const n = this.nodes[ni];
    if (!n) {
      el.replaceChildren();
      el.tmpl = null;
      return;
    }
    const collapsed = this.ui.collapsed.has(n.key);
    el.style.paddingLeft = `${8 + n.depth * 18}px`;
    el.setAttribute('role', 'treeitem');
    el.id = this.rowId(i);
    el.setAttribute('aria-level', String(n.depth + 1));
    if (n.hasChildren) el.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    else el.removeAttribute('aria-expanded');
    if (n.kind === 'script') {
      const twisty = h('span', { class: n.hasChildren ? 'twisty' : 'twisty twisty-leaf', 'aria-hidden': 'true' },
        n.hasChildren ? (collapsed ? '▸' : '▾') : '');
      this.renderScriptRow(n, el, twisty, i);
      return;
    }
    const t = el.tmpl && el.firstChild === el.tmpl.twisty ? el.tmpl : this.sectionTemplate(el);
    const r = n.rec;
    const cls = resultClass(n.result);
    el.className = (this.included && this.included[ni] === 1 ? 'trow trow-context' : 'trow')
      + (cls === 'fail' ? ` trow-fail trow-${/^err/i.test(n.result) ? 'errored' : 'failed'}` : n.failInside ? ' trow-fail-inside' : '')
      + (this.cursor.active === i ? ' trow-active' : '');
    t.inside.hidden = !(n.failInside && cls !== 'fail');
    t.twisty.className = n.hasChildren ? 'twisty' : 'twisty twisty-leaf';
    t.twisty.textContent = n.hasChildren ? (collapsed ? '▸' : '▾') : '';
    t.dot.className = `dot res-bg-${cls}`;
    t.name.href = href(['results', this.rid, 'sections', text(r.id)]);
    t.name.title = n.name;
    t.name.textContent = n.name;
    const type = present(r.section_type) ? text(r.section_type) : '';
    t.type.textContent = type;
    t.type.hidden = type === '';
    t.res.className = `res res-${cls}`;
    t.res.textContent = n.result;
    t.time.textContent = present(r.run_time) ? duration(r.run_time) : '';
  }

  // Keeps the scroll position for the next visit.
  destroy() {
    this.ui.scrollTop = this.viewport.scrollTop;
    this.list.destroy();
  }
}
