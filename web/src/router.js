// Hash routes: every view has its own URL, deep links and Back work without server help.
//   #/results[?page=N]
//   #/results/RID[?result=..&q=..]
//   #/results/RID/sections/SID[/executions/EID][?line=N | ?at=error]
//   #/results/RID/files[?path=a/b.log]
//   #/live                                  the running job (live mode)

export function parseHash(hash) {
  let s = hash.startsWith('#') ? hash.slice(1) : hash;
  const qi = s.indexOf('?');
  const query = new URLSearchParams(qi >= 0 ? s.slice(qi + 1) : '');
  if (qi >= 0) s = s.slice(0, qi);
  let parts;
  try {
    parts = s.split('/').filter((p) => p !== '').map((p) => decodeURIComponent(p));
  } catch {
    return { name: 'notfound', query };
  }
  const [a, rid, b, sid, c, eid, ...rest] = parts;
  if (parts.length === 0) return { name: 'home', query };
  if (a === 'live' && parts.length === 1) return { name: 'live', query };
  if (a !== 'results') return { name: 'notfound', query };
  if (parts.length === 1) return { name: 'list', query };
  if (parts.length === 2) return { name: 'result', rid, query };
  if (b === 'files' && parts.length === 3) return { name: 'files', rid, query };
  if (b === 'sections' && parts.length === 4) return { name: 'section', rid, sid, eid: null, query };
  if (b === 'sections' && c === 'executions' && parts.length === 6 && rest.length === 0) {
    return { name: 'section', rid, sid, eid, query };
  }
  return { name: 'notfound', query };
}

// Changes the current URL's query without a new history entry (filters, search).
export function replaceQuery(params) {
  const hash = location.hash || '#/';
  const qi = hash.indexOf('?');
  const base = qi >= 0 ? hash.slice(0, qi) : hash;
  const q = new URLSearchParams(qi >= 0 ? hash.slice(qi + 1) : '');
  for (const [k, v] of Object.entries(params)) {
    q.delete(k);
    for (const one of Array.isArray(v) ? v : [v]) if (one != null && one !== '') q.append(k, one);
  }
  const qs = q.toString();
  history.replaceState(history.state, '', base + (qs ? '?' + qs : ''));
}
