// The side bar's "search" pane: the field, its options menu and the hits grouped by section.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactElement,
} from "react";
import { Button, Dropdown, Input, type InputRef, type MenuProps } from "antd";
import { CheckOutlined, FilterOutlined } from "@ant-design/icons";
import { useTranslation } from "@/frame/i18n";
import { readerFacade } from "../facade";
import type { ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import {
  BookSearch,
  boundsOf,
  isGroup,
  isHitVisible,
  searchConfigOf,
  type CfiBounds,
  type SearchConfig,
  type SearchEntry,
  type SearchHit,
} from "./bookSearch";
import { centringScroll, offsetsOf, rowsOf, visibleRows, type HitListRow } from "./hitRows";
import "./search.css";

// The last request each book's pane has taken up, so that showing the tab again keeps its field.
const takenRequests = new Map<string, number>();

function storedConfig(bookKey: string): SearchConfig {
  try {
    return searchConfigOf(readerFacade().bookData.get(bookKey)?.config?.searchConfig);
  } catch {
    return searchConfigOf(undefined);
  }
}

function saveConfig(bookKey: string, searchConfig: SearchConfig): void {
  const facade = readerFacade();
  const data = facade.bookData.get(bookKey);
  const settings = facade.settings.get();
  if (!data?.config || !settings) return;
  facade.bookData.setConfig(bookKey, { searchConfig: { ...searchConfig } });
  void facade.bookData
    .saveConfig(bookKey, { ...data.config, searchConfig: { ...searchConfig } }, settings)
    .catch((error) => console.error(error));
}

type OptionKey = "book" | "section" | "matchCase" | "matchWholeWords" | "matchDiacritics";

const OPTIONS: readonly { key: OptionKey; label: string }[] = [
  { key: "book", label: "reader_book" },
  { key: "section", label: "reader_chapter" },
  { key: "matchCase", label: "reader_search_match_case" },
  { key: "matchWholeWords", label: "reader_search_match_whole_words" },
  { key: "matchDiacritics", label: "reader_search_match_diacritics" },
];

const isActive = (config: SearchConfig, key: OptionKey) =>
  key === "book" || key === "section" ? config.scope === key : config[key];

function chosen(config: SearchConfig, key: OptionKey): SearchConfig {
  return key === "book" || key === "section" ? { ...config, scope: key } : { ...config, [key]: !config[key] };
}

type GoTo = (cfi: string) => void;

const HitRow = memo(function HitRow({
  hit,
  row,
  top,
  current,
  onGo,
}: {
  hit: SearchHit;
  row: number;
  top: number;
  current: boolean;
  onGo: GoTo;
}) {
  return (
    <li
      data-row={row}
      style={{ top }}
      className={current ? "reader-search-hit current" : "reader-search-hit"}
      aria-current={current ? "page" : undefined}
      onClick={() => onGo(hit.cfi)}
    >
      <span className="reader-search-excerpt">
        {hit.excerpt.pre}
        <strong>{hit.excerpt.match}</strong>
        {hit.excerpt.post}
      </span>
    </li>
  );
});

// Which of an entry's hits lie in the shown location: worked out once per entry and location, so
// that a new section's hits cost nothing for the sections before.
const currentCache = new WeakMap<SearchEntry, { location: CfiBounds | null; hits: ReadonlySet<number> }>();

function currentHits(entry: SearchEntry, location: CfiBounds | null): ReadonlySet<number> {
  const cached = currentCache.get(entry);
  if (cached && cached.location === location) return cached.hits;
  const list = isGroup(entry) ? entry.subitems : [entry];
  const hits = new Set(list.flatMap((hit, i) => (isHitVisible(hit, location) ? [i] : [])));
  currentCache.set(entry, { location, hits });
  return hits;
}

/** The rows of the hits in the shown location. */
function currentRowsOf(rows: readonly HitListRow[], location: CfiBounds | null): number[] {
  return rows.flatMap((row, i) =>
    row.kind === "hit" && currentHits(row.entry, location).has(row.index) ? [i] : [],
  );
}

const maxTop = (element: HTMLElement) => element.scrollHeight - element.clientHeight;

// About how long a smooth scroll of the list takes.
const SMOOTH_SCROLL_MS = 800;

/**
 * The hits as a virtual list: only the rows in view (and a few around them) are in the document,
 * so that a term of thousands of hits costs the page no more than a few; the rows' heights are
 * measured as they are drawn.
 */
function HitList({
  results,
  run,
  location,
  onGo,
}: {
  results: SearchEntry[];
  run: number;
  location: CfiBounds | null;
  onGo: GoTo;
}) {
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(0);
  const [heights, setHeights] = useState(() => ({ run, measured: new Map<string, number>() }));
  // A new search starts at the top, with no heights measured.
  if (heights.run !== run) {
    setHeights({ run, measured: new Map() });
    setScrollTop(0);
  }
  const rows = useMemo(() => rowsOf(results), [results]);
  const offsets = useMemo(() => offsetsOf(rows, heights.measured), [rows, heights.measured]);
  const currents = useMemo(() => currentRowsOf(rows, location), [rows, location]);
  const firstCurrent = currents[0] ?? -1;
  const [start, end] = visibleRows(offsets, scrollTop, viewHeight);

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    // Also called once the element is observed.
    const observer = new ResizeObserver(() => setViewHeight(element.clientHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [run]);

  // The drawn rows' heights; a change above the first row in view moves the scroll position with
  // it, so that what is in view stays (not while a row is brought to the middle, which aims anew).
  const settled = useRef(false);
  // The row being brought to the middle, until it is wholly in view, and the glide towards it.
  const centring = useRef<number | null>(null);
  const smoothUntil = useRef(0);
  const aim = useRef(0);
  useLayoutEffect(() => {
    const element = list.current;
    settled.current = false;
    if (!element || heights.run !== run) return;
    let changed: Map<string, number> | null = null;
    let above = 0;
    const first = visibleRows(offsets, element.scrollTop, 0, 0)[0];
    for (const li of element.querySelectorAll<HTMLElement>("li[data-row]")) {
      const i = Number(li.dataset.row);
      const row = rows[i];
      if (!row) continue;
      const height = li.getBoundingClientRect().height;
      const before = offsets[i + 1]! - offsets[i]!;
      if (Math.abs(height - before) < 0.5) continue;
      changed ??= new Map(heights.measured);
      changed.set(row.key, height);
      if (i < first) above += height - before;
    }
    settled.current = !changed;
    if (!changed) return;
    setHeights({ run, measured: changed });
    if (above && centring.current === null) element.scrollTop += above;
  }, [heights, run, rows, offsets, start, end]);

  // The first hit in the shown location is brought to the middle when it is not wholly in view:
  // the list jumps to where the row is thought to be when it is not drawn, and glides the rest of
  // the way once it is drawn and measured, aiming again when rows measured on the way move it.
  const latest = useRef({ offsets, start, end });
  const [, recheck] = useState(0);
  const recheckTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(recheckTimer.current), []);
  useLayoutEffect(() => {
    latest.current = { offsets, start, end };
    const element = list.current;
    const row = centring.current;
    if (!element || row === null || row < start || row >= end || !settled.current) return;
    const top = centringScroll(offsets, row, element.scrollTop, element.clientHeight, maxTop(element));
    const gliding = performance.now() < smoothUntil.current;
    // Done once it is in view, or once the list stands where the row would be (a row higher
    // than the list, or the list's end).
    if (top === null || (!gliding && Math.abs(top - element.scrollTop) <= 1)) {
      if (!gliding) centring.current = null;
      return;
    }
    if (gliding && Math.abs(top - aim.current) <= 1) return;
    aim.current = top;
    smoothUntil.current = performance.now() + SMOOTH_SCROLL_MS;
    element.scrollTo({ top, behavior: "smooth" });
    // Looked at again once the glide is over, in case no scroll or measure calls for it.
    clearTimeout(recheckTimer.current);
    recheckTimer.current = setTimeout(() => recheck((n) => n + 1), SMOOTH_SCROLL_MS + 50);
  });
  useEffect(() => {
    const element = list.current;
    centring.current = null;
    smoothUntil.current = 0;
    if (!element || firstCurrent < 0) return;
    const { offsets, start, end } = latest.current;
    const top = centringScroll(
      offsets,
      firstCurrent,
      element.scrollTop,
      element.clientHeight,
      maxTop(element),
    );
    if (top === null) return;
    centring.current = firstCurrent;
    if (firstCurrent >= start && firstCurrent < end) recheck((n) => n + 1);
    else element.scrollTop = top;
  }, [firstCurrent, run]);

  const drawn: ReactElement[] = [];
  for (let i = start; i < end; i++) {
    const row = rows[i]!;
    drawn.push(
      row.kind === "label" ? (
        <li key={row.key} data-row={i} style={{ top: offsets[i] }} className="reader-search-label">
          {row.label}
        </li>
      ) : (
        <HitRow
          key={row.key}
          hit={row.hit}
          row={i}
          top={offsets[i]!}
          current={currents.includes(i)}
          onGo={onGo}
        />
      ),
    );
  }
  return (
    <div
      ref={list}
      className="reader-search-results"
      data-hits={rows.length - results.filter(isGroup).length}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <ul className="reader-search-rows" style={{ height: offsets[rows.length] }}>
        {drawn}
      </ul>
    </div>
  );
}

function BookSearchPane({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const locationCfi = useReaderStore((s) => s.viewStates[bookKey]?.progress?.location ?? null);
  const location = useMemo(() => boundsOf(locationCfi), [locationCfi]);
  const requestId = useSidebarStore((s) => (s.searchBookKey === bookKey ? s.searchRequestId : 0));
  const requestTerm = useSidebarStore((s) => (s.searchBookKey === bookKey ? s.searchTerm : ""));
  const [term, setTerm] = useState("");
  const [{ results, run }, setResults] = useState<{ results: SearchEntry[]; run: number }>({
    results: [],
    run: 0,
  });
  const [config, setConfig] = useState(() => storedConfig(bookKey));
  const [menuOpen, setMenuOpen] = useState(false);
  const input = useRef<InputRef>(null);
  const [search] = useState(
    () =>
      new BookSearch(
        () => useReaderStore.getState().viewStates[bookKey]?.view ?? null,
        () => ({
          config: storedConfig(bookKey),
          sectionIndex: useReaderStore.getState().viewStates[bookKey]?.progress?.sectionId,
        }),
        { onResults: (results, run) => setResults({ results, run }) },
      ),
  );
  useEffect(() => () => search.dispose(), [search]);
  useEffect(() => input.current?.focus(), []);

  // A request from elsewhere (the pop-up's search) resets the field and searches; a request this
  // book's pane has taken up before (the tab shown again) is not repeated.
  const fresh = requestId !== 0 && takenRequests.get(bookKey) !== requestId;
  const [requested, setRequested] = useState(0);
  if (fresh && requested !== requestId) {
    setRequested(requestId);
    setTerm(requestTerm);
  }
  useEffect(() => {
    if (!requested || takenRequests.get(bookKey) === requested) return;
    takenRequests.set(bookKey, requested);
    search.restart(useSidebarStore.getState().searchTerm);
  }, [bookKey, requested, search]);

  const goTo = useCallback<GoTo>((cfi) => void view?.goTo(cfi), [view]);

  const items: MenuProps["items"] = OPTIONS.flatMap(({ key, label }, i) => [
    ...(i === 2 ? [{ type: "divider" as const }] : []),
    {
      key,
      label: t(label),
      icon: isActive(config, key) ? <CheckOutlined /> : <span className="reader-search-nocheck" />,
    },
  ]);
  const onChoose: MenuProps["onClick"] = ({ key }) => {
    setMenuOpen(false);
    const next = chosen(config, key as OptionKey);
    setConfig(next);
    saveConfig(bookKey, next);
    search.restart(term);
  };

  return (
    <div className="reader-search" data-testid="reader-search">
      <div className="reader-search-bar">
        <Input
          ref={input}
          value={term}
          placeholder={t("common_search_placeholder")}
          spellCheck={false}
          aria-label={t("common_search")}
          onChange={(event) => {
            setTerm(event.target.value);
            search.type(event.target.value);
          }}
          onKeyDown={(event) => {
            if (event.key === "Escape") input.current?.blur();
          }}
          suffix={
            <Dropdown
              open={menuOpen}
              onOpenChange={setMenuOpen}
              trigger={["click"]}
              menu={{ items, onClick: onChoose }}
            >
              <Button
                type="text"
                size="small"
                icon={<FilterOutlined />}
                className="reader-search-options"
                data-testid="reader-search-options"
              />
            </Dropdown>
          }
        />
      </div>
      <HitList results={results} run={run} location={location} onGo={goTo} />
    </div>
  );
}

/** One pane per book: a new book starts with a fresh field and list. */
export function SearchPane({ bookKey }: ReaderSlotProps) {
  return <BookSearchPane key={bookKey} bookKey={bookKey} />;
}
