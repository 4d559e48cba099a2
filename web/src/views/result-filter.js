// The section tree's filter: result words picked in the chips and a search in section names.
// Both live in the page's query, so a link or a reload brings the same filter back.
import { h } from '../dom.js';
import { replaceQuery } from '../router.js';
import { count, resultClass, resultWord } from '../format.js';
import { includeMatches } from '../tree.js';

const NO_RESULT = '~none'; // URL token for sections without a result word
const CHIP_ORDER = ['fail', 'block', 'passx', 'other', 'running', 'skip', 'pass', 'none'];

const wordsOf = (query) => new Set(query.getAll('result').map((w) => (w === NO_RESULT ? '' : resultWord(w))));
const queryWords = (words) => [...words].map((x) => (x === '' ? NO_RESULT : x));

export class SectionFilter {
  // nodes(): the tree's nodes, for the chips' counts. refilter(): the filter changed, filter the
  // tree again. toTop(): a chip was switched, show the tree from its first row.
  constructor(query, { nodes, refilter, toTop }) {
    this.words = wordsOf(query);
    this.q = query.get('q') || '';
    this.hits = 0;
    this.nodes = nodes;
    this.refilter = refilter;
    this.toTop = toTop;
    this.search = h('input', {
      type: 'search', class: 'search', placeholder: 'Search section names', value: this.q,
      'aria-label': 'Search section names',
    });
    this.chips = h('div', { class: 'chips', role: 'group', 'aria-label': 'Filter by result' });
    this.timer = 0;
    this.search.addEventListener('input', () => {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.q = this.search.value;
        replaceQuery({ q: this.q.trim() });
        this.refilter();
      }, 150);
    });
    // "/" goes to the search, unless the key is being typed somewhere.
    this.onKey = (ev) => {
      if (ev.key !== '/' || ev.ctrlKey || ev.metaKey || ev.altKey) return;
      const t = ev.target;
      if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
      ev.preventDefault();
      this.search.focus();
      this.search.select();
    };
    document.addEventListener('keydown', this.onKey);
  }

  filtering() {
    return this.words.size > 0 || this.q.trim() !== '';
  }

  // The included flags of the nodes (see includeMatches), or null when nothing filters. Each
  // script row gets its count of matches in `hits`.
  match(nodes) {
    if (!this.filtering()) return null;
    const q = this.q.trim().toLowerCase();
    const res = includeMatches(nodes, (n) => n.kind === 'section'
      && (this.words.size === 0 || this.words.has(n.result))
      && (q === '' || n.nameLower.includes(q)));
    const included = res.included;
    this.hits = res.hits;
    // Script rows stay, so a script without matches still says so.
    let script = null;
    nodes.forEach((n, i) => {
      if (n.kind === 'script') {
        script = n;
        n.hits = 0;
        if (!included[i]) included[i] = 1;
      } else if (included[i] === 2) {
        script.hits++;
      }
    });
    return included;
  }

  renderChips() {
    const counts = new Map();
    for (const n of this.nodes()) if (n.kind === 'section') counts.set(n.result, (counts.get(n.result) || 0) + 1);
    const words = [...new Set([...counts.keys(), ...this.words])].sort((a, b) =>
      CHIP_ORDER.indexOf(resultClass(a)) - CHIP_ORDER.indexOf(resultClass(b)) || (counts.get(b) || 0) - (counts.get(a) || 0));
    this.chips.replaceChildren(...words.map((w) => {
      const on = this.words.has(w);
      return h('button', {
        type: 'button', class: `chip res-chip-${resultClass(w)}${on ? ' chip-on' : ''}`,
        'aria-pressed': on ? 'true' : 'false', dataset: { result: w },
        onclick: () => this.toggleWord(w),
      }, h('span', { class: `dot res-bg-${resultClass(w)}` }), w === '' ? 'no result' : w,
      h('span', { class: 'chip-count' }, count(counts.get(w) || 0)));
    }));
    if (this.filtering()) {
      this.chips.append(h('button', { type: 'button', class: 'chip chip-clear', onclick: () => this.clear() }, 'Clear filter'));
    }
  }

  toggleWord(w) {
    if (this.words.has(w)) this.words.delete(w);
    else this.words.add(w);
    replaceQuery({ result: queryWords(this.words) });
    this.renderChips();
    this.refilter();
    this.toTop();
  }

  // Shows only the sections with these result words.
  only(words) {
    this.words = words;
    replaceQuery({ result: queryWords(words) });
    this.renderChips();
    this.refilter();
  }

  clear() {
    this.words.clear();
    this.q = '';
    this.search.value = '';
    replaceQuery({ result: [], q: '' });
    this.renderChips();
    this.refilter();
  }

  // Same result, another query: typed into the address bar, so take the filter from it.
  update(query) {
    const words = wordsOf(query);
    const q = query.get('q') || '';
    if (q !== this.q || words.size !== this.words.size || [...words].some((w) => !this.words.has(w))) {
      this.words = words;
      this.q = q;
      this.search.value = q;
      this.renderChips();
      this.refilter();
    }
  }

  destroy() {
    document.removeEventListener('keydown', this.onKey);
    clearTimeout(this.timer);
  }
}
