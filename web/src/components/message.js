// In-page messages for failed requests and empty states; the page stays usable around them.
import { h } from '../dom.js';
import { errorTitle } from '../api.js';

export function errorBox(err, { retry, context } = {}) {
  return h('div', { class: 'message message-error', role: 'alert' },
    h('strong', { class: 'message-title' }, context ? `${context}: ${errorTitle(err)}` : errorTitle(err)),
    h('p', { class: 'message-detail' }, err && err.message ? err.message : String(err)),
    retry ? h('button', { type: 'button', class: 'btn', onclick: retry }, 'Try again') : null);
}

export function note(textOrNodes, cls = '') {
  return h('div', { class: `message message-note ${cls}`.trim() }, textOrNodes);
}

export function loading(what) {
  return h('p', { class: 'loading' }, `Loading ${what}…`);
}
