// Result counts drawn: a stacked bar, a success-rate ring and labelled counters.
import { h, svg } from '../dom.js';
import { counters, count, percent, successRate } from '../format.js';

export function summaryBar(summary, { large = false } = {}) {
  const parts = counters(summary).filter((c) => c.value > 0);
  const total = parts.reduce((s, c) => s + c.value, 0);
  const bar = h('div', { class: 'sbar' + (large ? ' sbar-large' : ''), role: 'img' });
  if (total === 0) {
    bar.classList.add('sbar-empty');
    bar.setAttribute('aria-label', 'no results counted');
    bar.title = 'no results counted';
    return bar;
  }
  const label = parts.map((c) => `${c.value} ${c.label}`).join(', ');
  bar.setAttribute('aria-label', label);
  bar.title = label;
  for (const c of parts) {
    bar.append(h('span', { class: `seg res-bg-${c.cls}`, style: { flexGrow: String(c.value) } }));
  }
  return bar;
}

// "12 / 3" style pass and fail figures beside a bar in tables.
export function passFail(summary) {
  const cs = counters(summary);
  const sum = (cls) => cs.filter((c) => c.cls === cls).reduce((s, c) => s + c.value, 0);
  return h('span', { class: 'passfail' },
    h('span', { class: 'res-pass', title: 'passed' }, count(sum('pass'))),
    ' / ',
    h('span', { class: 'res-fail', title: 'failed, errored or aborted' }, count(sum('fail'))));
}

export function summaryRing(summary) {
  const rate = successRate(summary);
  const r = 42;
  const circ = 2 * Math.PI * r;
  const frac = rate == null ? 0 : Math.max(0, Math.min(100, rate)) / 100;
  const cls = rate == null ? 'none' : rate >= 90 ? 'pass' : rate >= 50 ? 'block' : 'fail';
  return h('figure', { class: 'ring', title: rate == null ? 'no success rate' : `success rate ${percent(rate)}` },
    svg('svg', { viewBox: '0 0 100 100', width: 110, height: 110, 'aria-hidden': 'true' },
      svg('circle', { cx: 50, cy: 50, r, class: 'ring-track' }),
      svg('circle', {
        cx: 50, cy: 50, r,
        class: `ring-value res-stroke-${cls}`,
        'stroke-dasharray': `${(frac * circ).toFixed(2)} ${circ.toFixed(2)}`,
        transform: 'rotate(-90 50 50)',
      })),
    h('figcaption', {}, h('strong', {}, percent(rate)), h('span', {}, 'success rate')));
}

export function counterList(summary) {
  const list = h('dl', { class: 'counters' });
  const add = (label, value, cls) => list.append(
    h('div', { class: 'counter' }, h('dt', {}, label), h('dd', { class: cls ? `res-${cls}` : '' }, count(value))));
  if (summary && typeof summary.total_tasks === 'number') add('total', summary.total_tasks);
  if (summary && typeof summary.applicable_tasks === 'number') add('applicable', summary.applicable_tasks);
  // Zero counters only where a zero says something.
  for (const c of counters(summary)) if (c.value !== 0 || c.key === 'pass' || c.key === 'fail') add(c.label, c.value, c.cls);
  return list;
}
