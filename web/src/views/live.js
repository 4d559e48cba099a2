// Live view of a running job over the Socket.IO namespace "/liveview": the section tree as
// sections start and stop, the selected section's log (tailed while it runs, read whole once it
// stops), the task log tailing at the bottom, the run directory's files, and the notice when
// the job ends (with a link to the finished result when the viewer registered it).
import { io } from 'socket.io-client';
import { h, href, fill } from '../dom.js';
import { getJSON } from '../api.js';
import { text, present, duration, resultClass, resultWord, naturalPathCompare } from '../format.js';
import { stripAnsi } from '../ansi.js';

const TASKLOG = 'TaskLog.Task-1';
// The channel's answer when the job's reporter is gone: the job has ended.
const NO_REPORTER = /^Encounter exception while handling cmd get_testsuite\b/;
const MAX_TEXT = 2 * 1024 * 1024; // a pane keeps the end of its text only
const PAGE_LINES = 2000; // a stopped section's log comes page by page, never in one message

// Escape sequences (colours) are dropped as the text comes in; one cut off at the end of a
// piece waits for the rest of it.
const OPEN_ESCAPE = /\x1b(\[[0-9;:?<=>]*[ -/]*)?$/;
function keepTail(s) {
  const open = OPEN_ESCAPE.exec(s);
  s = open ? stripAnsi(s.slice(0, open.index)) + open[0] : stripAnsi(s);
  return s.length > MAX_TEXT ? s.slice(s.length - MAX_TEXT) : s;
}

// The lines of a page's text; a reply that was cut ends with the server's mark on a line of
// its own, which is no line of the log.
function pageLines(data, cut) {
  const lines = typeof data === 'string' && data !== '' ? data.split('\n') : [];
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  if (cut) lines.pop();
  return lines;
}

// A section runs (and is tailed) while its result is "running" or it has no stop time.
function isRunning(record) {
  return record.result === 'running' || record.stop_time === undefined || record.stop_time === null;
}

// Within a few pixels of the end: new text keeps it in view.
function atBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < 8;
}

function sizeText(n) {
  if (typeof n !== 'number') return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

export function mountLive(root, route, ctx) {
  ctx.setCrumbs([{ label: 'Live job' }]);
  ctx.setTitle('Live job');

  const conn = h('div', { class: 'live-conn', role: 'status' }, 'Connecting…');
  const jobBadge = h('span', { class: 'badge res-badge-running live-job-state' }, 'running');
  const jobName = h('h1', {}, 'Live job');
  const notice = h('div', { class: 'live-terminate', hidden: true });
  const tree = h('ul', { class: 'live-tree', 'aria-label': 'Sections' });
  const treeEmpty = h('p', { class: 'muted live-tree-empty' }, 'No section has started yet.');
  const sectionHead = h('div', { class: 'live-section-head muted' }, 'Select a section to see its log.');
  const sectionLog = h('pre', { class: 'live-log', id: 'live-section-log' });
  const files = h('ul', { class: 'live-files' });
  const taskLog = h('pre', { class: 'live-log live-tasklog', id: 'live-tasklog' });
  root.append(h('section', { class: 'page page-live' },
    h('div', { class: 'live-head' }, jobName, jobBadge, conn),
    notice,
    h('div', { class: 'live-body' },
      h('div', { class: 'live-tree-panel' }, h('h2', {}, 'Sections'), treeEmpty, tree),
      h('div', { class: 'live-section-panel' }, sectionHead, sectionLog),
      h('aside', { class: 'live-files-panel' }, h('h2', {}, 'Files'), files)),
    h('div', { class: 'live-tasklog-panel' }, h('h2', {}, `Task log ${TASKLOG}`), taskLog)));

  const sections = new Map(); // id -> latest record
  const rows = new Map(); // id -> row element
  let selected = null; // id of the section shown
  let paging = null; // {id, record, offset}: the page of the shown section asked for
  let sectionText = '';
  let taskText = '';
  let finished = false;
  let dead = false;
  let stale = false; // the viewer stopped: what was running is no longer known

  const socketPath = new URL('socket.io/', document.baseURI).pathname;
  const socket = io(`${location.origin}/liveview`, { path: socketPath });
  const send = (message) => socket.emit('liveview', message);

  function setConn(kind, message) {
    conn.className = `live-conn live-conn-${kind}`;
    conn.textContent = message;
  }

  function renderRow(record) {
    const id = text(record.id);
    const unknown = stale && record.result === 'running';
    const cls = unknown ? 'other' : resultClass(record.result);
    const depth = Array.isArray(record.parents) ? record.parents.length : 0;
    const row = h('li', {
      class: `live-row${id === selected ? ' selected' : ''}`,
      dataset: { sid: id, result: text(record.result) },
      style: { paddingLeft: `${8 + depth * 18}px` },
      tabindex: '0',
      onclick: () => select(id),
      onkeydown: (e) => { if (e.key === 'Enter') select(id); },
    },
    h('span', { class: `badge res-badge-${cls}`, title: unknown ? 'The viewer stopped while this section ran' : null },
      unknown ? 'unknown' : present(record.result) ? resultWord(record.result) : '—'),
    h('span', { class: 'live-row-name' }, text(record.section_name) || `section ${id}`),
    present(record.section_type) ? h('span', { class: 'muted live-row-type' }, text(record.section_type)) : null,
    present(record.run_time) ? h('span', { class: 'muted live-row-time' }, duration(record.run_time)) : null);
    return row;
  }

  function placeRow(record) {
    const id = text(record.id);
    const row = renderRow(record);
    const old = rows.get(id);
    rows.set(id, row);
    if (old) {
      old.replaceWith(row);
      return;
    }
    // Rows stay in start order (sequence numbers grow as sections start).
    const seq = Number(record.sequence_number);
    let before = null;
    for (const el of tree.children) {
      const other = sections.get(el.dataset.sid);
      if (other && Number(other.sequence_number) > seq) {
        before = el;
        break;
      }
    }
    tree.insertBefore(row, before);
    treeEmpty.hidden = true;
  }

  function applySection(record) {
    if (!record || typeof record !== 'object') return;
    const id = text(record.id);
    if (id === 'testsuite') {
      if (present(record.section_name)) jobName.textContent = text(record.section_name);
      setJobState(record.result);
      return;
    }
    if (id === '') return;
    const had = sections.get(id);
    sections.set(id, record);
    placeRow(record);
    if (id === selected && had && had.result === 'running' && record.result !== 'running') {
      renderSectionHead(record);
    }
  }

  let jobWord = 'running';
  function setJobState(result) {
    const word = present(result) ? text(result) : 'running';
    if (word !== 'unknown') jobWord = word;
    jobBadge.className = `badge res-badge-${resultClass(word)} live-job-state`;
    jobBadge.textContent = word;
  }

  // Rows (and the shown section) drawn again once the viewer stopped or answers again.
  function restale() {
    for (const record of sections.values()) placeRow(record);
    if (selected && sections.has(selected)) renderSectionHead(sections.get(selected));
  }

  function renderSectionHead(record) {
    const unknown = stale && record.result === 'running';
    fill(sectionHead,
      h('strong', {}, text(record.section_name) || `section ${text(record.id)}`), ' ',
      h('span', { class: `badge res-badge-${unknown ? 'other' : resultClass(record.result)}` }, unknown ? 'unknown' : resultWord(record.result) || '—'), ' ',
      h('span', { class: 'muted mono' }, `${text(record.log_file)} from byte ${text(record.log_start)}`));
  }

  function select(id) {
    const record = sections.get(id);
    if (!record) return;
    if (selected && selected !== id) {
      const prev = sections.get(selected);
      if (prev && prev.result === 'running') send({ cmd: 'stop_tailing', data: { event_name: 'section_log', name: selected } });
    }
    for (const [rid, row] of rows) row.classList.toggle('selected', rid === id);
    selected = id;
    paging = null;
    sectionText = '';
    sectionLog.textContent = '';
    renderSectionHead(record);
    if (!present(record.log_file)) {
      sectionLog.textContent = 'This section has no log.';
      return;
    }
    if (isRunning(record)) send({ cmd: 'section_log', data: record });
    else askPage(id, record, 0);
  }

  function askPage(id, record, offset) {
    paging = { id, record, offset };
    send({ cmd: 'section_log', data: { ...record, offset, limit: PAGE_LINES } });
  }

  function showSectionText() {
    const follow = atBottom(sectionLog);
    sectionLog.textContent = sectionText;
    if (follow) sectionLog.scrollTop = sectionLog.scrollHeight;
  }

  function onSectionLog(m) {
    if (text(m.section_id) !== selected) return;
    const cut = m.cut === true;
    if ('offset' in m) {
      // A page of a stopped section: take it, and ask for the next one while there is more.
      if (!paging || paging.id !== selected || m.offset !== paging.offset) return;
      const lines = pageLines(m.data, cut);
      if (lines.length) sectionText = keepTail(sectionText + lines.join('\n') + '\n');
      showSectionText();
      if (cut || lines.length >= PAGE_LINES) askPage(paging.id, paging.record, paging.offset + (cut ? Math.max(lines.length, 1) : PAGE_LINES));
      else paging = null;
      return;
    }
    if (m.status === 'running') {
      sectionText = keepTail(sectionText + text(m.data));
    } else {
      // The final log replaces the tailed text; a log too long for one message goes on by pages.
      const lines = pageLines(m.data, cut);
      sectionText = keepTail(cut ? (lines.length ? lines.join('\n') + '\n' : '') : text(m.data));
      const record = sections.get(selected);
      if (cut && record) askPage(selected, { ...record, result: m.status }, Math.max(lines.length, 1));
    }
    showSectionText();
  }

  function onMessage(m) {
    if (dead || !m || typeof m !== 'object') return;
    switch (m.cmd) {
      case 'connect_successfully':
        if (stale) {
          stale = false;
          restale();
          setJobState(jobWord);
        }
        if (!finished) setConn('ok', 'Connected: following the job as it runs.');
        // A page opened (or reconnected) mid-run catches up, then follows.
        taskText = '';
        send({ cmd: 'get_testsuite' });
        send({ cmd: 'tasklog', data: TASKLOG });
        send({ cmd: 'files' });
        if (selected) select(selected);
        break;
      case 'get_testsuite':
        for (const s of (m.data && Array.isArray(m.data.sections)) ? m.data.sections : []) applySection(s);
        break;
      case 'section':
        applySection(m.data);
        break;
      case 'tasklog': {
        if (m.task_name !== TASKLOG) break;
        const follow = atBottom(taskLog);
        taskText = keepTail(taskText + text(m.data));
        taskLog.textContent = taskText;
        if (follow) taskLog.scrollTop = taskLog.scrollHeight;
        break;
      }
      case 'section_log':
        onSectionLog(m);
        break;
      case 'files':
        renderFiles(Array.isArray(m.data) ? m.data : []);
        break;
      case 'error':
        if (m.received_cmd === 'get_testsuite' && NO_REPORTER.test(text(m.data))) checkEnded(true);
        else setConn('warn', text(m.data));
        break;
      default:
        break;
    }
  }

  function renderFiles(list) {
    const sorted = list.filter((f) => f && typeof f === 'object')
      .sort((a, b) => naturalPathCompare(text(a.item_path), text(b.item_path)));
    fill(files, sorted.map((f) => h('li', { class: f.is_dir ? 'live-file dir' : 'live-file', dataset: { path: text(f.item_path) } },
      h('span', { class: 'mono' }, text(f.item_path)), ' ',
      f.is_dir ? null : h('span', { class: 'muted' }, sizeText(f.file_size)))));
  }

  function onTerminate(payload) {
    if (dead) return;
    showEnded(payload && typeof payload.result_id === 'string' ? payload.result_id : '');
  }

  // The job has ended; `id` is its finished result when the viewer registered one.
  function showEnded(id) {
    finished = true;
    setConn('ok', 'Connected. The job has ended.');
    setJobState(jobBadge.textContent === 'running' ? 'ended' : jobBadge.textContent);
    treeEmpty.textContent = id ? 'The sections are in the finished result.' : 'No section is known.';
    notice.hidden = false;
    fill(notice, h('strong', {}, 'The job has ended. '),
      id ? h('a', { href: href(['results', id]) }, `Open the finished result ${id}`)
        : h('span', {}, 'Its archive was not handed over to this viewer; the log shown here is final.'));
  }

  // Once the job has ended the viewer knows its finished result (when it registered one): a
  // page opened or reloaded after the end learns it here, as no terminate comes any more.
  async function checkEnded(reporterGone) {
    let id = '';
    try {
      const info = await getJSON('api/info');
      id = info && info.mode === 'live' && typeof info.result_id === 'string' ? info.result_id : '';
    } catch {
      // the connection state says what is wrong with the server
    }
    if (dead || (finished && !id)) return;
    if (id || reporterGone) showEnded(id);
  }

  socket.on('liveview', onMessage);
  socket.on('terminate', onTerminate);
  socket.on('disconnect', (reason) => {
    if (dead) return;
    if (reason === 'io server disconnect') {
      setConn('warn', 'The viewer closed the connection. Reconnecting…');
      socket.connect();
    } else {
      setConn('warn', 'The connection to the viewer was lost. Reconnecting…');
    }
  });
  socket.on('connect_error', () => {
    if (dead) return;
    if (!stale) {
      stale = true;
      restale();
      if (!finished) setJobState('unknown');
    }
    setConn('error', finished
      ? 'The viewer\'s server has stopped. The job had finished; start "tesmar logs view" to look at its archive.'
      : 'The viewer\'s server does not answer: it may have stopped. Retrying…');
  });

  checkEnded(false);

  return {
    destroy() {
      dead = true;
      socket.off();
      socket.disconnect();
    },
  };
}
