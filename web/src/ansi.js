// ANSI escape sequences in log text: the SGR colours and weights become classes, every other
// sequence is dropped, so an escape is never shown as text.

// CSI sequences (ESC [ params final), OSC strings (ESC ] ... BEL or ESC \), and two-character
// escapes (ESC and one character); a lone ESC at the end as well.
const ESCAPES = /\x1b\[([0-9;:?<=>]*)[ -/]*([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[ -/]*[0-~]?|\x9b[0-9;:?]*[ -/]*[@-~]/g;

export function hasEscapes(s) {
  return typeof s === 'string' && (s.includes('\x1b') || s.includes('\x9b'));
}

export function stripAnsi(s) {
  return hasEscapes(s) ? s.replace(ESCAPES, '') : s;
}

// Applies one SGR parameter list to the state {fg, bg, bold, dim, italic, underline}.
function applySgr(state, params) {
  const p = params === '' ? [0] : params.split(/[;:]/).map((x) => (x === '' ? 0 : Number(x)));
  for (let i = 0; i < p.length; i++) {
    const n = p[i];
    if (n === 0) Object.assign(state, { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false });
    else if (n === 1) state.bold = true;
    else if (n === 2) state.dim = true;
    else if (n === 3) state.italic = true;
    else if (n === 4) state.underline = true;
    else if (n === 22) state.bold = state.dim = false;
    else if (n === 23) state.italic = false;
    else if (n === 24) state.underline = false;
    else if (n >= 30 && n <= 37) state.fg = n - 30;
    else if (n >= 90 && n <= 97) state.fg = n - 90 + 8;
    else if (n === 39) state.fg = null;
    else if (n >= 40 && n <= 47) state.bg = n - 40;
    else if (n >= 100 && n <= 107) state.bg = n - 100 + 8;
    else if (n === 49) state.bg = null;
    else if (n === 38 || n === 48) {
      // 256 colours (5;n) keep their first 16; true colours (2;r;g;b) are passed over.
      let colour = null;
      if (p[i + 1] === 5) {
        colour = p[i + 2] < 16 ? p[i + 2] : null;
        i += 2;
      } else if (p[i + 1] === 2) {
        i += 4;
      }
      if (n === 38) state.fg = colour;
      else state.bg = colour;
    }
  }
}

function classOf(st) {
  const c = [];
  if (st.fg != null) c.push(`ansi-fg${st.fg}`);
  if (st.bg != null) c.push(`ansi-bg${st.bg}`);
  if (st.bold) c.push('ansi-bold');
  if (st.dim) c.push('ansi-dim');
  if (st.italic) c.push('ansi-italic');
  if (st.underline) c.push('ansi-underline');
  return c.join(' ');
}

// The text of a line as runs [{text, cls}], without any escape; cls '' is unstyled text.
export function ansiRuns(s) {
  if (!hasEscapes(s)) return s === '' ? [] : [{ text: s, cls: '' }];
  const runs = [];
  const st = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false };
  let cls = '';
  let at = 0;
  const push = (t) => {
    if (t === '') return;
    const last = runs[runs.length - 1];
    if (last && last.cls === cls) last.text += t;
    else runs.push({ text: t, cls });
  };
  ESCAPES.lastIndex = 0;
  for (let m = ESCAPES.exec(s); m; m = ESCAPES.exec(s)) {
    push(s.slice(at, m.index));
    at = m.index + m[0].length;
    if (m[2] === 'm' && m[0].startsWith('\x1b[')) {
      applySgr(st, m[1]);
      cls = classOf(st);
    }
  }
  push(s.slice(at));
  return runs;
}
