// The contents as an ARIA tree with virtual rows: only the rows in view and eight on either side
// are in the document, so a book with thousands of entries scrolls as lightly as a short one.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
} from "react";
import { buildTree, expandToward, flatten, type ContentsItem, type ContentsNode } from "./tree";
import { centredScrollTop, FALLBACK_ROW_HEIGHT, isRowVisible, rowWindow } from "./rowWindow";
import "./contents.css";

export interface ContentsTreeProps {
  toc: readonly ContentsItem[] | null | undefined;
  /** The href of the current section's contents item. */
  currentHref: string | undefined;
  /** While read-aloud speaks the tree does not open by itself. */
  speaking: boolean;
  onNavigate: (href: string) => void;
  label: string;
}

const INDENT_PX = 12;

interface RowActions {
  activate: (node: ContentsNode) => void;
  toggle: (node: ContentsNode) => void;
  keyDown: (event: KeyboardEvent, node: ContentsNode) => void;
}

interface RowProps {
  node: ContentsNode;
  top: number;
  height: number;
  open: boolean;
  current: boolean;
  tabbable: boolean;
  actions: RowActions;
}

// A row renders again only when what it shows changes, so a scroll draws just the rows it brings in.
const Row = memo(function Row({ node, top, height, open, current, tabbable, actions }: RowProps) {
  return (
    <div
      data-key={node.key}
      role="treeitem"
      tabIndex={tabbable ? 0 : -1}
      aria-level={node.depth + 1}
      aria-posinset={node.position}
      aria-setsize={node.siblingCount}
      aria-expanded={node.children.length ? open : undefined}
      aria-selected={current}
      aria-current={current ? "page" : undefined}
      className={current ? "reader-contents-row current" : "reader-contents-row"}
      style={{ top, height, paddingInlineStart: (node.depth + 1) * INDENT_PX }}
      onClick={() => actions.activate(node)}
      onKeyDown={(event) => actions.keyDown(event, node)}
    >
      {node.children.length > 0 ? (
        <span
          className={open ? "reader-contents-toggle open" : "reader-contents-toggle"}
          aria-hidden="true"
          onClick={(event) => {
            event.stopPropagation();
            actions.toggle(node);
          }}
        >
          ▸
        </span>
      ) : (
        <span className="reader-contents-toggle" aria-hidden="true" />
      )}
      <span className="reader-contents-label">{node.item.label}</span>
    </div>
  );
});

export function ContentsTree({ toc, currentHref, speaking, onNavigate, label }: ContentsTreeProps) {
  const tree = useMemo(() => buildTree(toc), [toc]);
  const current = currentHref ? tree.byHref.get(currentHref) : undefined;
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() =>
    speaking ? new Set() : expandToward(new Set(), current),
  );
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const [rowHeight, setRowHeight] = useState(FALLBACK_ROW_HEIGHT);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const sampleRef = useRef<HTMLDivElement>(null);
  const frame = useRef(0);

  // A later current section opens its ancestors too (nothing closes), again not while speaking.
  const [seenCurrent, setSeenCurrent] = useState(current);
  if (seenCurrent !== current) {
    setSeenCurrent(current);
    if (!speaking) setExpanded(expandToward(expanded, current));
  }

  const rows = useMemo(() => flatten(tree.roots, expanded), [tree, expanded]);
  const currentIndex = current ? rows.indexOf(current) : -1;

  useLayoutEffect(() => {
    const measured = sampleRef.current?.getBoundingClientRect().height;
    if (measured) setRowHeight(measured);
    const list = listRef.current;
    if (!list) return;
    setViewHeight(list.clientHeight);
    const observer = new ResizeObserver(() => setViewHeight(list.clientHeight));
    observer.observe(list);
    return () => observer.disconnect();
  }, []);

  // A newly current row out of view is brought to the middle.
  useEffect(() => {
    const list = listRef.current;
    if (!list || currentIndex < 0 || viewHeight <= 0) return;
    if (isRowVisible(currentIndex, rowHeight, list.scrollTop, viewHeight)) return;
    const top = centredScrollTop(currentIndex, rowHeight, viewHeight, rows.length);
    list.scrollTop = top;
    setScrollTop(top);
    // Only a change of the current row moves the list; expanding or resizing does not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current, viewHeight > 0]);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const onScroll = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (listRef.current) setScrollTop(listRef.current.scrollTop);
    });
  }, []);

  const toggle = (node: ContentsNode) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(node.key)) next.delete(node.key);
      else next.add(node.key);
      return next;
    });

  const activate = (node: ContentsNode) => {
    if (node.item.href) onNavigate(node.item.href);
    else if (node.children.length) toggle(node);
  };

  const focusRow = (index: number) => {
    const node = rows[Math.max(0, Math.min(rows.length - 1, index))];
    if (!node) return;
    setFocusKey(node.key);
    const list = listRef.current;
    if (list && !isRowVisible(rows.indexOf(node), rowHeight, list.scrollTop, viewHeight)) {
      list.scrollTop = centredScrollTop(rows.indexOf(node), rowHeight, viewHeight, rows.length);
      setScrollTop(list.scrollTop);
    }
  };

  useEffect(() => {
    if (!focusKey) return;
    listRef.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(focusKey)}"]`)?.focus();
  }, [focusKey, scrollTop]);

  const onKeyDown = (event: KeyboardEvent, node: ContentsNode) => {
    const open = expanded.has(node.key);
    const index = rows.indexOf(node);
    const keys: Record<string, () => void> = {
      Enter: () => activate(node),
      " ": () => activate(node),
      ArrowRight: () => node.children.length && !open && toggle(node),
      ArrowLeft: () => node.children.length && open && toggle(node),
      ArrowDown: () => focusRow(index + 1),
      ArrowUp: () => focusRow(index - 1),
      Home: () => focusRow(0),
      End: () => focusRow(rows.length - 1),
    };
    const action = keys[event.key];
    if (!action) return;
    event.preventDefault();
    action();
  };

  // Stable actions for the memoised rows, always calling the latest handlers.
  const latest = useRef({ activate, toggle, onKeyDown });
  useEffect(() => {
    latest.current = { activate, toggle, onKeyDown };
  });
  const actions = useMemo<RowActions>(
    () => ({
      activate: (node) => {
        setFocusKey(node.key);
        latest.current.activate(node);
      },
      toggle: (node) => latest.current.toggle(node),
      keyDown: (event, node) => latest.current.onKeyDown(event, node),
    }),
    [],
  );

  const [start, end] = rowWindow(scrollTop, viewHeight, rowHeight, rows.length);
  const tabbable = focusKey ?? current?.key ?? rows[0]?.key;

  return (
    <div className="reader-contents" ref={listRef} role="tree" aria-label={label} onScroll={onScroll}>
      <div className="reader-contents-row reader-contents-sample" ref={sampleRef} aria-hidden="true">
        &nbsp;
      </div>
      <div className="reader-contents-spacer" style={{ height: rows.length * rowHeight }}>
        {rows.slice(start, end).map((node, offset) => (
          <Row
            key={node.key}
            node={node}
            top={(start + offset) * rowHeight}
            height={rowHeight}
            open={expanded.has(node.key)}
            current={node === current}
            tabbable={node.key === tabbable}
            actions={actions}
          />
        ))}
      </div>
    </div>
  );
}
