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

// Run times come as seconds or as a clock text ("0:04:36", "00:00:00.418000", "1 day, 2:03:04"):
// all are shown one way, "0.42s", "9.28s", "4m 36s", "1h 02m 05s".
const CLOCK = /^(-)?(?:(\d+) days?, )?(\d+):(\d{2}):(\d{2}(?:\.\d+)?)$/;

export function seconds(v) {
  if (typeof v === 'string') {
    const t = v.trim();
    if (/^-?\d+(\.\d+)?$/.test(t)) return Number(t);
    const m = CLOCK.exec(t);
    if (m) {
      const s = Number(m[2] || 0) * 86400 + Number(m[3]) * 3600 + Number(m[4]) * 60 + Number(m[5]);
      return m[1] ? -s : s;
    }
    return null;
  }
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export function duration(v) {
  const secs = seconds(v);
  if (secs == null) return text(v);
  const neg = secs < 0;
  let s = Math.abs(secs);
  if (s < 59.95) return `${neg ? '-' : ''}${s < 10 ? s.toFixed(2) : s.toFixed(1)}s`;
  s = Math.round(s);
  const hours = Math.floor(s / 3600);
  s -= hours * 3600;
  const minutes = Math.floor(s / 60);
  s -= minutes * 60;
  const pad = (n) => String(n).padStart(2, '0');
  return `${neg ? '-' : ''}${hours ? hours + 'h ' : ''}${hours ? pad(minutes) : minutes}m ${pad(s)}s`;
}

// Start and stop times come as "2024-03-05T10:15:34.460206", "2024-03-05 10:15:34+00:00",
// Robot's "20240305 10:15:34.460"...: all are shown as "2024-03-05 10:15:34" (a zone other
// than UTC is kept). The exact text stays in the fields tables.
const STAMP = /^(\d{4})-?(\d{2})-?(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(?:[.,]\d+)?\s*(Z|UTC|[+-]\d{2}:?\d{2})?$/i;

export function timestamp(v) {
  if (typeof v !== 'string') return text(v);
  const m = STAMP.exec(v.trim());
  if (!m) return text(v);
  const zone = m[7] && !/^(z|utc|[+-]00:?00)$/i.test(m[7]) ? ` ${m[7].length === 5 ? m[7].slice(0, 3) + ':' + m[7].slice(3) : m[7]}` : '';
  return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6] || '00'}${zone}`;
}

// The result words of every reader ("failure", "FAIL", "errored", "NOT RUN"...) in one set.
export function resultWord(word) {
  const raw = text(word).trim();
  const w = raw.toLowerCase();
  if (w === 'passx') return 'passx';
  if (w.startsWith('pass') || w === 'ok' || w === 'success') return 'passed';
  if (w.startsWith('fail')) return 'failed';
  if (w.startsWith('error')) return 'errored';
  if (w.startsWith('abort')) return 'aborted';
  if (w.startsWith('skip')) return 'skipped';
  if (w.startsWith('block')) return 'blocked';
  if (w.startsWith('never') || /^not[ _]?run$/.test(w)) return 'not run';
  if (w === 'running') return 'running';
  return raw;
}

// What a user calls the result file a reader read.
const FORMAT_NAMES = {
  yaml: 'job results', xunit: 'xUnit', movrel: 'report XML', robot: 'Robot output', florrin: 'device-clean', raw: 'raw',
};

export function formatName(f) {
  const key = text(f);
  return Object.prototype.hasOwnProperty.call(FORMAT_NAMES, key) ? FORMAT_NAMES[key] : key;
}

// The file name of an archive's path.
export function archiveName(p) {
  return text(p).split(/[\\/]/).filter((x) => x !== '').pop() || '';
}

// Names compared as a person reads them: "Task-2" before "Task-10", case aside; elsewhere
// character by character, as the server sorts them.
const isDigit = (c) => c >= 48 && c <= 57;
export function naturalCompare(a, b) {
  const x = String(a).toLowerCase();
  const y = String(b).toLowerCase();
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    if (isDigit(x.charCodeAt(i)) && isDigit(y.charCodeAt(j))) {
      let i2 = i;
      let j2 = j;
      while (i2 < x.length && isDigit(x.charCodeAt(i2))) i2++;
      while (j2 < y.length && isDigit(y.charCodeAt(j2))) j2++;
      const p = x.slice(i, i2).replace(/^0+(?=\d)/, '');
      const q = y.slice(j, j2).replace(/^0+(?=\d)/, '');
      if (p.length !== q.length) return p.length - q.length;
      if (p !== q) return p < q ? -1 : 1;
      i = i2;
      j = j2;
      continue;
    }
    if (x[i] !== y[j]) return x.charCodeAt(i) - y.charCodeAt(j);
    i++;
    j++;
  }
  if (x.length - i !== y.length - j) return (x.length - i) - (y.length - j);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Paths compared folder by folder, so a folder's contents stay right behind it.
export function naturalPathCompare(a, b) {
  const x = String(a).split('/');
  const y = String(b).split('/');
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const c = naturalCompare(x[i], y[i]);
    if (c) return c;
  }
  return x.length - y.length;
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
  ['never_run', 'not run', 'skip'],
  ['never_ran', 'not run', 'skip'],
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
