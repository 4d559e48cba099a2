// One result: job facts, the summary drawn, the scripts, and one section tree over every
// script with expand/collapse, a filter by result and a search by name.
import { h, href, fill } from '../dom.js';
import { isAbort, streamJSONList } from '../api.js';
import { replaceQuery } from '../router.js';
import { getOverview, getScripts, getHealth, uiState, forget, cachedSections, keepSections } from '../store.js';
import { text, present, duration, count, resultClass, resultWord, formatName, timestamp } from '../format.js';
import { summaryBar, summaryRing, counterList, passFail } from '../components/summary.js';
import { errorBox, note, loading } from '../components/message.js';
import { VirtualList } from '../components/virtual-list.js';
import { finishTree, visibleRows, includeMatches, preorder, PreorderAppender } from '../tree.js';
import { scriptName, pathText } from '../failures.js';
import { renderFailures as renderFailureList, failureWords } from './result-failures.js';

const ROW_HEIGHT = 28;
const PARALLEL_SCRIPTS = 4;
const RELINK_MS = 250;
const NO_RESULT = '~none'; // URL token for sections without a result word
// Above this many sections the tree opens collapsed down to the failing paths.
const BIG_TREE = 5000;

const FACTS = [
  ['suite_name', 'Suite'],
  ['result_id', 'Result id'],
  ['result_format', 'Format', formatName],
  ['submitter', 'Submitter'],
  ['user', 'User'],
  ['testbed', 'Testbed'],
  ['start_time', 'Started', (v) => h('span', { class: 'time' }, timestamp(v))],
  ['stop_time', 'Stopped', (v) => h('span', { class: 'time' }, timestamp(v))],
  ['run_time', 'Run time', (v) => h('span', { class: 'time' }, duration(v))],
  ['exec_host', 'Host'],
  ['job', 'Job'],
  ['component', 'Component'],
  ['branch', 'Branch'],
  ['related_id', 'Related id'],
  ['created_by', 'Created by'],
  ['archive_location', 'Archive'],
];

export function mountResult(root, route, ctx) {
  const rid = route.rid;
  const ui = uiState(rid);
  let dead = false;

  const head = h('div', { class: 'result-head' }, loading('the result'));
  const cards = h('div', { class: 'cards' });
  const extra = h('div', { class: 'extra' });
  const scriptsBox = h('div', { class: 'scripts-box' });
  const treeBox = h('section', { class: 'tree-panel' });
  // Without the overview the rest would only repeat its error.
  const failBox = h('section', { class: 'failures', 'aria-label': 'Failures', hidden: true });
  const rest = h('div', {}, extra, failBox, h('h2', {}, 'Scripts'), scriptsBox, h('h2', { id: 'sections' }, 'Sections'), treeBox);
  root.append(h('section', { class: 'page page-result' }, head, cards, rest));
  ctx.setCrumbs([{ label: 'Results', href: '#/results' }, { label: rid }]);
  ctx.setTitle(rid);

  // ---- overview ----
  async function loadOverview() {
    head.replaceChildren(loading('the result'));
    cards.replaceChildren();
    try {
      const ov = await getOverview(rid);
      if (dead) return;
      rest.hidden = false;
      renderOverview(ov);
    } catch (err) {
      if (dead || isAbort(err)) return;
      rest.hidden = true;
      if (unreadable(err)) {
        showUnreadable(err);
        return;
      }
      head.replaceChildren(errorBox(err, {
        context: `Could not load result ${rid}`,
        retry: () => {
          forget(rid);
          loadOverview();
          if (!scripts.length) loadScripts();
        },
      }));
    }
  }

  let summaryOf = null; // the overview's counters, for the failures panel

  // An archive that no reader could read: the server says why, reader by reader.
  const unreadable = (err) => err && err.status === 500 && err.body && Array.isArray(err.body.errors);

  function showUnreadable(err) {
    ctx.setTitle(`${rid} could not be read`);
    const reasons = err.body.errors.filter((e) => e && typeof e === 'object');
    head.replaceChildren(
      h('h1', {}, 'This result could not be read'),
      h('div', { class: 'subline' }, h('span', { class: 'mono' }, rid),
        h('span', { class: 'badge badge-errored' }, 'errored'),
        h('a', { class: 'btn', href: href(['results', rid, 'files']) }, 'Files')),
      h('div', { class: 'message message-error unreadable', role: 'alert' },
        h('p', { class: 'message-detail' }, err.message),
        reasons.length
          ? h('ul', { class: 'unreadable-reasons' }, reasons.map((e) => h('li', {},
            present(e.file) ? h('span', { class: 'mono' }, `${text(e.file)}: `) : null, text(e.message))))
          : null));
  }

  function renderOverview(ov) {
    summaryOf = ov.summary && typeof ov.summary === 'object' ? ov.summary : null;
    if (failTimer === 0 && !failBox.hidden) scheduleFailures();
    const title = present(ov.suite_name) ? text(ov.suite_name) : rid;
    ctx.setCrumbs([{ label: 'Results', href: '#/results' }, { label: `${rid} · ${title}` }]);
    ctx.setTitle(`${title} (${rid})`);
    head.replaceChildren(
      h('h1', {}, title),
      h('div', { class: 'subline' },
        h('span', { class: 'mono' }, rid),
        present(ov.result_format) ? h('span', { class: 'badge format-name' }, formatName(ov.result_format)) : null,
        h('a', { class: 'btn', href: href(['results', rid, 'files']) }, 'Files')));
    const unread = unreadReasons(ov.errors);
    if (unread) head.append(unread);
    const facts = h('dl', { class: 'facts' });
    for (const [key, label, fmt] of FACTS) {
      if (!present(ov[key])) continue;
      facts.append(h('div', {}, h('dt', {}, label), h('dd', {}, fmt ? fmt(ov[key]) : text(ov[key]))));
    }
    cards.replaceChildren(
      h('div', { class: 'card card-facts' }, h('h2', {}, 'Job'), facts),
      h('div', { class: 'card card-summary' }, h('h2', {}, 'Summary'),
        h('div', { class: 'summary-top' }, summaryRing(ov.summary), counterList(ov.summary)),
        summaryBar(ov.summary, { large: true })));
    const all = h('table', { class: 'table kv' }, h('tbody', {},
      Object.entries(ov).filter(([k]) => k !== 'summary').map(([k, v]) =>
        h('tr', {}, h('th', {}, k), h('td', {}, text(v))))));
    extra.replaceChildren(h('details', { class: 'fold' }, h('summary', {}, 'All job fields'), all));
    loadHealth();
  }

  // Result files that were there and could not be read come first: what follows stands in.
  function unreadReasons(errors) {
    if (!Array.isArray(errors) || !errors.length) return null;
    return h('div', { class: 'reason-banner reason-fail unread-reasons', role: 'alert' },
      h('strong', {}, 'The results could not be read'),
      errors.map((e) => h('div', { class: 'mono small' }, `${text(e && e.file)}: ${text(e && e.message)}`)));
  }

  async function loadHealth() {
    try {
      const health = await getHealth(rid);
      if (dead || health == null) return;
      extra.append(h('details', { class: 'fold' }, h('summary', {}, 'Health record'),
        h('pre', { class: 'json' }, JSON.stringify(health, null, 2))));
    } catch (err) {
      if (dead || isAbort(err)) return;
      extra.append(h('details', { class: 'fold' }, h('summary', {}, 'Health record'),
        errorBox(err, { context: 'Could not load the health record' })));
    }
  }

  // ---- scripts and the section tree ----
  // Each script's sections stream in; their nodes are made once, as they arrive, and the
  // whole tree is relinked (a few linear passes) at most every RELINK_MS while they do.
  let scripts = [];
  const perScript = new Map(); // script index -> { recs, appender, nodes, done, error, node }
  let nodes = [];
  let visible = [];
  let included = null;
  let hits = 0;
  let totalSections = 0;
  const filter = {
    words: new Set(route.query.getAll('result').map((w) => (w === NO_RESULT ? '' : resultWord(w)))),
    q: route.query.get('q') || '',
  };
  const abort = new AbortController();

  const search = h('input', {
    type: 'search', class: 'search', placeholder: 'Search section names', value: filter.q,
    'aria-label': 'Search section names',
  });
  const chips = h('div', { class: 'chips', role: 'group', 'aria-label': 'Filter by result' });
  const stats = h('span', { class: 'tree-stats muted' });
  const treeStatus = h('div', { class: 'tree-status' });
  const viewport = h('div', { class: 'tree', role: 'tree', 'aria-label': 'Sections', tabindex: '0' });
  treeBox.append(
    h('div', { class: 'toolbar' }, search, chips,
      h('div', { class: 'toolbar-end' },
        stats,
        h('button', { type: 'button', class: 'btn', onclick: () => expandAll(true) }, 'Expand all'),
        h('button', { type: 'button', class: 'btn', onclick: () => expandAll(false) }, 'Collapse all'))),
    treeStatus, viewport);
  const list = new VirtualList(viewport, { rowHeight: ROW_HEIGHT, rowClass: 'trow', renderRow });
  let restoreScroll = ui.scrollTop;

  let searchTimer = 0;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      filter.q = search.value;
      replaceQuery({ q: filter.q.trim() });
      refilter();
    }, 150);
  });

  // The tree pattern: the tree holds the focus and points at its active row.
  let active = -1; // index into visible
  const rowId = (i) => `tr-${rid}-${i}`.replace(/[^A-Za-z0-9_-]/g, '_');
  function setActive(i, scroll = true) {
    if (visible.length === 0) return;
    active = Math.max(0, Math.min(visible.length - 1, i));
    if (scroll) {
      const { first, last } = list.visibleRange();
      if (active < first || active >= last - 1) list.scrollToIndex(active, 'center');
    }
    viewport.setAttribute('aria-activedescendant', rowId(active));
    list.invalidate();
  }
  viewport.addEventListener('focus', () => {
    if (active < 0) setActive(list.visibleRange().first, false);
  });
  viewport.addEventListener('keydown', (ev) => {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const n = active >= 0 ? nodes[visible[active]] : null;
    const page = Math.max(1, Math.floor(viewport.clientHeight / ROW_HEIGHT) - 1);
    switch (ev.key) {
      case 'ArrowDown': setActive(active + 1); break;
      case 'ArrowUp': setActive(active - 1); break;
      case 'PageDown': setActive(active + page); break;
      case 'PageUp': setActive(active - page); break;
      case 'Home': setActive(0); break;
      case 'End': setActive(visible.length - 1); break;
      case 'ArrowRight':
        if (!n || !n.hasChildren) break;
        if (ui.collapsed.has(n.key)) toggle(n);
        else setActive(active + 1);
        break;
      case 'ArrowLeft':
        if (!n) break;
        if (n.hasChildren && !ui.collapsed.has(n.key)) toggle(n);
        else if (n.parent >= 0) setActive(visible.indexOf(n.parent));
        break;
      case 'Enter':
        if (!n) break;
        if (n.kind === 'section') location.hash = href(['results', rid, 'sections', text(n.rec.id)]);
        else toggle(n);
        break;
      default: return;
    }
    ev.preventDefault();
  });

  function onKey(ev) {
    if (ev.key !== '/' || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    ev.preventDefault();
    search.focus();
    search.select();
  }
  document.addEventListener('keydown', onKey);

  viewport.addEventListener('click', (ev) => {
    const row = ev.target.closest('.trow');
    if (row) setActive(Number(row.dataset.index), false);
    if (!row || ev.target.closest('a')) return;
    const retry = ev.target.closest('[data-retry]');
    if (retry) {
      loadScript(Number(retry.dataset.retry));
      return;
    }
    const n = nodes[visible[Number(row.dataset.index)]];
    if (n && n.hasChildren && !getSelection().toString()) toggle(n);
  });

  async function loadScripts() {
    treeStatus.replaceChildren(loading('the scripts'));
    try {
      const ans = await getScripts(rid);
      if (dead) return;
      scripts = Array.isArray(ans) ? ans : [];
      treeStatus.replaceChildren();
      renderScripts();
      for (const sc of scripts) perScript.set(sc.index, newScriptState(sc));
      relink();
      const queue = scripts.map((sc) => sc.index);
      const worker = async () => {
        while (queue.length && !dead) await loadScript(queue.shift());
      };
      for (let i = 0; i < PARALLEL_SCRIPTS; i++) worker();
    } catch (err) {
      if (dead || isAbort(err)) return;
      scriptsBox.replaceChildren();
      treeStatus.replaceChildren(errorBox(err, { context: 'Could not load the scripts', retry: loadScripts }));
    }
  }

  function makeNode(r, depth) {
    const name = text(r.section_name) || text(r.section_id) || `section ${text(r.id)}`;
    return {
      kind: 'section', key: `x${text(r.id)}`, depth, rec: r, name,
      nameLower: name.toLowerCase(), result: resultWord(r.result),
    };
  }

  function newScriptState(sc) {
    return {
      recs: [], appender: new PreorderAppender(makeNode, 1), nodes: null, done: false, error: null,
      node: { kind: 'script', key: `s${sc.index}`, depth: 0, script: sc, state: null },
    };
  }

  async function loadScript(index) {
    const sc = scripts.find((x) => x.index === index);
    const st = newScriptState(sc);
    perScript.set(index, st);
    scheduleRelink();
    const take = (items) => {
      for (const r of items) st.recs.push(r);
      st.appender.add(items);
      scheduleRelink();
    };
    try {
      const cached = cachedSections(rid, index);
      if (cached) take(cached);
      else await streamJSONList(`results/${encodeURIComponent(rid)}/scripts/${encodeURIComponent(index)}/sections`, null, { signal: abort.signal, onBatch: take });
      if (dead) return;
      if (!st.appender.ordered) {
        st.nodes = [];
        preorder(st.recs, (r) => (r.id == null ? null : String(r.id)), (r) => (r.parent_id == null ? null : String(r.parent_id)),
          (r, depth) => st.nodes.push(makeNode(r, depth)), 1);
      }
      st.done = true;
      if (!cached) keepSections(rid, index, st.recs);
    } catch (err) {
      if (dead || isAbort(err)) return;
      st.error = err;
    }
    scheduleRelink();
  }

  function renderScripts() {
    if (scripts.length === 0) {
      scriptsBox.replaceChildren(note('This result has no scripts.'));
      return;
    }
    scriptsBox.replaceChildren(h('table', { class: 'table scripts-table' },
      h('thead', {}, h('tr', {}, h('th', { class: 'num' }, '#'), h('th', {}, 'Script'), h('th', {}, 'Task id'),
        h('th', { class: 'num' }, 'Tasks'), h('th', { class: 'num' }, 'Sections'), h('th', { class: 'bar-col' }, 'Pass / fail'))),
      h('tbody', {}, scripts.map((sc) => {
        const meta = sc.meta || {};
        return h('tr', {},
          h('td', { class: 'num' }, text(sc.index)),
          h('td', {},
            h('button', { type: 'button', class: 'linkish', title: 'Show in the section tree', onclick: () => reveal(sc.index) },
              scriptName(sc)),
            present(meta.path) ? h('div', { class: 'muted mono small' }, pathText(text(meta.path))) : null),
          h('td', { class: 'mono small' }, text(meta.task_id)),
          h('td', { class: 'num' }, count(sc.summary && sc.summary.total_tasks)),
          h('td', { class: 'num' }, count(sc.section_count)),
          h('td', { class: 'bar-col' }, h('div', { class: 'bar-cell' }, summaryBar(sc.summary), passFail(sc.summary))));
      }))));
  }

  let relinkTimer = 0;
  let lastRelink = -Infinity;
  let relinkCost = 0;
  function scheduleRelink() {
    if (relinkTimer) return;
    // Relinking grows with the tree: keep it to a small share of the time while data streams.
    const wait = Math.max(0, lastRelink + Math.max(RELINK_MS, relinkCost * 8) - performance.now());
    relinkTimer = setTimeout(() => {
      relinkTimer = 0;
      if (!dead) relink();
    }, wait);
  }

  function relink() {
    const t0 = performance.now();
    nodes = [];
    totalSections = 0;
    for (const sc of scripts) {
      const st = perScript.get(sc.index);
      nodes.push(st.node);
      st.node.state = st;
      const own = st.nodes || st.appender.nodes;
      for (let i = 0; i < own.length; i++) nodes.push(own[i]);
      totalSections += st.recs.length;
    }
    finishTree(nodes);
    rollUp();
    autoCollapse();
    renderChips();
    refilter();
    scheduleFailures();
    if (restoreScroll && allDone()) {
      viewport.scrollTop = restoreScroll;
      restoreScroll = 0;
    }
    lastRelink = performance.now();
    relinkCost = lastRelink - t0;
  }

  // The worst result goes up to every ancestor: a parent of a failure is "failed inside".
  function rollUp() {
    for (const n of nodes) n.failInside = false;
    for (let i = nodes.length - 1; i >= 0; i--) {
      const n = nodes[i];
      if (n.parent < 0) continue;
      if (n.failInside || (n.kind === 'section' && resultClass(n.result) === 'fail')) nodes[n.parent].failInside = true;
    }
  }

  // A big result opens showing the way to its failures only, once, when it has arrived.
  function autoCollapse() {
    if (ui.autoCollapsed || !allDone() || totalSections <= BIG_TREE) return;
    ui.autoCollapsed = true;
    if (ui.collapsed.size > 0) return; // the user's own choice, from an earlier visit
    for (const n of nodes) if (n.hasChildren && !n.failInside) ui.collapsed.add(n.key);
    bigNote = true;
  }
  let bigNote = false;

  let failTimer = 0;
  function scheduleFailures() {
    if (failTimer) return;
    failTimer = setTimeout(() => {
      failTimer = 0;
      if (!dead) renderFailures();
    }, allDone() ? 0 : 500);
  }

  function renderFailures() {
    renderFailureList(failBox, {
      rid, nodes, summary: summaryOf, done: allDone(), bigTree: bigNote ? totalSections : null,
      onShowOnly: showOnlyFailures, onExpandAll: () => expandAll(true),
    });
  }

  function showOnlyFailures() {
    const words = failureWords(nodes);
    filter.words = words;
    replaceQuery({ result: [...words].map((x) => (x === '' ? NO_RESULT : x)) });
    renderChips();
    refilter();
    treeBox.scrollIntoView({ block: 'start' });
  }

  function allDone() {
    return scripts.every((sc) => {
      const st = perScript.get(sc.index);
      return st.done || st.error;
    });
  }

  function filtering() {
    return filter.words.size > 0 || filter.q.trim() !== '';
  }

  function refilter() {
    if (filtering()) {
      const q = filter.q.trim().toLowerCase();
      const res = includeMatches(nodes, (n) => n.kind === 'section'
        && (filter.words.size === 0 || filter.words.has(n.result))
        && (q === '' || n.nameLower.includes(q)));
      included = res.included;
      hits = res.hits;
      // Script rows stay, so a script without matches still says so.
      let script = null;
      nodes.forEach((n, i) => {
        if (n.kind === 'script') {
          script = n;
          n.hits = 0;
          if (!included[i]) included[i] = 1;
        } else if (included[i] === 2) {
          script.hits++;
        }
      });
    } else {
      included = null;
    }
    relayout();
  }

  function relayout() {
    visible = visibleRows(nodes, (n) => ui.collapsed.has(n.key), included);
    list.setCount(visible.length);
    const states = scripts.map((sc) => perScript.get(sc.index));
    const pending = states.filter((st) => !st.done && !st.error).length;
    const failed = states.filter((st) => st.error).length;
    stats.textContent = (filtering()
      ? `${count(hits)} of ${count(totalSections)} sections match`
      : `${count(totalSections)} sections`)
      + (pending > 0 ? ` · loading ${pending} of ${scripts.length} scripts…` : failed ? ` · ${failed} script${failed === 1 ? '' : 's'} failed` : '');
    if (scripts.length && pending === 0 && filtering() && hits === 0) {
      treeStatus.replaceChildren(note('No section matches the filter.', 'note-inline'));
    } else if (treeStatus.firstChild && treeStatus.firstChild.classList.contains('note-inline')) {
      treeStatus.replaceChildren();
    }
  }

  function renderChips() {
    const counts = new Map();
    for (const n of nodes) if (n.kind === 'section') counts.set(n.result, (counts.get(n.result) || 0) + 1);
    const order = ['fail', 'block', 'passx', 'other', 'running', 'skip', 'pass', 'none'];
    const words = [...new Set([...counts.keys(), ...filter.words])].sort((a, b) =>
      order.indexOf(resultClass(a)) - order.indexOf(resultClass(b)) || (counts.get(b) || 0) - (counts.get(a) || 0));
    chips.replaceChildren(...words.map((w) => {
      const on = filter.words.has(w);
      return h('button', {
        type: 'button', class: `chip res-chip-${resultClass(w)}${on ? ' chip-on' : ''}`,
        'aria-pressed': on ? 'true' : 'false', dataset: { result: w },
        onclick: () => toggleWord(w),
      }, h('span', { class: `dot res-bg-${resultClass(w)}` }), w === '' ? 'no result' : w,
      h('span', { class: 'chip-count' }, count(counts.get(w) || 0)));
    }));
    if (filtering()) {
      chips.append(h('button', { type: 'button', class: 'chip chip-clear', onclick: clearFilter }, 'Clear filter'));
    }
  }

  function toggleWord(w) {
    if (filter.words.has(w)) filter.words.delete(w);
    else filter.words.add(w);
    replaceQuery({ result: [...filter.words].map((x) => (x === '' ? NO_RESULT : x)) });
    renderChips();
    refilter();
    list.scrollToIndex(0);
  }

  function clearFilter() {
    filter.words.clear();
    filter.q = '';
    search.value = '';
    replaceQuery({ result: [], q: '' });
    renderChips();
    refilter();
  }

  function toggle(n) {
    if (ui.collapsed.has(n.key)) ui.collapsed.delete(n.key);
    else ui.collapsed.add(n.key);
    relayout();
  }

  function expandAll(open) {
    ui.collapsed.clear();
    if (!open) for (const n of nodes) if (n.hasChildren) ui.collapsed.add(n.key);
    relayout();
  }

  function reveal(index) {
    const key = `s${index}`;
    ui.collapsed.delete(key);
    relayout();
    const i = visible.findIndex((ni) => nodes[ni].key === key);
    treeBox.scrollIntoView({ block: 'start' });
    if (i >= 0) list.scrollToIndex(i);
  }

  function renderScriptRow(n, el, twisty, i) {
    const sc = n.script;
    const st = n.state;
    const meta = sc.meta || {};
    let state;
    if (st && st.error) {
      state = h('span', { class: 'trow-error' }, `Could not load the sections: ${st.error.message} `,
        h('button', { type: 'button', class: 'btn btn-small', dataset: { retry: String(sc.index) } }, 'Try again'));
    } else if (!st || !st.done) {
      state = h('span', { class: 'muted' }, `loading sections… ${st && st.recs.length ? count(st.recs.length) : ''}`);
    } else {
      const here = n.hits || 0;
      const matchNote = !included ? '' : here === 0 ? ' · no match' : ` · ${count(here)} match${here === 1 ? '' : 'es'}`;
      state = h('span', { class: 'muted' }, `${count(st.recs.length)} sections${matchNote}`);
    }
    el.className = `trow trow-script${n.failInside ? ' trow-fail-inside' : ''}${active === i ? ' trow-active' : ''}`;
    el.tmpl = null;
    fill(el, twisty,
      h('span', { class: 'script-label' }, 'script'),
      h('span', { class: 'tname' }, scriptName(sc)),
      n.failInside ? h('span', { class: 'fail-inside', title: 'a section inside failed, errored or aborted' }, 'failed inside') : null,
      summaryBar(sc.summary), passFail(sc.summary), state);
  }

  // Section rows keep their elements and only change text and classes while scrolling.
  function sectionTemplate(el) {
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

  function renderRow(i, el) {
    const ni = visible[i];
    const n = nodes[ni];
    if (!n) {
      el.replaceChildren();
      el.tmpl = null;
      return;
    }
    const collapsed = ui.collapsed.has(n.key);
    el.style.paddingLeft = `${8 + n.depth * 18}px`;
    el.setAttribute('role', 'treeitem');
    el.id = rowId(i);
    el.setAttribute('aria-level', String(n.depth + 1));
    if (n.hasChildren) el.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    else el.removeAttribute('aria-expanded');
    if (n.kind === 'script') {
      const twisty = h('span', { class: n.hasChildren ? 'twisty' : 'twisty twisty-leaf', 'aria-hidden': 'true' },
        n.hasChildren ? (collapsed ? '▸' : '▾') : '');
      renderScriptRow(n, el, twisty, i);
      return;
    }
    const t = el.tmpl && el.firstChild === el.tmpl.twisty ? el.tmpl : sectionTemplate(el);
    const r = n.rec;
    const cls = resultClass(n.result);
    el.className = (included && included[ni] === 1 ? 'trow trow-context' : 'trow')
      + (cls === 'fail' ? ` trow-fail trow-${/^err/i.test(n.result) ? 'errored' : 'failed'}` : n.failInside ? ' trow-fail-inside' : '')
      + (active === i ? ' trow-active' : '');
    t.inside.hidden = !(n.failInside && cls !== 'fail');
    t.twisty.className = n.hasChildren ? 'twisty' : 'twisty twisty-leaf';
    t.twisty.textContent = n.hasChildren ? (collapsed ? '▸' : '▾') : '';
    t.dot.className = `dot res-bg-${cls}`;
    t.name.href = href(['results', rid, 'sections', text(r.id)]);
    t.name.title = n.name;
    t.name.textContent = n.name;
    const type = present(r.section_type) ? text(r.section_type) : '';
    t.type.textContent = type;
    t.type.hidden = type === '';
    t.res.className = `res res-${cls}`;
    t.res.textContent = n.result;
    t.time.textContent = present(r.run_time) ? duration(r.run_time) : '';
  }

  loadOverview();
  loadScripts();

  return {
    update(next) {
      if (next.rid !== rid) return false;
      // Same result, another query: typed into the address bar, so take the filter from it.
      const words = new Set(next.query.getAll('result').map((w) => (w === NO_RESULT ? '' : resultWord(w))));
      const q = next.query.get('q') || '';
      if (q !== filter.q || words.size !== filter.words.size || [...words].some((w) => !filter.words.has(w))) {
        filter.words = words;
        filter.q = q;
        search.value = q;
        renderChips();
        refilter();
      }
      return true;
    },
    destroy() {
      dead = true;
      abort.abort();
      document.removeEventListener('keydown', onKey);
      clearTimeout(failTimer);
      ui.scrollTop = viewport.scrollTop;
      clearTimeout(searchTimer);
      clearTimeout(relinkTimer);
      list.destroy();
    },
  };
}
