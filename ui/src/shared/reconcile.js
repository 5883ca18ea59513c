// Putting a list of elements into a parent while touching as little as possible, so that elements
// kept from the last render keep their style, their layout and their focus.

/**
 * Makes `parent` hold exactly `nodes`, in order, touching only what differs: a reused row that is
 * already in its place stays attached, so it keeps its style, its layout and its focus. Of the
 * children that stay, the longest run already in the new order is left alone and only the others
 * are moved, so a row that changed places moves by itself instead of dragging every row after it.
 */
export function reconcile(parent, nodes) {
  const wanted = nodes.filter(Boolean);
  const place = new Map();
  wanted.forEach((node, i) => place.set(node, i));
  const kept = [];
  for (let child = parent.firstChild; child; ) {
    const next = child.nextSibling;
    if (place.has(child)) kept.push(child);
    else child.remove();
    child = next;
  }
  const still = steadyRun(kept.map((child) => place.get(child)));
  // From the end, each node that moves goes just before its successor, already in place.
  let anchor = null;
  for (let i = wanted.length - 1; i >= 0; i -= 1) {
    const node = wanted[i];
    if (!still.has(i)) parent.insertBefore(node, anchor);
    anchor = node;
  }
}

/**
 * The longest increasing subsequence of `order` (the new places of the children as they stand),
 * as a set of places: the children that need not move.
 */
function steadyRun(order) {
  const tails = [];
  const tailAt = [];
  const before = new Array(order.length);
  for (let i = 0; i < order.length; i += 1) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tails[mid] < order[i]) lo = mid + 1;
      else hi = mid;
    }
    tails[lo] = order[i];
    tailAt[lo] = i;
    before[i] = lo > 0 ? tailAt[lo - 1] : -1;
  }
  const run = new Set();
  for (let i = tails.length ? tailAt[tails.length - 1] : -1; i >= 0; i = before[i]) run.add(order[i]);
  return run;
}
