// One result: job facts, the summary drawn, the scripts, and one section tree over every
// script with expand/collapse, a filter by result and a search by name. The tree, its filter
// and the failures panel are parts of their own (result-tree.js, result-filter.js,
// result-failures.js); this page loads the data and puts them together.
import { h, href } from '../dom.js';
import { isAbort, streamJSONList } from '../api.js';
import { getOverview, getScripts, getHealth, uiState, forget, cachedSections, keepSections } from '../store.js';
import { text, present, duration, count, formatName, timestamp } from '../format.js';
import { summaryBar, summaryRing, counterList, passFail } from '../components/summary.js';
import { errorBox, note, loading } from '../components/message.js';
import { scriptName, pathText } from '../failures.js';
import { FailuresPanel, failureWords } from './result-failures.js';
import { SectionFilter } from './result-filter.js';
import { SectionTree, ScriptSections } from './result-tree.js';

const PARALLEL_SCRIPTS = 4;
const RELINK_MS = 250;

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
    if (!failBox.hidden) failures.schedule();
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
  const perScript = new Map(); // script index -> ScriptSections
  const abort = new AbortController();

  const filter = new SectionFilter(route.query, {
    nodes: () => tree.nodes,
    refilter,
    toTop: () => tree.list.scrollToIndex(0),
  });
  const stats = h('span', { class: 'tree-stats muted' });
  const treeStatus = h('div', { class: 'tree-status' });
  const viewport = h('div', { class: 'tree', role: 'tree', 'aria-label': 'Sections', tabindex: '0' });
  treeBox.append(
    h('div', { class: 'toolbar' }, filter.search, filter.chips,
      h('div', { class: 'toolbar-end' },
        stats,
        h('button', { type: 'button', class: 'btn', onclick: () => tree.expandAll(true) }, 'Expand all'),
        h('button', { type: 'button', class: 'btn', onclick: () => tree.expandAll(false) }, 'Collapse all'))),
    treeStatus, viewport);
  const tree = new SectionTree(viewport, { rid, ui, panel: treeBox, onLayout: showCounts, onRetry: loadScript });

  const failures = new FailuresPanel(failBox, {
    rid,
    done: allDone,
    state: () => ({ nodes: tree.nodes, summary: summaryOf, bigTree: tree.openedCollapsed ? tree.sections : null }),
    onShowOnly: () => {
      filter.only(failureWords(tree.nodes));
      treeBox.scrollIntoView({ block: 'start' });
    },
    onExpandAll: () => tree.expandAll(true),
  });

  async function loadScripts() {
    treeStatus.replaceChildren(loading('the scripts'));
    try {
      const ans = await getScripts(rid);
      if (dead) return;
      scripts = Array.isArray(ans) ? ans : [];
      treeStatus.replaceChildren();
      renderScripts();
      for (const sc of scripts) perScript.set(sc.index, new ScriptSections(sc));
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

  async function loadScript(index) {
    const sc = scripts.find((x) => x.index === index);
    const st = new ScriptSections(sc);
    perScript.set(index, st);
    scheduleRelink();
    const take = (items) => {
      st.add(items);
      scheduleRelink();
    };
    try {
      const cached = cachedSections(rid, index);
      if (cached) take(cached);
      else await streamJSONList(`results/${encodeURIComponent(rid)}/scripts/${encodeURIComponent(index)}/sections`, null, { signal: abort.signal, onBatch: take });
      if (dead) return;
      st.finish();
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
            h('button', { type: 'button', class: 'linkish', title: 'Show in the section tree', onclick: () => tree.reveal(sc.index) },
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
    tree.relink(scripts.map((sc) => perScript.get(sc.index)), allDone());
    filter.renderChips();
    refilter();
    failures.schedule();
    tree.restore(allDone());
    lastRelink = performance.now();
    relinkCost = lastRelink - t0;
  }

  function allDone() {
    return scripts.every((sc) => {
      const st = perScript.get(sc.index);
      return st.done || st.error;
    });
  }

  function refilter() {
    tree.included = filter.match(tree.nodes);
    tree.relayout();
  }

  // The tree's counts, and whether anything is still on its way.
  function showCounts() {
    const states = scripts.map((sc) => perScript.get(sc.index));
    const pending = states.filter((st) => !st.done && !st.error).length;
    const failed = states.filter((st) => st.error).length;
    stats.textContent = (filter.filtering()
      ? `${count(filter.hits)} of ${count(tree.sections)} sections match`
      : `${count(tree.sections)} sections`)
      + (pending > 0 ? ` · loading ${pending} of ${scripts.length} scripts…` : failed ? ` · ${failed} script${failed === 1 ? '' : 's'} failed` : '');
    if (scripts.length && pending === 0 && filter.filtering() && filter.hits === 0) {
      treeStatus.replaceChildren(note('No section matches the filter.', 'note-inline'));
    } else if (treeStatus.firstChild && treeStatus.firstChild.classList.contains('note-inline')) {
      treeStatus.replaceChildren();
    }
  }

  loadOverview();
  loadScripts();

  return {
    update(next) {
      if (next.rid !== rid) return false;
      filter.update(next.query);
      return true;
    },
    destroy() {
      dead = true;
      abort.abort();
      filter.destroy();
      failures.destroy();
      tree.destroy();
      clearTimeout(relinkTimer);
    },
  };
}
