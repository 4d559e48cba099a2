// Answers that several views need, fetched once per result. A result's sections can be tens of
// MB, so only the most recently opened results keep theirs.
import { getJSON } from './api.js';

const results = new Map();
const KEEP_SECTIONS = 2;

const enc = encodeURIComponent;

function entry(rid) {
  let e = results.get(rid);
  if (e) results.delete(rid);
  else e = { sections: new Map(), ui: null };
  results.set(rid, e); // most recent last
  const keys = [...results.keys()];
  for (const k of keys.slice(0, Math.max(0, keys.length - KEEP_SECTIONS))) {
    const old = results.get(k);
    old.sections = new Map();
    old.ui = null;
  }
  return e;
}

// A failed request is not kept, so the next visit asks again.
function once(holder, key, load) {
  if (!holder.has(key)) {
    const p = load();
    holder.set(key, p);
    p.catch(() => {
      if (holder.get(key) === p) holder.delete(key);
    });
  }
  return holder.get(key);
}

function plain(e) {
  if (!e.plain) e.plain = new Map();
  return e.plain;
}

export function getOverview(rid) {
  return once(plain(entry(rid)), 'overview', () => getJSON(`results/${enc(rid)}`));
}

export function getScripts(rid) {
  return once(plain(entry(rid)), 'scripts', () => getJSON(`results/${enc(rid)}/scripts`));
}

export function getHealth(rid) {
  return once(plain(entry(rid)), 'health', () => getJSON(`results/${enc(rid)}/health`));
}

export function getFiles(rid) {
  return once(plain(entry(rid)), 'files', () => getJSON(`results/${enc(rid)}/files`));
}

// A script's sections once they arrived whole (they are streamed, so not kept as a promise).
export function cachedSections(rid, index) {
  return entry(rid).sections.get(index);
}

export function keepSections(rid, index, records) {
  entry(rid).sections.set(index, records);
}

// View state of a result page kept across visits (collapsed nodes, scroll position).
export function uiState(rid) {
  const e = entry(rid);
  if (!e.ui) e.ui = { collapsed: new Set(), scrollTop: 0 };
  return e.ui;
}

export function forget(rid) {
  results.delete(rid);
}

// Every section of a result in tree order (scripts in order, each script's sections
// depth-first), as [{id, script, rec, depth, path}] of the failed, errored and aborted ones plus
// the position of every section id, for the failure links of the section page.
export function getFailures(rid, isFailure, order) {
  return once(plain(entry(rid)), 'failures', async () => {
    const scripts = await getScripts(rid);
    const failures = [];
    const position = new Map();
    let pos = 0;
    for (const sc of Array.isArray(scripts) ? scripts : []) {
      let recs = cachedSections(rid, sc.index);
      if (!recs) recs = await getJSON(`results/${enc(rid)}/scripts/${enc(sc.index)}/sections`);
      const path = [];
      order(recs, (r, depth) => {
        path.length = depth;
        path.push(r);
        position.set(String(r.id), pos++);
        if (isFailure(r)) failures.push({ id: String(r.id), script: sc, rec: r, parents: path.slice(0, -1) });
      });
    }
    return { failures, position };
  });
}
