// The contents as a tree of keyed nodes, flattened into the rows the list shows: only children of
// expanded nodes are listed, depth first.

export interface ContentsItem {
  label: string;
  href?: string | null;
  subitems?: ContentsItem[] | null;
  id?: number;
  cfi?: string;
}

export interface ContentsNode {
  /** Sibling indexes from the root joined by dots ("0", "0.2", "0.2.1"). */
  key: string;
  item: ContentsItem;
  parent: ContentsNode | null;
  depth: number;
  /** 1-based among its siblings. */
  position: number;
  siblingCount: number;
  children: ContentsNode[];
}

export interface ContentsTree {
  roots: ContentsNode[];
  /** Each href to the first node in document order that has it. */
  byHref: Map<string, ContentsNode>;
  byKey: Map<string, ContentsNode>;
}

// Built without recursion: a hostile book may nest its contents deeper than the call stack.
export function buildTree(toc: readonly ContentsItem[] | null | undefined): ContentsTree {
  const byHref = new Map<string, ContentsNode>();
  const byKey = new Map<string, ContentsNode>();
  const roots: ContentsNode[] = [];
  const make = (items: readonly ContentsItem[], parent: ContentsNode | null) =>
    items.map((item, index): ContentsNode => ({
      key: parent ? `${parent.key}.${index}` : String(index),
      item,
      parent,
      depth: parent ? parent.depth + 1 : 0,
      position: index + 1,
      siblingCount: items.length,
      children: [],
    }));
  // Depth first, so that byHref keeps the first node in document order.
  const stack = make(toc ?? [], null).reverse();
  roots.push(...[...stack].reverse());
  while (stack.length) {
    const node = stack.pop()!;
    byKey.set(node.key, node);
    if (node.item.href && !byHref.has(node.item.href)) byHref.set(node.item.href, node);
    node.children = make(node.item.subitems ?? [], node);
    for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i]!);
  }
  return { roots, byHref, byKey };
}

/** The rows in order: each node, then its children when it is expanded. */
export function flatten(roots: readonly ContentsNode[], expanded: ReadonlySet<string>): ContentsNode[] {
  const rows: ContentsNode[] = [];
  const stack = [...roots].reverse();
  while (stack.length) {
    const node = stack.pop()!;
    rows.push(node);
    if (node.children.length && expanded.has(node.key))
      for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i]!);
  }
  return rows;
}

export function ancestorKeys(node: ContentsNode | null | undefined): string[] {
  const keys: string[] = [];
  for (let at = node?.parent; at; at = at.parent) keys.push(at.key);
  return keys;
}

/** The expanded set with the current node's ancestors added; the same set when nothing is new. */
export function expandToward(
  expanded: ReadonlySet<string>,
  node: ContentsNode | null | undefined,
): ReadonlySet<string> {
  const missing = ancestorKeys(node).filter((key) => !expanded.has(key));
  return missing.length ? new Set([...expanded, ...missing]) : expanded;
}
