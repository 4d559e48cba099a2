// Fails when units of src/ include each other in a cycle. A unit is a .cpp with the headers of
// its name (a private foo_impl.hpp belongs to foo), so a cycle means two units can no longer be
// built, tested or read one without the other.
// Usage: node include-cycles.js <src dir>
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2] || 'src');
const files = [];
(function walk(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (/\.(cpp|hpp|h)$/.test(e.name)) files.push(p);
  }
})(root);

const unitOf = (file) => path.relative(root, file).replace(/\.(cpp|hpp|h)$/, '').replace(/_impl$/, '');
const edges = new Map(); // unit -> units it includes
for (const file of files) {
  const unit = unitOf(file);
  if (!edges.has(unit)) edges.set(unit, new Set());
  for (const m of fs.readFileSync(file, 'utf8').matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const target = [path.join(root, m[1]), path.join(path.dirname(file), m[1])].find((p) => fs.existsSync(p));
    if (target === undefined) continue; // outside src/ (tests' headers, generated files)
    const other = unitOf(target);
    if (other !== unit) edges.get(unit).add(other);
  }
}

// Strongly connected components (Tarjan); any with two or more units is a cycle.
let counter = 0;
const index = new Map();
const low = new Map();
const stack = [];
const onStack = new Set();
const cycles = [];
function visit(v) {
  index.set(v, counter);
  low.set(v, counter++);
  stack.push(v);
  onStack.add(v);
  for (const w of edges.get(v)) {
    if (!index.has(w)) {
      visit(w);
      low.set(v, Math.min(low.get(v), low.get(w)));
    } else if (onStack.has(w)) {
      low.set(v, Math.min(low.get(v), index.get(w)));
    }
  }
  if (low.get(v) !== index.get(v)) return;
  const component = [];
  let w;
  do {
    w = stack.pop();
    onStack.delete(w);
    component.push(w);
  } while (w !== v);
  if (component.length > 1) cycles.push(component.sort());
}
for (const unit of edges.keys()) if (!index.has(unit)) visit(unit);

for (const c of cycles) console.error(`include cycle: ${c.join(', ')}`);
console.log(`${edges.size} units, ${cycles.length} include cycles`);
process.exit(cycles.length ? 1 : 0);
