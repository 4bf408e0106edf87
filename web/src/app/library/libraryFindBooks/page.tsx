// The book-search page: the start view (query, stores, history, suggestions, disclaimer) and the
// result view (the AI's explanation and answer, AI results, keyword results by pages of 10).
// Every text from the service renders as text; covers pass the cover check.
import { ArrowLeftOutlined, CloseOutlined, SearchOutlined } from "@ant-design/icons";
import { App, Button, Checkbox, Input, Modal, Pagination, Skeleton } from "antd";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useStore } from "zustand";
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
import { stopKindOf } from "./states";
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

function StartView({ onSearch }: { onSearch: (query: string) => void }) {
  const { t } = useTranslation();
  const settings = useStore(searchController.store, (state) => state);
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
}

function StoreCard({ result, onOpen }: { result: StoreResult; onOpen: () => void }) {
  return (
    <button type="button" className="find-card" onClick={onOpen} data-testid="find-result">
      <Cover url={result.cover} />
      <span className="find-card-text">
        <span className="find-card-title">{result.title}</span>
        <span className="find-card-author">{result.author}</span>
        {result.format && <span className="find-card-meta">{result.format}</span>}
      </span>
    </button>
  );
}

function ResultView({ onSearch }: { onSearch: (query: string) => void }) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const state = useStore(searchController.store, (current) => current);
  // The field shows the running search's text until the user edits it.
  const [edit, setEdit] = useState({ search: state.searchText, text: cutToUnits(state.searchText) });
  const query = edit.search === state.searchText ? edit.text : cutToUnits(state.searchText);
  const setQuery = (text: string) => setEdit({ search: state.searchText, text });
  const explanation = useTypedText(state.analyText);
  const stopKind = stopKindOf(state.searchStatus);
  const keyword = ["searching", "end", "end_hidden"].includes(state.searchStatus);
  const waiting = ["checking", "searching"].includes(state.searchStatus);
  const { logAction, logActionDynamic } = useWebLog();
  const search = (text: string, source: string) => {
    logActionDynamic({ id: FIND_BOOKS_USAGE.search, source });
    onSearch(text);
  };

  const openResult = (result: StoreResult) => {
    logActionDynamic({
      id: FIND_BOOKS_USAGE.result,
      storeId: result.storeId ?? "",
      copy: Boolean(result.s3Id),
    });
    if (result.s3Id) return openDetail(result);
    openUrl(result.detailUrl ?? "").catch(() => void message.error(t("common_operation_failed")));
  };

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
      <div className="find-status" data-testid="find-status" data-status={state.searchStatus}>
        {state.searchStatus === "checking" && <span>{t("find_books_understanding")}</span>}
        {state.searchStatus === "searching" && <span>{t("find_books_searching")}</span>}
        {keyword && state.searchStatus !== "end_hidden" && (
          <span data-testid="find-progress">
            {state.progress.loaded}/{state.progress.all}
          </span>
        )}
        {state.searchStatus === "end" && <span>{t("find_books_search_complete")}</span>}
        {state.searchStatus === "ai_search_error" && (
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
      {explanation && (
        <p className="find-explanation" data-testid="find-explanation">
          {explanation}
        </p>
      )}
      {state.aiRecommendedWord && (
        <p className="find-answer" data-testid="find-answer">
          {state.aiRecommendedWord}
        </p>
      )}
      {state.aiResults.length > 0 && (
        <div className="find-ai-results" data-testid="find-ai-results">
          {state.aiResults.map((result, index) => (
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
      {state.suggestion.length > 0 && (
        <div className="find-suggestions" data-testid="find-follow-ups">
          <span>{t("find_books_try_also")}</span>
          {state.suggestion.map((text) => (
            <Button key={text} size="small" onClick={() => search(text, "followUp")}>
              {text}
            </Button>
          ))}
        </div>
      )}
      {keyword && (
        <div className="find-store-results" data-testid="find-store-results">
          {state.searchResult.map((result, index) => (
            <StoreCard
              key={`${result.storeId}-${result.id ?? result.title}-${index}`}
              result={result}
              onOpen={() => openResult(result)}
            />
          ))}
          {waiting &&
            state.allSearchResult.length === 0 &&
            Array.from({ length: SKELETONS }, (_, index) => <Skeleton key={index} active avatar />)}
          {!waiting && state.allSearchResult.length === 0 && (
            <p className="find-empty">{t("find_books_no_results")}</p>
          )}
        </div>
      )}
      {keyword && state.allSearchResult.length > PAGE_SIZE && (
        <Pagination
          current={state.currentPage}
          pageSize={PAGE_SIZE}
          total={state.allSearchResult.length}
          showSizeChanger={false}
          onChange={(page) => searchController.setPage(page)}
        />
      )}
    </div>
  );
}

export default function LibraryFindBooksPage() {
  const auth = useAuth();
  const { domestic } = useEnv();
  const allowed = maySearch(auth, domestic);
  const searchType = useStore(searchController.store, (state) => state.searchType);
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
    </div>
  );
}
