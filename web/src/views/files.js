// The archive's files: a tree on the left, the text of the chosen file on the right.
import { h, href } from '../dom.js';
import { getJSON, isAbort, apiUrl } from '../api.js';
import { getFiles, getOverview } from '../store.js';
import { text, bytes, present, naturalCompare } from '../format.js';
import { textLogView } from '../components/log-view.js';
import { VirtualList } from '../components/virtual-list.js';
import { errorBox, note, loading } from '../components/message.js';
import { finishTree, visibleRows, preorder } from '../tree.js';
import { TreeCursor } from '../tree-keys.js';

const ROW_HEIGHT = 26;
const NOT_TEXT = 'Could not read file.';
const IMAGE = /\.(png|jpe?g|gif|webp|bmp)$/i;
// A file's text is shown whole in the page: bigger files only download.
const MAX_SHOWN_BYTES = 16 * 1024 * 1024;

function parentPath(p) {
  const i = p.lastIndexOf('/');
  return i > 0 ? p.slice(0, i) : null;
}

function ancestors(p) {
  const out = [];
  for (let q = p ? parentPath(p) : null; q; q = parentPath(q)) out.push(q);
  return out;
}

export function mountFiles(root, route, ctx) {
  const rid = route.rid;
  let path = route.query.get('path') || '';
  let dead = false;
  const abort = new AbortController();
  let fileAbort = null;

  const treeStatus = h('div', { class: 'tree-status' });
  const viewport = h('div', { class: 'tree files-tree', role: 'tree', 'aria-label': 'Files', tabindex: '0' });
  const fileBox = h('div', { class: 'file-panel' });
  root.append(h('section', { class: 'page page-files' },
    h('div', { class: 'result-head' }, h('h1', {}, 'Files'),
      h('div', { class: 'subline' }, h('a', { class: 'mono', href: href(['results', rid]) }, rid))),
    h('div', { class: 'files-body' },
      h('aside', { class: 'files-aside' }, treeStatus, viewport),
      fileBox)));
  ctx.setCrumbs([{ label: 'Results', href: '#/results' }, { label: rid, href: href(['results', rid]) }, { label: 'Files' }]);
  ctx.setTitle(`Files (${rid})`);
  getOverview(rid).then((ov) => {
    if (dead || !present(ov.suite_name)) return;
    ctx.setCrumbs([{ label: 'Results', href: '#/results' },
      { label: `${rid} · ${text(ov.suite_name)}`, href: href(['results', rid]) }, { label: 'Files' }]);
  }, () => {});

  let nodes = [];
  let visible = [];
  let byPath = new Map();
  const expanded = new Set();
  const list = new VirtualList(viewport, { rowHeight: ROW_HEIGHT, rowClass: 'trow', renderRow });
  let fileView = null;
  const rawUrl = (p) => apiUrl(`results/${encodeURIComponent(rid)}/raw`, { path: p });
  const downloadLink = (p, label, cls, tabindex = null) => h('a', {
    class: cls, href: rawUrl(p), download: p.split('/').pop(), title: `Download ${p}`, 'aria-label': `Download ${p}`, tabindex,
  }, label);

  viewport.addEventListener('click', (ev) => {
    const row = ev.target.closest('.trow');
    if (row) cursor.setActive(Number(row.dataset.index), false);
    if (!row || ev.target.closest('a')) return;
    const n = nodes[visible[Number(row.dataset.index)]];
    if (n && n.entry.is_dir) toggle(n);
  });

  function toggle(n) {
    if (expanded.has(n.key)) expanded.delete(n.key);
    else expanded.add(n.key);
    relayout();
  }

  // The tree pattern, as in the section tree: one Tab stop, arrows move, Right/Left open and
  // close folders (or go to the first child / the parent), Enter or Space opens a file or a folder.
  const rowId = (i) => `fr-${rid}-${i}`.replace(/[^A-Za-z0-9_-]/g, '_');
  const cursor = new TreeCursor(viewport, list, {
    rowId,
    nodes: () => nodes,
    visible: () => visible,
    opens: (n) => n.entry.is_dir,
    isOpen: (n) => expanded.has(n.key),
    toggle,
    enter: (n) => {
      if (n.entry.is_dir) toggle(n);
      else location.hash = href(['results', rid, 'files'], { path: n.key });
    },
    enterKeys: ['Enter', ' '],
  });
  viewport.addEventListener('focus', () => {
    if (cursor.active >= 0) return;
    const on = visible.findIndex((ni) => nodes[ni].key === path);
    cursor.setActive(on >= 0 ? on : list.visibleRange().first, on >= 0);
  });

  async function loadTree() {
    treeStatus.replaceChildren(loading('the file list'));
    try {
      const entries = await getFiles(rid);
      if (dead) return;
      build(Array.isArray(entries) ? entries : []);
      treeStatus.replaceChildren(...(nodes.length ? [] : [note('The archive holds no files.')]));
    } catch (err) {
      if (dead || isAbort(err)) return;
      treeStatus.replaceChildren(errorBox(err, { context: 'Could not list the files', retry: loadTree }));
    }
  }

  // Entry ids are only unique per folder level, so the tree is rebuilt from the paths.
  function build(entries) {
    nodes = [];
    // Siblings by name as a person reads them (Task-2 before Task-10); the sort is stable.
    const named = (e) => (typeof e.file_name === 'string' ? e.file_name : e.item_path.split('/').pop());
    preorder(entries.filter((e) => e && typeof e.item_path === 'string').sort((a, b) => naturalCompare(named(a), named(b))),
      (e) => e.item_path, (e) => parentPath(e.item_path),
      (e, depth) => nodes.push({ key: e.item_path, depth, entry: e }));
    finishTree(nodes);
    byPath = new Map(nodes.map((n) => [n.key, n]));
    const topDirs = nodes.filter((n) => n.depth === 0 && n.entry.is_dir);
    if (nodes.length <= 200 || topDirs.length === 1) for (const n of topDirs) expanded.add(n.key);
    reveal(path);
  }

  function reveal(p) {
    for (const a of ancestors(p)) expanded.add(a);
    relayout();
    const i = visible.findIndex((ni) => nodes[ni].key === p);
    if (i >= 0) {
      const { first, last } = list.visibleRange();
      if (i < first || i >= last) list.scrollToIndex(i, 'center');
    }
  }

  function relayout() {
    visible = visibleRows(nodes, (n) => n.entry.is_dir && !expanded.has(n.key), null);
    list.setCount(visible.length);
  }

  function renderRow(i, el) {
    const n = nodes[visible[i]];
    if (!n) {
      el.replaceChildren();
      return;
    }
    const e = n.entry;
    el.style.paddingLeft = `${8 + n.depth * 16}px`;
    el.setAttribute('role', 'treeitem');
    el.className = `trow${n.key === path ? ' trow-on' : ''}${cursor.active === i ? ' trow-active' : ''}`;
    el.id = rowId(i);
    const name = text(e.file_name) || n.key;
    if (e.is_dir) {
      const open = expanded.has(n.key);
      el.setAttribute('aria-expanded', open ? 'true' : 'false');
      el.replaceChildren(h('span', { class: 'twisty', 'aria-hidden': 'true' }, open ? '▾' : '▸'),
        h('span', { class: 'ficon ficon-dir', 'aria-hidden': 'true' }),
        h('span', { class: 'tname' }, name));
    } else {
      el.removeAttribute('aria-expanded');
      el.replaceChildren(h('span', { class: 'twisty twisty-leaf', 'aria-hidden': 'true' }),
        h('span', { class: 'ficon ficon-file', 'aria-hidden': 'true' }),
        h('a', { class: 'tname', href: href(['results', rid, 'files'], { path: n.key }), title: n.key, tabindex: '-1' }, name),
        h('span', { class: 'ttime' }, typeof e.file_size === 'number' ? bytes(e.file_size) : ''),
        downloadLink(n.key, '⤓', 'dl', '-1'));
    }
  }

  async function loadFile() {
    if (fileAbort) fileAbort.abort();
    if (fileView) fileView.destroy();
    fileView = null;
    if (!path) {
      fileBox.replaceChildren(note('Choose a file in the tree to read it.'));
      return;
    }
    const want = path;
    fileAbort = new AbortController();
    const title = h('div', { class: 'file-head' }, h('h2', { class: 'mono' }, path), downloadLink(path, 'Download', 'btn btn-small file-download'));
    const body = h('div', { class: 'file-text' }, loading('the file'));
    fileBox.replaceChildren(title, body);
    if (IMAGE.test(path)) {
      const img = h('img', { src: rawUrl(path), alt: `Preview of ${path}` });
      img.addEventListener('error', () => {
        if (want === path) body.replaceChildren(note('This image cannot be shown here; use Download to open it.'));
      });
      body.replaceChildren(h('div', { class: 'image-preview' }, img));
      const entry = byPath.get(want);
      if (entry && typeof entry.entry.file_size === 'number') title.append(h('span', { class: 'muted small' }, bytes(entry.entry.file_size)));
      return;
    }
    try {
      const size = await listedSize(want);
      if (dead || want !== path) return;
      if (size > MAX_SHOWN_BYTES) {
        title.append(h('span', { class: 'muted small' }, bytes(size)));
        body.replaceChildren(note(['This file is too large to show here (', bytes(size), '). ',
          downloadLink(want, 'Download it', 'file-too-large-download'), ' to read it.'], 'file-too-large'));
        return;
      }
      const ans = await getJSON(`results/${encodeURIComponent(rid)}/file`, { path: want }, { signal: fileAbort.signal });
      if (dead || want !== path) return;
      const entry = byPath.get(want);
      title.append(h('span', { class: 'muted small' },
        [present(ans.content_type) ? text(ans.content_type) : '', entry && typeof entry.entry.file_size === 'number' ? bytes(entry.entry.file_size) : '']
          .filter((s) => s).join(' · ')));
      if (!('content_type' in ans) && ans.file_content === NOT_TEXT) {
        body.replaceChildren(note('This file is not text, so it is not shown.'));
        return;
      }
      fileView = textLogView(body, typeof ans.file_content === 'string' ? ans.file_content : '', {
        marks: ans,
        label: 'file', emptyText: 'This file is empty.',
      });
    } catch (err) {
      if (dead || isAbort(err) || want !== path) return;
      body.replaceChildren(errorBox(err, { context: `Could not read ${want}`, retry: loadFile }));
    }
  }

  // The size the listing gives a file, if it lists it.
  async function listedSize(p) {
    try {
      const entries = await getFiles(rid);
      const e = Array.isArray(entries) ? entries.find((x) => x && x.item_path === p) : null;
      return e && typeof e.file_size === 'number' ? e.file_size : 0;
    } catch {
      return 0; // the tree says what went wrong
    }
  }

  loadTree();
  loadFile();

  return {
    update(next) {
      if (next.rid !== rid) return false;
      const p = next.query.get('path') || '';
      if (p !== path) {
        path = p;
        reveal(path);
        list.invalidate();
        loadFile();
      }
      return true;
    },
    destroy() {
      dead = true;
      abort.abort();
      if (fileAbort) fileAbort.abort();
      if (fileView) fileView.destroy();
      list.destroy();
    },
  };
}
