// Turning the readers' values (texts, numbers, whatever a reader wrote) into display text.

// Result words differ between readers ("passed", "failure", "errored", "PASS"...):
// group them into a few colour classes.
export function resultClass(word) {
  const w = String(word ?? '').trim().toLowerCase();
  if (w === '') return 'none';
  if (w === 'passx') return 'passx';
  if (w.startsWith('pass') || w === 'ok' || w === 'success') return 'pass';
  if (w.startsWith('fail') || w.startsWith('error') || w.startsWith('abort') || w === 'crash') return 'fail';
  if (w.startsWith('skip') || w.startsWith('never') || w === 'not run' || w === 'not_run') return 'skip';
  if (w.startsWith('block')) return 'block';
  if (w === 'running') return 'running';
  return 'other';
}

export function text(v) {
  if (v == null) return '';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// A value worth showing: not empty, not the readers' "N/A" filler.
export function present(v) {
  if (v == null) return false;
  if (typeof v === 'string') return v.trim() !== '' && v !== 'N/A';
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}

export function duration(v) {
  if (typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v.trim())) v = Number(v);
  if (typeof v !== 'number' || !Number.isFinite(v)) return text(v);
  const neg = v < 0;
  let s = Math.abs(v);
  if (s < 60) return `${neg ? '-' : ''}${s < 10 ? s.toFixed(2) : s.toFixed(1)} s`;
  const hours = Math.floor(s / 3600);
  s -= hours * 3600;
  const minutes = Math.floor(s / 60);
  const seconds = Math.floor(s - minutes * 60);
  const pad = (n) => String(n).padStart(2, '0');
  return `${neg ? '-' : ''}${hours ? hours + 'h ' : ''}${hours ? pad(minutes) : minutes}m ${pad(seconds)}s`;
}

export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return text(n);
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

const numberFormat = new Intl.NumberFormat('en-US');
export function count(n) {
  return typeof n === 'number' && Number.isFinite(n) ? numberFormat.format(n) : text(n);
}

// Counters of a SummaryCounts in display order; the two totals and the rate are shown apart.
const COUNTERS = [
  ['pass', 'passed', 'pass'],
  ['passx', 'passx', 'passx'],
  ['fail', 'failed', 'fail'],
  ['error', 'errored', 'fail'],
  ['abort', 'aborted', 'fail'],
  ['block', 'blocked', 'block'],
  ['skip', 'skipped', 'skip'],
  ['never_run', 'never run', 'skip'],
  ['never_ran', 'never ran', 'skip'],
  ['unknown', 'unknown', 'other'],
];
const APART = new Set(['total_tasks', 'applicable_tasks', 'success_rate', 'total']);

export function counters(summary) {
  const out = [];
  if (!summary || typeof summary !== 'object') return out;
  for (const [key, label, cls] of COUNTERS) {
    if (typeof summary[key] === 'number') out.push({ key, label, cls, value: summary[key] });
  }
  const known = new Set(COUNTERS.map((c) => c[0]));
  for (const [key, value] of Object.entries(summary)) {
    if (known.has(key) || APART.has(key) || typeof value !== 'number') continue;
    out.push({ key, label: key.replace(/_/g, ' '), cls: resultClass(key), value });
  }
  return out;
}

// The reader's own rate where it gives one (a percentage), else passed over applicable.
export function successRate(summary) {
  if (!summary || typeof summary !== 'object') return null;
  if (typeof summary.success_rate === 'number' && Number.isFinite(summary.success_rate)) {
    return summary.success_rate;
  }
  const applicable = summary.applicable_tasks;
  if (typeof applicable === 'number' && applicable > 0 && typeof summary.pass === 'number') {
    return (100 * summary.pass) / applicable;
  }
  return null;
}

export function percent(v) {
  if (v == null) return '–';
  return `${v >= 99.95 || v === 0 ? v.toFixed(0) : v.toFixed(1)}%`;
}
