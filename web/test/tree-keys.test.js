// Unit tests of the trees' keyboard: moves stop at the first and last rows, Left closes a row or
// goes to its parent, Right opens it or goes to its first child, and only the page's own enter
// keys act on a row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { finishTree, visibleRows } from '../src/tree.js';
import { TreeCursor } from '../src/tree-keys.js';

// a                 rows, all open: 0 a, 1 a1, 2 a1x, 3 a2, 4 empty, 5 b
//   a1
//     a1x
//   a2
//   empty (opens, but holds nothing)
// b
function harness({ enterKeys } = {}) {
  const nodes = finishTree([
    { key: 'a', depth: 0, dir: true },
    { key: 'a1', depth: 1, dir: true },
    { key: 'a1x', depth: 2 },
    { key: 'a2', depth: 1 },
    { key: 'empty', depth: 1, dir: true },
    { key: 'b', depth: 0 },
  ]);
  const closed = new Set();
  let visible = [];
  const relayout = () => { visible = visibleRows(nodes, (n) => closed.has(n.key), null); };
  relayout();
  const entered = [];
  const handlers = {};
  const viewport = {
    clientHeight: 60, // three rows of 20: a page is two rows
    attrs: {},
    addEventListener: (type, fn) => { handlers[type] = fn; },
    setAttribute(k, v) { this.attrs[k] = v; },
  };
  const list = { rowHeight: 20, visibleRange: () => ({ first: 0, last: 3 }), scrollToIndex() {}, invalidate() {} };
  const cursor = new TreeCursor(viewport, list, {
    rowId: (i) => `row-${i}`,
    nodes: () => nodes,
    visible: () => visible,
    opens: (n) => !!n.dir,
    isOpen: (n) => !closed.has(n.key),
    toggle: (n) => {
      if (closed.has(n.key)) closed.delete(n.key);
      else closed.add(n.key);
      relayout();
    },
    enter: (n) => entered.push(n.key),
    enterKeys,
  });
  const press = (key, mods = {}) => {
    const ev = { key, ...mods, prevented: false, preventDefault() { this.prevented = true; } };
    handlers.keydown(ev);
    return ev.prevented;
  };
  const at = () => nodes[visible[cursor.active]].key;
  return { cursor, press, at, closed, entered, viewport };
}

test('tree keys stay within the rows and move by pages', () => {
  const t = harness();
  t.cursor.setActive(0);
  assert.ok(t.press('ArrowUp'));
  assert.equal(t.cursor.active, 0, 'no row above the first');
  t.press('End');
  assert.equal(t.at(), 'b');
  assert.equal(t.viewport.attrs['aria-activedescendant'], 'row-5');
  t.press('ArrowDown');
  assert.equal(t.at(), 'b', 'no row below the last');
  t.press('PageUp');
  assert.equal(t.cursor.active, 3);
  t.press('PageUp');
  t.press('PageUp');
  assert.equal(t.cursor.active, 0);
  t.press('PageDown');
  t.press('PageDown');
  t.press('PageDown');
  assert.equal(t.cursor.active, 5);
  t.press('Home');
  assert.equal(t.cursor.active, 0);
});

test('Left closes a row or goes to its parent; Right opens it or goes to its first child', () => {
  const t = harness();
  t.cursor.setActive(2);
  assert.equal(t.at(), 'a1x');
  t.press('ArrowLeft');
  assert.equal(t.at(), 'a1', 'a leaf goes to its parent');
  t.press('ArrowLeft');
  assert.ok(t.closed.has('a1'), 'an open row closes');
  assert.equal(t.at(), 'a1');
  t.press('ArrowLeft');
  assert.equal(t.at(), 'a', 'a closed row goes to its parent');
  t.press('ArrowLeft');
  assert.ok(t.closed.has('a'));
  assert.ok(t.press('ArrowLeft'));
  assert.equal(t.at(), 'a', 'a closed top row stays');
  t.press('ArrowRight');
  assert.ok(!t.closed.has('a'), 'a closed row opens');
  assert.equal(t.at(), 'a');
  t.press('ArrowRight');
  assert.equal(t.at(), 'a1', 'an open row goes to its first child');
  t.press('ArrowRight');
  assert.ok(!t.closed.has('a1'));
  t.press('ArrowDown');
  t.press('ArrowDown');
  assert.equal(t.at(), 'a2');
  assert.ok(t.press('ArrowRight'));
  assert.equal(t.at(), 'a2', 'a leaf neither opens nor moves');
  t.press('ArrowLeft');
  assert.equal(t.at(), 'a', 'the parent, past the rows of the sibling above');
  t.cursor.setActive(3);
  t.press('ArrowDown');
  assert.equal(t.at(), 'empty');
  t.press('ArrowRight');
  assert.equal(t.at(), 'empty', 'an open row with nothing inside stays');
});

test('only the enter keys a tree names act on a row; other keys are left to the page', () => {
  const plain = harness();
  assert.ok(plain.press('Enter'), 'nothing active yet: nothing to act on, the key is still taken');
  assert.deepEqual(plain.entered, []);
  plain.cursor.setActive(3);
  assert.ok(plain.press('Enter'));
  assert.equal(plain.press(' '), false, 'Space is not taken where it is not an enter key');
  assert.deepEqual(plain.entered, ['a2']);
  assert.equal(plain.press('ArrowDown', { ctrlKey: true }), false);
  assert.equal(plain.press('Home', { altKey: true }), false);
  assert.equal(plain.press('x'), false);
  assert.equal(plain.cursor.active, 3, 'keys with modifiers do not move');

  const spaced = harness({ enterKeys: ['Enter', ' '] });
  spaced.cursor.setActive(5);
  assert.ok(spaced.press(' '));
  assert.ok(spaced.press('Enter'));
  assert.deepEqual(spaced.entered, ['b', 'b']);
});
