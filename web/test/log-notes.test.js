// Unit test of the log view's notes on marked data. The notes are elements, so a minimal
// stand-in document is put in place for this file only (node runs each test file apart).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dataNotes } from '../src/components/log-lines.js';

class FakeNode {
  constructor(tag) {
    this.tag = tag;
    this.className = '';
    this.children = [];
  }

  append(c) {
    this.children.push(c);
  }

  get textContent() {
    return this.children.map((c) => (typeof c === 'string' ? c : c.textContent)).join('');
  }
}

test('a log answer that marked bad bytes or cut lines gets its notes', () => {
  globalThis.Node = FakeNode;
  globalThis.document = { createElement: (tag) => new FakeNode(tag) };
  try {
    assert.deepEqual(dataNotes({ invalidUtf8: false, linesCut: false }), []);
    const notes = dataNotes({ invalidUtf8: true, linesCut: true });
    assert.deepEqual(notes.map((n) => [n.tag, n.className, n.textContent]), [
      ['span', 'log-mark', 'Some bytes are not valid UTF-8 and show as \uFFFD.'],
      ['span', 'log-mark', 'Lines longer than 1 MiB are cut where marked; the file holds them whole.'],
    ]);
  } finally {
    delete globalThis.Node;
    delete globalThis.document;
  }
});
