// The side bar's "search" pane: the field, its options menu and the hits grouped by section.
import { useEffect, useMemo, useRef, useState } from "react";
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
  type SearchConfig,
  type SearchEntry,
  type SearchHit,
} from "./bookSearch";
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

function HitRow({ hit, current, onGo }: { hit: SearchHit; current: boolean; onGo: (cfi: string) => void }) {
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    const row = ref.current;
    const list = row?.closest(".reader-search-results");
    if (!current || !row || !list) return;
    const box = row.getBoundingClientRect();
    const frame = list.getBoundingClientRect();
    if (box.top < frame.top || box.bottom > frame.bottom)
      row.scrollIntoView({ block: "center", behavior: "smooth" });
  }, [current]);
  return (
    <li
      ref={ref}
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
}

function BookSearchPane({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const locationCfi = useReaderStore((s) => s.viewStates[bookKey]?.progress?.location ?? null);
  const location = useMemo(() => boundsOf(locationCfi), [locationCfi]);
  const requestId = useSidebarStore((s) => (s.searchBookKey === bookKey ? s.searchRequestId : 0));
  const requestTerm = useSidebarStore((s) => (s.searchBookKey === bookKey ? s.searchTerm : ""));
  const [term, setTerm] = useState("");
  const [results, setResults] = useState<SearchEntry[]>([]);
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
        { onResults: setResults },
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
      <ul className="reader-search-results">
        {results.map((entry, i) =>
          isGroup(entry) ? (
            <li key={i} className="reader-search-group">
              <div className="reader-search-label">{entry.label}</div>
              <ul>
                {entry.subitems.map((hit) => (
                  <HitRow
                    key={hit.cfi}
                    hit={hit}
                    current={isHitVisible(hit, location)}
                    onGo={(cfi) => void view?.goTo(cfi)}
                  />
                ))}
              </ul>
            </li>
          ) : (
            <HitRow
              key={entry.cfi}
              hit={entry}
              current={isHitVisible(entry, location)}
              onGo={(cfi) => void view?.goTo(cfi)}
            />
          ),
        )}
      </ul>
    </div>
  );
}

/** One pane per book: a new book starts with a fresh field and list. */
export function SearchPane({ bookKey }: ReaderSlotProps) {
  return <BookSearchPane key={bookKey} bookKey={bookKey} />;
}
