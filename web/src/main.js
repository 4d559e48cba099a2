import './app.css';
import { getJSON } from './api.js';
import { h, clear } from './dom.js';
import { parseHash } from './router.js';
import { mountResultsList } from './views/results-list.js';
import { mountResult } from './views/result.js';
import { mountSection } from './views/section.js';
import { mountFiles } from './views/files.js';
import { mountLive } from './views/live.js';
import { note } from './components/message.js';

const app = document.getElementById('app');
const crumbs = document.getElementById('crumbs');
let current = null;

const ctx = {
  setCrumbs(items) {
    clear(crumbs);
    items.forEach((it, i) => {
      if (i > 0) crumbs.append(h('span', { class: 'crumb-sep', 'aria-hidden': 'true' }, '›'));
      crumbs.append(it.href && i < items.length - 1
        ? h('a', { href: it.href }, it.label)
        : h('span', { class: 'crumb-current' }, it.label));
    });
  },
  setTitle(t) {
    document.title = t ? `${t} · Tesmar log viewer` : 'Tesmar log viewer';
  },
};

// Without a route: the running job in live mode, the archive named on the command line, else the list.
async function home() {
  try {
    const info = await getJSON('api/info');
    if (info && info.mode === 'live') {
      location.replace('#/live');
      return;
    }
    if (info && info.latest && typeof info.result_id === 'string' && info.result_id) {
      location.replace(`#/results/${encodeURIComponent(info.result_id)}`);
      return;
    }
  } catch {
    // The list says what is wrong with the server, if anything.
  }
  location.replace('#/results');
}

function mount(route) {
  switch (route.name) {
    case 'list': return mountResultsList(app, route, ctx);
    case 'result': return mountResult(app, route, ctx);
    case 'section': return mountSection(app, route, ctx);
    case 'files': return mountFiles(app, route, ctx);
    case 'live': return mountLive(app, route, ctx);
    default:
      ctx.setCrumbs([{ label: 'Results', href: '#/results' }, { label: 'Not found' }]);
      ctx.setTitle('Not found');
      app.append(note(['There is no page at this address. ', h('a', { href: '#/results' }, 'Open the result list'), '.']));
      return null;
  }
}

function onRoute() {
  const route = parseHash(location.hash);
  if (route.name === 'home') {
    home();
    return;
  }
  if (current && current.view && current.view.update && current.route.name === route.name && current.view.update(route)) {
    current.route = route;
    return;
  }
  if (current && current.view) current.view.destroy();
  clear(app);
  window.scrollTo(0, 0);
  current = { route, view: mount(route) };
}

window.addEventListener('hashchange', onRoute);
onRoute();
