// What counts as a failure when leading to one: failed, errored and aborted sections.
import { h } from './dom.js';
import { text, present, resultClass } from './format.js';
import { preorder } from './tree.js';

export function isFailure(rec) {
  return rec != null && resultClass(rec.result) === 'fail';
}

// A script's name; a script without one is known by its task id.
export function scriptName(sc) {
  const meta = (sc && sc.meta) || {};
  return text(meta.name) || (present(meta.task_id) ? text(meta.task_id) : `script ${text(sc && sc.index)}`);
}

export function sectionName(r) {
  return text(r.section_name) || text(r.section_id) || `section ${text(r.id)}`;
}

// A script's section records in tree order, whatever order they came in.
export function inTreeOrder(recs, visit) {
  preorder(recs, (r) => (r.id == null ? null : String(r.id)), (r) => (r.parent_id == null ? null : String(r.parent_id)), visit);
}

// A file path that wraps after its slashes rather than inside a name.
export function pathText(p, cls = 'path') {
  const parts = String(p).split(/(?<=\/)/);
  const el = h('span', { class: cls });
  parts.forEach((part, i) => {
    el.append(part);
    if (i < parts.length - 1) el.append(h('wbr'));
  });
  return el;
}
