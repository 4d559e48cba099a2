// The result list: one row per archive, newest first, a page at a time.
import { h, href } from '../dom.js';
import { getJSON, isAbort } from '../api.js';
import { text, duration, count, counters, present, timestamp, formatName, archiveName } from '../format.js';
import { summaryBar, passFail } from '../components/summary.js';
import { errorBox, note, loading } from '../components/message.js';

const PAGE_SIZE = 20;

export function mountResultsList(root, route, ctx) {
  const page = Math.max(1, Number.parseInt(route.query.get('page') || '1', 10) || 1);
  const abort = new AbortController();
  const body = h('div', { class: 'results-list' });
  root.append(h('section', { class: 'page' }, h('h1', {}, 'Results'), body));
  ctx.setCrumbs([{ label: 'Results' }]);
  ctx.setTitle(page > 1 ? `Results, page ${page}` : 'Results');

  async function load() {
    body.replaceChildren(loading('the result list'));
    try {
      const ans = await getJSON('results', { offset: (page - 1) * PAGE_SIZE, limit: PAGE_SIZE }, { signal: abort.signal });
      render(ans);
    } catch (err) {
      if (isAbort(err)) return;
      body.replaceChildren(errorBox(err, { context: 'Could not load the result list', retry: load }));
    }
  }

  function render(ans) {
    const total = typeof ans.count === 'number' ? ans.count : 0;
    const rows = Array.isArray(ans.results) ? ans.results : [];
    if (total === 0 && rows.length === 0) {
      body.replaceChildren(note('No result archives were found.'));
      return;
    }
    const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
    const table = h('table', { class: 'table results-table' },
      h('thead', {}, h('tr', {},
        h('th', {}, 'Result'), h('th', {}, 'Suite'), h('th', {}, 'Submitter'), h('th', {}, 'Testbed'),
        h('th', {}, 'Started'), h('th', { class: 'num' }, 'Run time'), h('th', {}, 'Verdict'),
        h('th', { class: 'bar-col' }, 'Pass / fail'))),
      h('tbody', {}, rows.map(row)));
    body.replaceChildren(table, pager(page, pages, total));
    if (rows.length === 0) body.insertBefore(note('This page is empty.'), table);
  }

  function row(r) {
    const rid = text(r.result_id);
    if (r.status === 'errored') {
      return h('tr', { class: 'row-errored', dataset: { rid } },
        h('td', { class: 'mono' }, rid),
        h('td', { colspan: '5' },
          h('div', { class: 'errored-note' }, 'This archive could not be read.'),
          h('div', { class: 'muted mono small' }, text(r.archive_location)),
          // Why each reader failed, when the server says.
          (Array.isArray(r.errors) ? r.errors : []).map((e) =>
            h('div', { class: 'small errored-reason' }, e && text(e.file) ? h('span', { class: 'mono' }, `${text(e.file)}: `) : null,
              text(e && e.message)))),
        h('td', {}, h('span', { class: 'badge badge-errored' }, 'errored')),
        h('td', {}));
    }
    const link = href(['results', rid]);
    const tr = h('tr', { class: 'row-link', dataset: { rid } },
      h('td', { class: 'mono' }, h('a', { href: link }, rid)),
      h('td', { class: 'suite' }, text(r.suite_name),
        // xUnit and device-clean results have no suite name: the archive tells them apart.
        h('div', { class: 'muted small' },
          h('span', { class: 'archive-name mono' }, archiveName(r.archive_location)),
          present(r.result_format) ? [' · ', h('span', { class: 'format-name' }, formatName(r.result_format))] : null)),
      h('td', {}, text(r.submitter)),
      h('td', {}, text(r.testbed)),
      h('td', { class: 'nowrap' }, h('span', { class: 'time' }, timestamp(r.start_time))),
      h('td', { class: 'num nowrap' }, h('span', { class: 'time' }, duration(r.run_time))),
      h('td', {}, r.status === 'completed' ? (unreadVerdict(r.errors) || verdict(r.summary)) : h('span', { class: 'badge badge-other' }, text(r.status))),
      h('td', { class: 'bar-col' }, h('div', { class: 'bar-cell' }, summaryBar(r.summary), passFail(r.summary))));
    tr.addEventListener('click', (ev) => {
      if (ev.target.closest('a') || getSelection().toString()) return;
      location.hash = link;
    });
    return tr;
  }

  load();
  return { destroy: () => abort.abort() };
}

// A result whose files were there but could not be read (another reader stood in, with
// counters that say nothing): never "all passed".
function unreadVerdict(errors) {
  if (!Array.isArray(errors) || !errors.length) return null;
  return h('span', { class: 'badge verdict verdict-fail', title: errors.map((e) => `${text(e && e.file)}: ${text(e && e.message)}`).join('\n') },
    'could not be read');
}

// "all passed", "3 failed" (failed, errored and aborted together), or what else is known.
export function verdict(summary) {
  const num = (k) => (summary && typeof summary[k] === 'number' ? summary[k] : 0);
  const bad = num('fail') + num('error') + num('abort');
  const counted = counters(summary).reduce((s, c) => s + c.value, 0);
  if (bad > 0) {
    const parts = [['fail', 'failed'], ['error', 'errored'], ['abort', 'aborted']].filter(([k]) => num(k) > 0).map(([k, w]) => `${num(k)} ${w}`);
    return h('span', { class: 'badge verdict verdict-fail', title: parts.join(', ') }, `${count(bad)} failed`);
  }
  if (counted === 0) return h('span', { class: 'badge verdict verdict-none' }, 'nothing counted');
  if (num('pass') + num('passx') === counted) return h('span', { class: 'badge verdict verdict-pass' }, 'all passed');
  return h('span', { class: 'badge verdict verdict-other', title: counters(summary).filter((c) => c.value).map((c) => `${c.value} ${c.label}`).join(', ') }, 'no failures');
}

function pager(page, pages, total) {
  const link = (p, label, rel) => (p >= 1 && p <= pages
    ? h('a', { class: 'btn', href: href(['results'], p > 1 ? { page: p } : null), rel }, label)
    : h('span', { class: 'btn btn-disabled', 'aria-disabled': 'true' }, label));
  return h('nav', { class: 'pager', 'aria-label': 'Result pages' },
    link(page - 1, '‹ Newer', 'prev'),
    h('span', { class: 'pager-info' }, `Page ${page} of ${pages} · ${count(total)} result${total === 1 ? '' : 's'}`),
    link(page + 1, 'Older ›', 'next'));
}
