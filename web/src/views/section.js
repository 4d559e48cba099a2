// One section: its facts, its log (paged by line) or its Robot messages, and the device
// command executions found in it, each of which opens its own log.
import { h, href, fill } from '../dom.js';
import { getJSON, isAbort } from '../api.js';
import { getOverview, getFailures } from '../store.js';
import { text, present, duration, resultClass, resultWord, timestamp, count } from '../format.js';
import { LogView, textLogView } from '../components/log-view.js';
import { isFailure, inTreeOrder, scriptName, sectionName, pathText } from '../failures.js';
import { copyText, linkTo } from '../clipboard.js';
import { RobotView } from '../components/robot-view.js';
import { errorBox, note, loading } from '../components/message.js';

const enc = encodeURIComponent;

function safeLink(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : null;
}

export function mountSection(root, route, ctx) {
  const rid = route.rid;
  const sid = route.sid;
  let eid = route.eid;
  let line = Number(route.query.get('line')) || null;
  // Failure links open the log at its first error line.
  const atError = route.query.get('at') === 'error';
  let dead = false;
  const abort = new AbortController();
  const base = `results/${enc(rid)}/sections/${enc(sid)}`;

  const head = h('div', { class: 'section-head' }, loading('the section'));
  const reason = h('div', { class: 'reason-banner', role: 'note', hidden: true });
  const failNav = h('nav', { class: 'fail-nav', 'aria-label': 'Failures of this result' });
  const facts = h('div', { class: 'section-facts' });
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  const content = h('div', { class: 'log-panel' });
  const execList = h('div', { class: 'exec-list' });
  const execFilter = h('input', {
    type: 'search', class: 'search exec-filter', placeholder: 'Filter by device or command',
    'aria-label': 'Filter executions by device or command', hidden: true,
  });
  execFilter.addEventListener('input', () => renderExecutions());
  const aside = h('aside', { class: 'exec-panel' }, h('h2', {}, 'Device command executions'), execFilter, execList);
  const body = h('div', { class: 'section-body' }, h('div', { class: 'main-panel' }, tabs, content), aside);
  root.append(h('section', { class: 'page page-section' }, head, reason, failNav, facts, body));
  ctx.setCrumbs([{ label: 'Results', href: '#/results' }, { label: rid, href: href(['results', rid]) }, { label: `section ${sid}` }]);
  ctx.setTitle(`Section ${sid} (${rid})`);

  let record = null;
  let overview = null;
  let executions = null; // list once loaded
  let view = null;

  async function load() {
    head.replaceChildren(loading('the section'));
    try {
      [record, overview] = await Promise.all([
        getJSON(base, null, { signal: abort.signal }),
        getOverview(rid),
      ]);
      if (dead) return;
      body.hidden = false;
      renderHead();
      showMain();
      loadExecutions();
      loadFailureLinks();
    } catch (err) {
      if (dead || isAbort(err)) return;
      body.hidden = true;
      head.replaceChildren(errorBox(err, { context: `Could not load section ${sid} of ${rid}`, retry: load }));
    }
  }

  const isRobot = () => overview && overview.result_format === 'robot';
  const hasLog = () => isRobot() || present(record.log_file);

  function renderHead() {
    const name = sectionName(record);
    const suite = present(overview.suite_name) ? text(overview.suite_name) : '';
    ctx.setCrumbs([
      { label: 'Results', href: '#/results' },
      { label: suite ? `${rid} · ${suite}` : rid, href: href(['results', rid]) },
      { label: name },
    ]);
    ctx.setTitle(`${name} (${rid})`);
    const cls = resultClass(record.result);
    head.replaceChildren(
      h('h1', {}, name),
      h('div', { class: 'subline' },
        h('span', { class: `badge res-badge-${cls}` }, present(record.result) ? resultWord(record.result) : 'no result'),
        present(record.section_type) ? h('span', { class: 'badge' }, text(record.section_type)) : null,
        h('span', { class: 'muted mono' }, `id ${text(record.id)}`),
        record.parent_id != null && record.parent_id !== ''
          ? h('a', { class: 'btn', href: href(['results', rid, 'sections', text(record.parent_id)]) }, '↑ Parent section')
          : null,
        h('button', { type: 'button', class: 'btn copy-section-link', onclick: (ev) => copyLink(ev.currentTarget) }, 'Copy link')));
    if (present(record.result_reason)) {
      reason.hidden = false;
      reason.className = `reason-banner reason-${resultClass(record.result)}`;
      reason.replaceChildren(h('strong', {}, present(record.result) ? `${resultWord(record.result)}: ` : 'Reason: '), text(record.result_reason));
    } else {
      reason.hidden = true;
    }
    const dl = h('dl', { class: 'facts facts-row' });
    const add = (label, v) => { if (v instanceof Node || present(v)) dl.append(h('div', {}, h('dt', {}, label), h('dd', {}, v))); };
    add('Section id', text(record.section_id));
    const time = (v) => (present(v) ? h('span', { class: 'time' }, v) : '');
    add('Started', time(timestamp(record.start_time)));
    add('Stopped', time(timestamp(record.stop_time)));
    add('Run time', present(record.run_time) ? time(duration(record.run_time)) : '');
    if (present(record.source_file)) {
      add('Source', pathText(`${text(record.source_file)}${present(record.source_line) && record.source_line !== 0 ? ':' + text(record.source_line) : ''}`));
    }
    add('Log file', text(record.log_file));
    add('Description', text(record.description));
    const link = safeLink(record.light_logviewer_url);
    if (link) add('Results service', h('a', { href: link, target: '_blank', rel: 'noopener noreferrer' }, link));
    const all = h('table', { class: 'table kv' }, h('tbody', {},
      Object.entries(record).map(([k, v]) => h('tr', {}, h('th', {}, k), h('td', {}, text(v))))));
    facts.replaceChildren(dl, h('details', { class: 'fold' }, h('summary', {}, 'All section fields'), all));
  }

  function copyLink(btn) {
    copyText(linkTo(href(['results', rid, 'sections', sid]))).then((ok) => {
      btn.textContent = ok ? 'Link copied' : 'Could not copy';
    });
  }

  // Previous and next failure of the result in tree order, from wherever this section is.
  async function loadFailureLinks() {
    try {
      const { failures, position } = await getFailures(rid, isFailure, inTreeOrder);
      if (dead) return;
      if (failures.length === 0) {
        failNav.replaceChildren();
        return;
      }
      const here = position.has(sid) ? position.get(sid) : -1;
      const at = failures.findIndex((f) => f.id === sid);
      const prev = [...failures].reverse().find((f) => position.get(f.id) < here);
      const next = failures.find((f) => position.get(f.id) > here);
      const link = (f, label, rel) => (f
        ? h('a', { class: `btn fail-${rel}`, rel, href: href(['results', rid, 'sections', f.id], { at: 'error' }), title: sectionName(f.rec) }, label)
        : h('span', { class: `btn btn-disabled fail-${rel}`, 'aria-disabled': 'true' }, label));
      fill(failNav,
        link(prev, '‹ Previous failure', 'prev'),
        h('span', { class: 'muted' }, at >= 0
          ? `Failure ${count(at + 1)} of ${count(failures.length)}`
          : `${count(failures.length)} failure${failures.length === 1 ? '' : 's'} in this result`),
        link(next, 'Next failure ›', 'next'),
        at >= 0 ? h('span', { class: 'muted small fail-path' }, `${scriptName(failures[at].script)} › ${failures[at].parents.map(sectionName).join(' › ')}`) : null);
    } catch (err) {
      if (dead || isAbort(err)) return;
      failNav.replaceChildren();
    }
  }

  // Keys of the log: "/" searches it, "e" goes to the next error.
  function onKey(ev) {
    if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    if (!view || typeof view.focusSearch !== 'function') return;
    if (ev.key === '/') {
      ev.preventDefault();
      view.focusSearch();
    } else if (ev.key === 'e') {
      ev.preventDefault();
      view.errorJump(false);
    }
  }
  document.addEventListener('keydown', onKey);

  function renderTabs() {
    const ex = eid && executions ? executions.find((x) => x.execute_id === eid) : null;
    // Robot sections show an execution on its own; section logs mark its lines in place.
    const own = eid && isRobot();
    fill(tabs,
      h('a', { class: `tab${own ? '' : ' tab-on'}`, role: 'tab', 'aria-selected': own ? 'false' : 'true', href: href(['results', rid, 'sections', sid]) },
        isRobot() ? 'Robot messages' : 'Section log'),
      own ? h('span', { class: 'tab tab-on', role: 'tab', 'aria-selected': 'true' },
        'Execution: ', ex ? text(ex.title) || eid : eid) : null,
      eid && !own ? h('span', { class: 'tab-note' }, 'Marked: execution ', h('strong', {}, ex ? text(ex.title) || eid : eid),
        ex && ex.first_line ? ` (lines ${count(ex.first_line)}–${count(ex.last_line)})` : '',
        ' ', h('a', { href: href(['results', rid, 'sections', sid]) }, 'clear')) : null);
  }

  function showMain() {
    if (view) view.destroy();
    view = null;
    renderTabs();
    if (eid && isRobot()) {
      content.replaceChildren();
      showExecution();
    } else if (isRobot()) {
      view = new RobotView(content, {
        fetchPage: (offset, limit, signal) => getJSON(`${base}/robot`, { offset, limit }, { signal }),
      });
    } else if (!present(record.log_file)) {
      content.replaceChildren(note('This section has no log file.', 'log-empty'));
    } else {
      view = new LogView(content, {
        label: 'section log',
        emptyText: 'The log of this section is empty.',
        fetchPage: (offset, limit, signal) => getJSON(`${base}/lines`, { offset, limit }, { signal }),
        search: (params, signal) => getJSON(`${base}/search`, searchParams(params), { signal }),
        lineHref: (n) => href(['results', rid, 'sections', sid], { line: n }),
        line,
        marks: currentMarks(),
      });
      if (atError && !line && !eid) view.errorJump(true);
    }
    markActive();
  }

  function searchParams({ q, kind, offset, limit, after }) {
    const p = { limit };
    if (kind) p.kind = kind;
    else p.q = q;
    if (after != null) p.after = after;
    else if (offset) p.offset = offset;
    return p;
  }

  function currentMarks() {
    const ex = eid && executions ? executions.find((x) => x.execute_id === eid) : null;
    return ex && ex.first_line ? { from: ex.first_line, to: ex.last_line } : null;
  }

  async function showExecution() {
    const want = eid;
    const box = h('div', { class: 'exec-view' });
    content.replaceChildren(box);
    box.replaceChildren(loading('the execution log'));
    try {
      const ans = await getJSON(`${base}/executions/${enc(want)}/log`, null, { signal: abort.signal });
      if (dead || want !== eid) return;
      view = textLogView(box, typeof ans.file_content === 'string' ? ans.file_content : '', {
        marks: ans,
        label: 'execution log', emptyText: 'This execution has no log lines.',
      });
    } catch (err) {
      if (dead || isAbort(err) || want !== eid) return;
      box.replaceChildren(errorBox(err, { context: 'Could not load the execution log', retry: showMain }));
    }
  }

  async function loadExecutions() {
    if (!hasLog()) {
      execList.replaceChildren(note('Without a log there are no executions.'));
      return;
    }
    execList.replaceChildren(loading('the executions'));
    try {
      const ans = await getJSON(`${base}/executions`, null, { signal: abort.signal });
      if (dead) return;
      executions = Array.isArray(ans) ? ans : [];
      renderExecutions();
      renderTabs();
      if (eid && view && view.setMarks) view.setMarks(currentMarks());
    } catch (err) {
      if (dead || isAbort(err)) return;
      execList.replaceChildren(errorBox(err, { context: 'Could not list the executions', retry: loadExecutions }));
    }
  }

  function renderExecutions() {
    if (!executions) return;
    if (executions.length === 0) {
      execList.replaceChildren(note('No device command executions in this section.'));
      return;
    }
    execFilter.hidden = executions.length < 2;
    const words = execFilter.value.trim().toLowerCase().split(/\s+/).filter((w) => w);
    const shown = executions.filter((x) => {
      const hay = [text(x.device), text(x.title), text(x.execute_type)].join(' ').toLowerCase();
      return words.every((w) => hay.includes(w));
    });
    execList.replaceChildren(h('p', { class: 'muted small exec-count' }, words.length
      ? `${shown.length} of ${executions.length} executions`
      : `${executions.length} execution${executions.length === 1 ? '' : 's'}`),
      h('ul', {}, shown.map((x) => {
        const preview = Array.isArray(x.logs) ? x.logs.slice(0, 3).map(text).join('\n') : '';
        return h('li', {}, h('a', {
          class: 'exec', href: href(['results', rid, 'sections', sid, 'executions', text(x.execute_id)]),
          dataset: { eid: text(x.execute_id) }, title: preview || null,
        },
        h('span', { class: 'exec-title' }, text(x.title) || '(untitled)'),
        h('span', { class: 'exec-meta' },
          [text(x.device), text(x.execute_type)].filter((v) => v).join(' · ')),
        present(x.start_time) ? h('span', { class: 'exec-time time mono' }, timestamp(x.start_time)) : null));
      })));
    markActive();
  }

  function markActive() {
    for (const a of execList.querySelectorAll('a.exec')) {
      a.classList.toggle('exec-on', a.dataset.eid === eid);
      if (a.dataset.eid === eid) a.setAttribute('aria-current', 'true');
      else a.removeAttribute('aria-current');
    }
  }

  load();

  return {
    update(next) {
      if (next.rid !== rid || next.sid !== sid) return false;
      const nextLine = Number(next.query.get('line')) || null;
      if (next.eid !== eid) {
        eid = next.eid;
        line = nextLine;
        if (!record) return true;
        if (isRobot() || !view || !view.setMarks) showMain();
        else {
          renderTabs();
          markActive();
          view.setMarks(currentMarks());
        }
      } else if (nextLine !== line) {
        line = nextLine;
        if (view && view.goToLine && line) view.goToLine(line);
      }
      return true;
    },
    destroy() {
      dead = true;
      abort.abort();
      document.removeEventListener('keydown', onKey);
      if (view) view.destroy();
    },
  };
}
