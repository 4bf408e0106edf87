// The book-search page: the start view (query, stores, history, suggestions, disclaimer) and the
// result view (the AI's explanation and answer, AI results, keyword results by pages of 10).
// Every text from the service renders as text; covers pass the cover check.
import { ArrowLeftOutlined, CloseOutlined, SearchOutlined } from "@ant-design/icons";
import { App, Button, Checkbox, Input, Modal, Pagination, Popover, Skeleton } from "antd";
import { memo, useCallback, useDeferredValue, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { openUrl } from "@/bridge/window";
import { useEnv } from "@/frame/env";
import { useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { navigate } from "@/frame/navigation/navigate";
import { useAuth } from "@/services/auth";
import { isSafeCoverUrl } from "@/store/covers";
import { SEARCH_DETAIL_KEY } from "../actions/startup";
import { maySearch, NO_DISCLAIMER_KEY } from "./access";
import { fetchStoreSettings } from "./api";
import { pushHistory, readHistory, removeHistory, writeHistory } from "./history";
import { searchController } from "./instances";
import { PAGE_SIZE } from "./searchStore";
import { stopKindOf, type SearchStatus } from "./states";
import { readStoreSettings, writeStoreSettings } from "./storeSettings";
import { StoresPopover } from "./StoresPopover";
import type { AiResult, StoreResult } from "./types";
import { useSuggestions } from "./useSuggestions";
import { useTypedText } from "./useTypedText";
import { FIND_BOOKS_USAGE, searchCourseEvents } from "./usage";
import { cutToUnits } from "./widthUnits";
import "./findBooks.css";

export const STORES_EVENT = "get-book-stores";
const SKELETONS = 4;

function Cover({ url }: { url?: string }) {
  return isSafeCoverUrl(url) ? (
    <img className="find-cover" src={url} alt="" referrerPolicy="no-referrer" />
  ) : (
    <div className="find-cover find-cover-empty" />
  );
}

function loadSettings(): void {
  searchController.applySettings(readStoreSettings());
  fetchStoreSettings()
    .then((settings) => {
      if (!settings) return;
      writeStoreSettings(settings);
      searchController.applySettings(settings);
    })
    .catch((error: unknown) => console.error("failed to load the book stores", error));
}

// Set while the page goes to a result's detail page, which waits for the title pre-searches.
let toDetail = false;

function openDetail(result: StoreResult | AiResult): void {
  sessionStorage.setItem(SEARCH_DETAIL_KEY, JSON.stringify(result));
  toDetail = true;
  navigate("/library/libraryDetail");
}

function Disclaimer() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(() => getLocalCacheItem(NO_DISCLAIMER_KEY) !== "true");
  const [forGood, setForGood] = useState(false);
  const confirm = () => {
    if (forGood) setLocalCacheItems({ [NO_DISCLAIMER_KEY]: "true" });
    setOpen(false);
  };
  return (
    <Modal
      open={open}
      title={t("find_books_disclaimer_title")}
      closable={false}
      maskClosable={false}
      footer={
        <div className="find-disclaimer-footer">
          <Checkbox checked={forGood} onChange={(event) => setForGood(event.target.checked)}>
            {t("find_books_dont_remind")}
          </Checkbox>
          <Button type="primary" onClick={confirm} data-testid="find-disclaimer-confirm">
            {t("common_confirm")}
          </Button>
        </div>
      }
    >
      <div className="find-disclaimer" data-testid="find-disclaimer">
        <p>{t("find_books_disclaimer1")}</p>
        <p>{t("find_books_disclaimer2")}</p>
        <p>{t("find_books_disclaimer3")}</p>
      </div>
    </Modal>
  );
}

// The start view's text area keeps to two lines: a change that would need a third is refused.
function fitsTwoLines(area: HTMLTextAreaElement, text: string): boolean {
  if (text.split("\n").length > 2) return false;
  return area.scrollHeight <= area.clientHeight + 1;
}

// Drawn again only for the stores' settings: a search's own state changes leave it alone.
const StartView = memo(function StartView({ onSearch }: { onSearch: (query: string) => void }) {
  const { t } = useTranslation();
  const settings = useStore(
    searchController.store,
    useShallow((state) => ({
      bookStores: state.bookStores,
      userStores: state.userStores,
      storeResultSize: state.storeResultSize,
    })),
  );
  const [query, setQuery] = useState("");
  const [history, setHistory] = useState(readHistory);
  const suggestions = useSuggestions(true);
  const { logAction, logActionDynamic } = useWebLog();

  const search = (text: string, source: string) => {
    logActionDynamic({ id: FIND_BOOKS_USAGE.search, source });
    onSearch(text);
  };
  const remove = (entry: string | null) => {
    if (entry === null) logAction(FIND_BOOKS_USAGE.clearHistory);
    const next = entry === null ? [] : removeHistory(history, entry);
    writeHistory(next);
    setHistory(next);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    search(query, "input");
  };

  return (
    <div className="find-start">
      <div className="find-start-box">
        <textarea
          className="find-query-area"
          rows={2}
          value={query}
          placeholder={t("find_books_search_placeholder")}
          data-testid="find-query"
          onFocus={() => logAction(FIND_BOOKS_USAGE.searchBar)}
          onChange={(event) => {
            if (fitsTwoLines(event.target, event.target.value)) setQuery(event.target.value);
            else event.target.value = query;
          }}
          onKeyDown={onKeyDown}
        />
        <div className="find-start-actions">
          <StoresPopover settings={settings} onSaved={(next) => searchController.applySettings(next)} />
          <Button
            type="primary"
            shape="circle"
            icon={<SearchOutlined />}
            data-testid="find-search"
            disabled={query.trim() === "" || settings.userStores.length === 0}
            onClick={() => search(query, "input")}
          />
        </div>
      </div>
      {suggestions.length > 0 && (
        <div className="find-suggestions" data-testid="find-suggestions">
          <span>{t("find_books_try_saying")}</span>
          {suggestions.map((text) => (
            <Button key={text} size="small" onClick={() => search(text, "suggestion")}>
              {text}
            </Button>
          ))}
        </div>
      )}
      {history.length > 0 && (
        <div className="find-history" data-testid="find-history">
          <div className="find-history-head">
            <span>{t("find_books_search_history")}</span>
            <Button type="link" size="small" onClick={() => remove(null)}>
              {t("common_clear_all")}
            </Button>
          </div>
          {history.map((entry) => (
            <span key={entry} className="find-history-entry">
              <Button
                type="text"
                size="small"
                onClick={() => {
                  logAction(FIND_BOOKS_USAGE.history);
                  search(entry, "history");
                }}
              >
                {entry}
              </Button>
              <Button
                type="text"
                size="small"
                icon={<CloseOutlined />}
                aria-label={t("common_delete")}
                onClick={() => remove(entry)}
              />
            </span>
          ))}
        </div>
      )}
      <Disclaimer />
    </div>
  );
});

// A card changes only with its result: a page's cards are not drawn again for a store's answer
// that lands on another page.
const StoreCard = memo(function StoreCard({
  result,
  onOpen,
}: {
  result: StoreResult;
  onOpen: (result: StoreResult) => void;
}) {
  return (
    <button type="button" className="find-card" onClick={() => onOpen(result)} data-testid="find-result">
      <Cover url={result.cover} />
      <span className="find-card-text">
        <span className="find-card-title">{result.title}</span>
        <span className="find-card-author">{result.author}</span>
        {result.format && <span className="find-card-meta">{result.format}</span>}
      </span>
    </button>
  );
});

const KEYWORD_STATUSES: readonly SearchStatus[] = ["searching", "end", "end_hidden"];

function SearchStatusBar() {
  const { t } = useTranslation();
  const { logAction } = useWebLog();
  const searchStatus = useStore(searchController.store, (state) => state.searchStatus);
  // The count follows the cards' lower priority, so that it never runs ahead of the cards drawn.
  const { loaded, all } = useDeferredValue(useStore(searchController.store, (state) => state.progress));
  const stopKind = stopKindOf(searchStatus);
  return (
    <div className="find-status" data-testid="find-status" data-status={searchStatus}>
      {searchStatus === "checking" && <span>{t("find_books_understanding")}</span>}
      {searchStatus === "searching" && <span>{t("find_books_searching")}</span>}
      {KEYWORD_STATUSES.includes(searchStatus) && searchStatus !== "end_hidden" && (
        <span data-testid="find-progress">
          {loaded}/{all}
        </span>
      )}
      {searchStatus === "end" && <span>{t("find_books_search_complete")}</span>}
      {searchStatus === "ai_search_error" && (
        <span>
          {t("find_books_search_interrupted")}{" "}
          <Button size="small" onClick={() => searchController.retry()} data-testid="find-retry">
            {t("common_retry")}
          </Button>
        </span>
      )}
      {stopKind && (
        <Button
          size="small"
          data-testid="find-stop"
          onClick={() => {
            if (stopKind === "keyword") {
              logAction(FIND_BOOKS_USAGE.stopKeyword);
              searchController.stopKeyword();
            } else {
              logAction(FIND_BOOKS_USAGE.stopAi);
              searchController.stopAi();
            }
          }}
        >
          {t("common_stop")}
        </Button>
      )}
    </div>
  );
}

function AiAnswers({ search }: { search: (text: string, source: string) => void }) {
  const { t } = useTranslation();
  const { logActionDynamic } = useWebLog();
  const { analyText, aiRecommendedWord, aiResults, suggestion } = useStore(
    searchController.store,
    useShallow((state) => ({
      analyText: state.analyText,
      aiRecommendedWord: state.aiRecommendedWord,
      aiResults: state.aiResults,
      suggestion: state.suggestion,
    })),
  );
  const explanation = useTypedText(analyText);
  return (
    <>
      {explanation && (
        <p className="find-explanation" data-testid="find-explanation">
          {explanation}
        </p>
      )}
      {aiRecommendedWord && (
        <p className="find-answer" data-testid="find-answer">
          {aiRecommendedWord}
        </p>
      )}
      {aiResults.length > 0 && (
        <div className="find-ai-results" data-testid="find-ai-results">
          {aiResults.map((result, index) => (
            <button
              type="button"
              key={`${result.title}-${index}`}
              className="find-card"
              data-testid="find-ai-result"
              onClick={() => {
                logActionDynamic({ id: FIND_BOOKS_USAGE.aiResult, title: result.title ?? "", index });
                openDetail(result);
              }}
            >
              <Cover url={result.cover} />
              <span className="find-card-text">
                <span className="find-card-title">{result.title}</span>
                <span className="find-card-author">{result.author}</span>
                {result.recommendedWords && <span className="find-card-meta">{result.recommendedWords}</span>}
              </span>
            </button>
          ))}
        </div>
      )}
      {suggestion.length > 0 && (
        <div className="find-suggestions" data-testid="find-follow-ups">
          <span>{t("find_books_try_also")}</span>
          {suggestion.map((text) => (
            <Button key={text} size="small" onClick={() => search(text, "followUp")}>
              {text}
            </Button>
          ))}
        </div>
      )}
    </>
  );
}

// The keyword results: only the page shown is drawn, the rest stays data. The cards and the
// pager follow the stream at a lower priority than the progress, so a burst of stores' answers
// is drawn in short slices instead of one long task.
function KeywordResults() {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const live = useStore(
    searchController.store,
    useShallow((state) => ({
      searchStatus: state.searchStatus,
      page: state.searchResult,
      total: state.allSearchResult.length,
      currentPage: state.currentPage,
    })),
  );
  const { searchStatus, page, total, currentPage } = useDeferredValue(live);
  const openResult = useCallback(
    (result: StoreResult) => {
      logActionDynamic({
        id: FIND_BOOKS_USAGE.result,
        storeId: result.storeId ?? "",
        copy: Boolean(result.s3Id),
      });
      if (result.s3Id) return openDetail(result);
      openUrl(result.detailUrl ?? "").catch(() => void message.error(t("common_operation_failed")));
    },
    [logActionDynamic, message, t],
  );
  if (!KEYWORD_STATUSES.includes(live.searchStatus)) return null;
  const waiting = searchStatus === "checking" || searchStatus === "searching";
  return (
    <>
      <div className="find-store-results" data-testid="find-store-results">
        {page.map((result, index) => (
          <StoreCard
            key={`${result.storeId}-${result.id ?? result.title}-${index}`}
            result={result}
            onOpen={openResult}
          />
        ))}
        {waiting &&
          total === 0 &&
          Array.from({ length: SKELETONS }, (_, index) => <Skeleton key={index} active avatar />)}
        {!waiting && total === 0 && <p className="find-empty">{t("find_books_no_results")}</p>}
      </div>
      {/* Mounted with the keyword view and hidden up to one page, so the first answers do not
          also pay for building the pager. */}
      <Pagination
        current={currentPage}
        pageSize={PAGE_SIZE}
        total={total}
        hideOnSinglePage
        showSizeChanger={false}
        onChange={(next) => searchController.setPage(next)}
      />
    </>
  );
}

function ResultView({ onSearch }: { onSearch: (query: string) => void }) {
  const { t } = useTranslation();
  const searchText = useStore(searchController.store, (state) => state.searchText);
  // The field shows the running search's text until the user edits it.
  const [edit, setEdit] = useState({ search: searchText, text: cutToUnits(searchText) });
  const query = edit.search === searchText ? edit.text : cutToUnits(searchText);
  const setQuery = (text: string) => setEdit({ search: searchText, text });
  const { logAction, logActionDynamic } = useWebLog();
  const search = useCallback(
    (text: string, source: string) => {
      logActionDynamic({ id: FIND_BOOKS_USAGE.search, source });
      onSearch(text);
    },
    [logActionDynamic, onSearch],
  );

  return (
    <div className="find-result-view">
      <div className="find-result-bar">
        <Button
          icon={<ArrowLeftOutlined />}
          aria-label={t("common_back")}
          onClick={() => searchController.back()}
        />
        <Input
          value={query}
          data-testid="find-result-query"
          onFocus={() => logAction(FIND_BOOKS_USAGE.searchBar)}
          onChange={(event) => setQuery(cutToUnits(event.target.value))}
          onPressEnter={() => search(query, "input")}
          suffix={<SearchOutlined onClick={() => search(query, "input")} />}
        />
      </div>
      <SearchStatusBar />
      <AiAnswers search={search} />
      <KeywordResults />
    </div>
  );
}

// The component library drops a component's styles when its last instance goes (its CSS variables'
// style element leaves the document) and makes them again at the next mount; a new or removed style
// sheet has the engine compute the styles of the whole document again. Every switch between the
// start view and the result view did that for the components only one of them shows: one instance
// of each is held here, out of sight, while the page is open.
const HeldStyles = memo(function HeldStyles() {
  return (
    <div hidden aria-hidden="true">
      <Input tabIndex={-1} />
      <Skeleton active avatar />
      <Pagination total={0} hideOnSinglePage />
      <Popover>
        <span />
      </Popover>
      <Modal open={false} />
    </div>
  );
});

export default function LibraryFindBooksPage() {
  const auth = useAuth();
  const { domestic } = useEnv();
  const allowed = maySearch(auth, domestic);
  // The switch between the start view and the result view is drawn in a deferred render, which
  // yields to the engine while it builds the view, instead of in the task of the Enter: that one
  // task built the whole result view and took its style and layout with it.
  const searchType = useDeferredValue(useStore(searchController.store, (state) => state.searchType));
  const started = useRef(false);
  const { logActionDynamic } = useWebLog();

  useEffect(
    () =>
      searchController.store.subscribe((after, before) => {
        for (const event of searchCourseEvents(before, after)) logActionDynamic(event);
      }),
    [logActionDynamic],
  );

  useEffect(() => {
    if (!allowed) navigate("/library", { replace: true });
  }, [allowed]);

  useEffect(() => {
    if (!allowed || started.current) return;
    started.current = true;
    loadSettings();
  }, [allowed]);

  useEffect(() => {
    window.addEventListener(STORES_EVENT, loadSettings);
    return () => {
      window.removeEventListener(STORES_EVENT, loadSettings);
      searchController.leave({ keepPreSearch: toDetail });
      toDetail = false;
    };
  }, []);

  const onSearch = useCallback((query: string) => {
    if (searchController.search(query)) writeHistory(pushHistory(readHistory(), query));
  }, []);

  if (!allowed) return null;
  return (
    <div className="find-books" data-testid="find-books">
      {searchType === "main" ? <StartView onSearch={onSearch} /> : <ResultView onSearch={onSearch} />}
      <HeldStyles />
    </div>
  );
}
