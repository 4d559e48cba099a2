// One section: its facts, its log (paged by line) or its Robot messages, and the device
// command executions found in it, each of which opens its own log.
import { h, href, fill } from '../dom.js';
import { getJSON, isAbort } from '../api.js';
import { getOverview } from '../store.js';
import { text, present, duration, resultClass } from '../format.js';
import { LogView, textLogView } from '../components/log-view.js';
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
  let dead = false;
  const abort = new AbortController();
  const base = `results/${enc(rid)}/sections/${enc(sid)}`;

  const head = h('div', { class: 'section-head' }, loading('the section'));
  const facts = h('div', { class: 'section-facts' });
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  const content = h('div', { class: 'log-panel' });
  const execList = h('div', { class: 'exec-list' });
  const aside = h('aside', { class: 'exec-panel' }, h('h2', {}, 'Device command executions'), execList);
  const body = h('div', { class: 'section-body' }, h('div', { class: 'main-panel' }, tabs, content), aside);
  root.append(h('section', { class: 'page page-section' }, head, facts, body));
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
    } catch (err) {
      if (dead || isAbort(err)) return;
      body.hidden = true;
      head.replaceChildren(errorBox(err, { context: `Could not load section ${sid} of ${rid}`, retry: load }));
    }
  }

  const isRobot = () => overview && overview.result_format === 'robot';
  const hasLog = () => isRobot() || present(record.log_file);

  function renderHead() {
    const name = text(record.section_name) || text(record.section_id) || `section ${sid}`;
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
        h('span', { class: `badge res-badge-${cls}` }, present(record.result) ? text(record.result) : 'no result'),
        present(record.section_type) ? h('span', { class: 'badge' }, text(record.section_type)) : null,
        h('span', { class: 'muted mono' }, `id ${text(record.id)}`),
        record.parent_id != null && record.parent_id !== ''
          ? h('a', { class: 'btn', href: href(['results', rid, 'sections', text(record.parent_id)]) }, '↑ Parent section')
          : null));
    const dl = h('dl', { class: 'facts facts-row' });
    const add = (label, v) => { if (present(v)) dl.append(h('div', {}, h('dt', {}, label), h('dd', {}, v))); };
    add('Section id', text(record.section_id));
    add('Started', text(record.start_time));
    add('Stopped', text(record.stop_time));
    add('Run time', present(record.run_time) ? duration(record.run_time) : '');
    if (present(record.source_file)) {
      add('Source', `${text(record.source_file)}${present(record.source_line) && record.source_line !== 0 ? ':' + text(record.source_line) : ''}`);
    }
    add('Log file', text(record.log_file));
    add('Description', text(record.description));
    const link = safeLink(record.light_logviewer_url);
    if (link) add('Results service', h('a', { href: link, target: '_blank', rel: 'noopener noreferrer' }, link));
    const all = h('table', { class: 'table kv' }, h('tbody', {},
      Object.entries(record).map(([k, v]) => h('tr', {}, h('th', {}, k), h('td', {}, text(v))))));
    facts.replaceChildren(dl, h('details', { class: 'fold' }, h('summary', {}, 'All section fields'), all));
  }

  function renderTabs() {
    const ex = eid && executions ? executions.find((x) => x.execute_id === eid) : null;
    fill(tabs,
      h('a', { class: `tab${eid ? '' : ' tab-on'}`, role: 'tab', 'aria-selected': eid ? 'false' : 'true', href: href(['results', rid, 'sections', sid]) },
        isRobot() ? 'Robot messages' : 'Section log'),
      eid ? h('span', { class: 'tab tab-on', role: 'tab', 'aria-selected': 'true' },
        'Execution: ', ex ? text(ex.title) || eid : eid) : null);
  }

  function showMain() {
    if (view) view.destroy();
    view = null;
    renderTabs();
    if (eid) {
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
      });
    }
    markActive();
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
    } catch (err) {
      if (dead || isAbort(err)) return;
      execList.replaceChildren(errorBox(err, { context: 'Could not list the executions', retry: loadExecutions }));
    }
  }

  function renderExecutions() {
    if (executions.length === 0) {
      execList.replaceChildren(note('No device command executions in this section.'));
      return;
    }
    execList.replaceChildren(h('p', { class: 'muted small' }, `${executions.length} execution${executions.length === 1 ? '' : 's'}`),
      h('ul', {}, executions.map((x) => {
        const preview = Array.isArray(x.logs) ? x.logs.slice(0, 3).map(text).join('\n') : '';
        return h('li', {}, h('a', {
          class: 'exec', href: href(['results', rid, 'sections', sid, 'executions', text(x.execute_id)]),
          dataset: { eid: text(x.execute_id) }, title: preview || null,
        },
        h('span', { class: 'exec-title' }, text(x.title) || '(untitled)'),
        h('span', { class: 'exec-meta' },
          [text(x.device), text(x.execute_type)].filter((v) => v).join(' · ')),
        present(x.start_time) ? h('span', { class: 'exec-time mono' }, text(x.start_time)) : null));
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
      if (next.eid !== eid) {
        eid = next.eid;
        if (record) showMain();
      }
      return true;
    },
    destroy() {
      dead = true;
      abort.abort();
      if (view) view.destroy();
    },
  };
}
