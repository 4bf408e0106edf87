// The shelf's own windowed grid: rows within 900 px of the visible part of the scroll area are in
// the document, the rest is empty height. Filter changes scroll back to the top; a width change
// keeps the item that was first in view.
import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import {
  COLUMN_GAP,
  DEFAULT_WIDTH,
  anchorIndex,
  gridMetrics,
  visibleRows,
  type GridMetrics,
} from "@/store/shelf";

export interface ShelfGridProps<T> {
  items: readonly T[];
  itemKey: (item: T) => string;
  renderItem: (item: T, size: { width: number; height: number }) => ReactNode;
  scrollRef: RefObject<HTMLElement | null>;
  /** Changes of this value scroll the shelf back to its top. */
  resetKey: string;
  /** Height of the sticky bar above the grid inside the scroll area. */
  stickyOffset?: number;
}

interface ShelfRowProps<T> {
  row: number;
  items: readonly T[];
  metrics: GridMetrics;
  itemKey: (item: T) => string;
  renderItem: (item: T, size: { width: number; height: number }) => ReactNode;
}

// A row re-renders only when what it shows can have changed, not when the view moves.
const ShelfRow = memo(function ShelfRow<T>({ row, items, metrics, itemKey, renderItem }: ShelfRowProps<T>) {
  const size = { width: metrics.itemWidth, height: metrics.itemHeight };
  return (
    <div
      className="shelf-row"
      data-row={row}
      style={{
        position: "absolute",
        top: row * metrics.rowStride,
        left: 0,
        right: 0,
        display: "grid",
        gridTemplateColumns: `repeat(${metrics.columns}, ${metrics.itemWidth}px)`,
        columnGap: COLUMN_GAP,
        height: metrics.itemHeight,
        // Each row is drawn once into its own layer: a scroll step moves rows, it does not paint
        // the covers, their shadows and the titles again.
        willChange: "transform",
      }}
    >
      {items.slice(row * metrics.columns, (row + 1) * metrics.columns).map((item) => (
        <div
          key={itemKey(item)}
          className="shelf-cell"
          style={{ width: metrics.itemWidth, height: metrics.itemHeight }}
        >
          {renderItem(item, size)}
        </div>
      ))}
    </div>
  );
}) as <T>(props: ShelfRowProps<T>) => ReactNode;

interface View {
  top: number;
  height: number;
}

export function ShelfGrid<T>({
  items,
  itemKey,
  renderItem,
  scrollRef,
  resetKey,
  stickyOffset = 0,
}: ShelfGridProps<T>) {
  const containerRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(DEFAULT_WIDTH);
  const [view, setView] = useState<View>({ top: 0, height: 1000 });
  const metrics = useMemo(() => gridMetrics(width), [width]);
  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  const layoutRef = useRef({ keys, metrics });

  // The view is kept in whole rows: scrolling within the same band of rows renders nothing.
  const measure = () => {
    const scroll = scrollRef.current;
    const container = containerRef.current;
    if (!scroll || !container) return;
    const stride = layoutRef.current.metrics.rowStride;
    const top = scroll.getBoundingClientRect().top - container.getBoundingClientRect().top;
    const band = {
      top: Math.floor(top / stride) * stride,
      height: Math.ceil(scroll.clientHeight / stride + 1) * stride,
    };
    setView((previous) => (previous.top === band.top && previous.height === band.height ? previous : band));
  };

  useEffect(() => {
    const scroll = scrollRef.current;
    const container = containerRef.current;
    if (!scroll || !container) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    const resize = () => {
      setWidth(container.clientWidth || DEFAULT_WIDTH);
      measure();
    };
    // Without resize observers (a DOM without layout) the window's size changes still count.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(resize);
    observer?.observe(container);
    observer?.observe(scroll);
    if (!observer) window.addEventListener("resize", resize);
    scroll.addEventListener("scroll", onScroll, { passive: true });
    measure();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      observer?.disconnect();
      window.removeEventListener("resize", resize);
      scroll.removeEventListener("scroll", onScroll);
    };
    // measure reads refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollRef]);

  // A width change keeps the first item in view where it was.
  useLayoutEffect(() => {
    const previous = layoutRef.current;
    layoutRef.current = { keys, metrics };
    if (previous.metrics.columns === metrics.columns || previous.keys.length === 0) return;
    const scroll = scrollRef.current;
    const container = containerRef.current;
    if (!scroll || !container) return;
    const top = Math.max(
      0,
      scroll.getBoundingClientRect().top - container.getBoundingClientRect().top + stickyOffset,
    );
    const firstIndex = Math.floor(top / previous.metrics.rowStride) * previous.metrics.columns;
    const anchor = previous.keys[firstIndex];
    if (anchor === undefined) return;
    const index = anchorIndex(anchor, previous.keys, keys);
    const row = Math.floor(index / metrics.columns);
    scroll.scrollTop +=
      row * metrics.rowStride -
      Math.floor(firstIndex / previous.metrics.columns) * previous.metrics.rowStride;
    // Only the column count matters here; keys and offsets are read as they are then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [metrics]);

  const firstReset = useRef(true);
  useLayoutEffect(() => {
    if (firstReset.current) {
      firstReset.current = false;
      return;
    }
    const scroll = scrollRef.current;
    const container = containerRef.current;
    if (!scroll || !container) return;
    const offset =
      container.getBoundingClientRect().top - scroll.getBoundingClientRect().top + scroll.scrollTop;
    scroll.scrollTop = Math.min(scroll.scrollTop, Math.max(0, offset - stickyOffset));
  }, [resetKey, scrollRef, stickyOffset]);

  const rows = visibleRows(items.length, metrics, view.top, view.height);
  const rendered: ReactNode[] = [];
  for (let row = rows.first; row < rows.last; row += 1) {
    rendered.push(
      <ShelfRow
        key={row}
        row={row}
        items={items}
        metrics={metrics}
        itemKey={itemKey}
        renderItem={renderItem}
      />,
    );
  }

  return (
    <div
      ref={containerRef}
      className="shelf-grid"
      style={{ position: "relative", height: rows.totalHeight }}
      data-rows={rows.last - rows.first}
    >
      {rendered}
    </div>
  );
}
