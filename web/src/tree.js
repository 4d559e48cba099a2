// Flat pre-order trees: each node knows its depth, its parent and where its subtree ends, so
// showing, collapsing and filtering 100,000 nodes is a linear scan without recursion.

export function finishTree(nodes) {
  const stack = [];
  for (let i = 0; i < nodes.length; i++) {
    const n = nodes[i];
    while (stack.length && nodes[stack[stack.length - 1]].depth >= n.depth) nodes[stack.pop()].end = i;
    n.parent = stack.length ? stack[stack.length - 1] : -1;
    n.hasChildren = false;
    if (n.parent >= 0) nodes[n.parent].hasChildren = true;
    stack.push(i);
  }
  while (stack.length) nodes[stack.pop()].end = nodes.length;
  return nodes;
}

// Indexes of the rows to show: included nodes whose ancestors are all expanded.
export function visibleRows(nodes, isCollapsed, included) {
  const out = [];
  let i = 0;
  while (i < nodes.length) {
    const n = nodes[i];
    if (included && !included[i]) {
      i = n.end;
      continue;
    }
    out.push(i);
    i = isCollapsed(n) ? n.end : i + 1;
  }
  return out;
}

// Marks the matching nodes and their ancestors; returns the flags and the match count.
export function includeMatches(nodes, matches) {
  const included = new Uint8Array(nodes.length); // 0 no, 1 ancestor only, 2 match
  let hits = 0;
  for (let i = 0; i < nodes.length; i++) {
    if (!matches(nodes[i])) continue;
    hits++;
    included[i] = 2;
    for (let p = nodes[i].parent; p >= 0 && included[p] === 0; p = nodes[p].parent) included[p] = 1;
  }
  return { included, hits };
}

// Depth-first order over records linked by a parent key, whatever order they came in; records
// whose parent is unknown (or that sit on a cycle) become roots, so none is lost.
export function preorder(items, keyOf, parentOf, visit, baseDepth = 0) {
  const index = new Map();
  items.forEach((it, i) => {
    const k = keyOf(it);
    if (k != null && !index.has(k)) index.set(k, i);
  });
  const kids = new Array(items.length);
  const roots = [];
  items.forEach((it, i) => {
    const pk = parentOf(it);
    const p = pk == null ? undefined : index.get(pk);
    if (p === undefined || p === i) roots.push(i);
    else (kids[p] ||= []).push(i);
  });
  const seen = new Uint8Array(items.length);
  const walk = (root) => {
    const stack = [[root, baseDepth]];
    while (stack.length) {
      const [i, depth] = stack.pop();
      if (seen[i]) continue;
      seen[i] = 1;
      visit(items[i], depth);
      const ks = kids[i];
      if (ks) for (let k = ks.length - 1; k >= 0; k--) if (!seen[ks[k]]) stack.push([ks[k], depth + 1]);
    }
  };
  for (const r of roots) walk(r);
  for (let i = 0; i < items.length; i++) if (!seen[i]) walk(i);
}

// Takes records that arrive in pre-order (each parent before its children, subtrees
// contiguous) batch by batch and makes their nodes at once. When a record breaks that order
// it stops and says so; the caller then orders the whole list with preorder().
export class PreorderAppender {
  constructor(makeNode, baseDepth = 0) {
    this.makeNode = makeNode;
    this.baseDepth = baseDepth;
    this.nodes = [];
    this.path = []; // ids from a root down to the last record
    this.seen = new Set();
    this.ordered = true;
  }

  add(records) {
    if (!this.ordered) return false;
    for (const r of records) {
      const key = r == null || r.id == null ? null : String(r.id);
      const parentKey = r == null || r.parent_id == null ? null : String(r.parent_id);
      if (key === null || this.seen.has(key)) return (this.ordered = false);
      let level = 0;
      if (parentKey !== null) {
        let i = this.path.length - 1;
        while (i >= 0 && this.path[i] !== parentKey) i--;
        if (i < 0) return (this.ordered = false);
        level = i + 1;
      }
      this.path.length = level;
      this.path.push(key);
      this.seen.add(key);
      this.nodes.push(this.makeNode(r, this.baseDepth + level));
    }
    return true;
  }
}
