// The result page's failures panel: every failed, errored or aborted section of the tree, with
// the path that leads to it, a link to its first error and the reason it gives.
import { h, href, fill } from '../dom.js';
import { text, present, count, resultClass } from '../format.js';
import { isFailure, scriptName } from '../failures.js';

const FAILURES_SHOWN = 200;

// The names of a tree node's ancestors, script first.
function pathOf(nodes, n) {
  const names = [];
  for (let p = n.parent; p >= 0; p = nodes[p].parent) names.push(nodes[p].kind === 'script' ? scriptName(nodes[p].script) : nodes[p].name);
  return names.reverse();
}

// The result words of the failing sections, for the tree's filter.
export function failureWords(nodes) {
  const words = new Set();
  for (const n of nodes) if (n.kind === 'section' && isFailure(n.rec)) words.add(n.result);
  return words;
}

// Fills `box` (hidden when nothing failed). `summary`: the overview's counters, or null;
// `done`: every script's sections are in; `bigTree`: the tree opened collapsed, with this many
// sections; `onShowOnly` and `onExpandAll`: the panel's buttons.
export function renderFailures(box, { rid, nodes, summary, done, bigTree, onShowOnly, onExpandAll }) {
  const fails = nodes.filter((n) => n.kind === 'section' && isFailure(n.rec));
  if (fails.length === 0) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const items = fails.slice(0, FAILURES_SHOWN).map((n) => {
    const cls = resultClass(n.result);
    return h('li', { class: 'failure' },
      h('a', { class: 'failure-link', href: href(['results', rid, 'sections', text(n.rec.id)], { at: 'error' }) },
        h('span', { class: 'failure-path muted' }, pathOf(nodes, n).map((x) => `${x} › `).join('')),
        h('span', { class: 'failure-name' }, n.name)),
      h('span', { class: `badge res-badge-${cls}` }, n.result),
      present(n.rec.result_reason) ? h('span', { class: 'failure-reason' }, text(n.rec.result_reason)) : null);
  });
  const more = fails.length > FAILURES_SHOWN
    ? h('p', { class: 'muted small' }, `and ${count(fails.length - FAILURES_SHOWN)} more: `,
      h('button', { type: 'button', class: 'linkish', onclick: onShowOnly }, 'show only failures in the tree'))
    : null;
  // Sections of every level are listed (a suite, its test and the step that failed), while the
  // summary counts tests: say so where the two figures differ.
  const sum = summary;
  const bad = sum ? ['fail', 'error', 'abort'].reduce((t, k) => t + (typeof sum[k] === 'number' ? sum[k] : 0), 0) : null;
  fill(box,
    h('h2', {}, `Failed sections (${count(fails.length)})`, done ? '' : h('span', { class: 'muted small' }, ' · still loading')),
    h('p', { class: 'muted small failures-note' }, 'Failed, errored and aborted sections, at every level of the tree',
      bad != null && bad !== fails.length ? `; the summary counts ${count(bad)} failed ${bad === 1 ? 'test' : 'tests'}.` : '.'),
    h('ul', { class: 'failure-list' }, items), more,
    bigTree != null ? h('p', { class: 'muted small big-note' }, `This result has ${count(bigTree)} sections: the tree opens collapsed to the failing paths. `,
      h('button', { type: 'button', class: 'linkish', onclick: onExpandAll }, 'Expand all')) : null);
}

// The panel follows the tree while its sections stream in: redrawn at most every half second,
// and at once when all are in.
export class FailuresPanel {
  // done(): every script's sections are in. state(): { nodes, summary, bigTree } as
  // renderFailures takes them.
  constructor(box, { rid, done, state, onShowOnly, onExpandAll }) {
    this.box = box;
    this.rid = rid;
    this.done = done;
    this.state = state;
    this.onShowOnly = onShowOnly;
    this.onExpandAll = onExpandAll;
    this.timer = 0;
    this.dead = false;
  }

  schedule() {
    if (this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = 0;
      if (!this.dead) this.render();
    }, this.done() ? 0 : 500);
  }

  render() {
    renderFailures(this.box, {
      rid: this.rid, ...this.state(), done: this.done(), onShowOnly: this.onShowOnly, onExpandAll: this.onExpandAll,
    });
  }

  destroy() {
    this.dead = true;
    clearTimeout(this.timer);
  }
}
