// The online book detail: one result; for an AI-proposed title a downloadable copy is looked for
// (preloaded, awaited while its pre-search runs, else searched) and matched; the found copies are
// listed by pages of 10. "Read" adds the copy to the shelf and opens it once the service has it.
import { ArrowLeftOutlined } from "@ant-design/icons";
import { App, Button, Pagination, Spin } from "antd";
import { useEffect, useRef, useState } from "react";
import { openUrl } from "@/bridge/window";
import { useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog";
import { navigate } from "@/frame/navigation/navigate";
import { useAuth } from "@/services/auth";
import { isSafeCoverUrl } from "@/store/covers";
import { currentDatabaseName, type JsonObject } from "@/store";
import { mergeShelf } from "@/store/sync";
import { SEARCH_DETAIL_KEY } from "../actions/startup";
import { maySearch } from "../libraryFindBooks/access";
import { addToShelf, fetchShelfBook } from "../libraryFindBooks/api";
import { preSearch, searchController } from "../libraryFindBooks/instances";
import { matchCopy } from "../libraryFindBooks/matching";
import { PAGE_SIZE } from "../libraryFindBooks/searchStore";
import { readStoreSettings } from "../libraryFindBooks/storeSettings";
import { openSearchStream } from "../libraryFindBooks/streams";
import { resultOf, type SearchResult, type StoreResult } from "../libraryFindBooks/types";
import {
  abortableWait,
  bookstoreSearchUrl,
  cleanDescription,
  findCopies,
  metadataLine,
  searchTitle,
} from "./detailRules";
import { readCopy, readerAddress } from "./readFlow";
import { FIND_BOOKS_USAGE } from "../libraryFindBooks/usage";
import "../libraryFindBooks/findBooks.css";

export const DETAIL_PATH = "/library/libraryDetail";

interface DetailView {
  result: SearchResult;
  /** The copies found for an AI result; null while they are looked for. */
  copies: StoreResult[] | null;
  copyPage: number;
}

function storedResult(): SearchResult | null {
  try {
    const result = resultOf(JSON.parse(sessionStorage.getItem(SEARCH_DETAIL_KEY) ?? "null"));
    return result?.title ? result : null;
  } catch {
    return null;
  }
}

function chosenStores(): { stores: string[]; size: number } {
  const { userStores, storeResultSize } = searchController.store.getState();
  if (userStores.length > 0) return { stores: userStores.map((store) => store.id), size: storeResultSize };
  const cached = readStoreSettings();
  return { stores: cached.userStores.map((store) => store.id), size: cached.storeResultSize };
}

/** What the view shows: a matched copy's file under the AI result's own names and texts. */
function shownOf(view: DetailView): { shown: SearchResult; matched: boolean } {
  if (view.result.s3Id || view.copies === null)
    return { shown: view.result, matched: Boolean(view.result.s3Id) };
  const copy = matchCopy({ title: view.result.title, author: view.result.author }, view.copies);
  if (!copy) return { shown: view.result, matched: false };
  const { title, author, cover, description, recommendedWords } = view.result;
  return {
    shown: {
      ...copy,
      title,
      author,
      cover: cover ?? copy.cover,
      description: description ?? copy.description,
      recommendedWords,
    },
    matched: true,
  };
}

function Description({ html }: { html?: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const clean = cleanDescription(html);
  if (clean === "") return null;
  return (
    <div className="find-detail-description">
      {/* Only bare br, p and span survive the cleaning. */}
      <div
        className={open ? "find-description" : "find-description folded"}
        data-testid="find-description"
        dangerouslySetInnerHTML={{ __html: clean }}
      />
      <Button type="link" size="small" onClick={() => setOpen(!open)}>
        {t(open ? "common_collapse" : "common_show_more")}
      </Button>
    </div>
  );
}

export default function LibraryDetailPage() {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const auth = useAuth();
  const signedIn = maySearch(auth, false);
  const [views, setViews] = useState<DetailView[]>(() => {
    const result = storedResult();
    return result ? [{ result, copies: result.s3Id ? [] : null, copyPage: 1 }] : [];
  });
  const [reading, setReading] = useState(false);
  const { logAction, logActionDynamic } = useWebLog();
  const here = useRef(true);
  const view = views.at(-1);
  const first = views[0];

  useEffect(() => {
    here.current = true;
    return () => {
      here.current = false;
    };
  }, []);

  useEffect(() => logActionDynamic({ id: FIND_BOOKS_USAGE.detailShown, action: "show" }), [logActionDynamic]);

  useEffect(() => {
    if (!signedIn) {
      sessionStorage.removeItem(SEARCH_DETAIL_KEY);
      navigate("/library", { replace: true });
    } else if (!first) window.history.back();
  }, [signedIn, first]);

  // The first view of an AI result looks for its copies; leaving the page ends the wait.
  const target = first && first.copies === null ? first.result : null;
  useEffect(() => {
    if (!target?.title) return;
    const leave = new AbortController();
    const { stores, size } = chosenStores();
    findCopies(
      { title: target.title ?? "", author: target.author ?? "" },
      {
        preloaded: preSearch.resultsFor,
        preloading: preSearch.isRunning,
        search: (title, author, signal) =>
          searchTitle(openSearchStream, { title, author, stores, size }, signal),
        wait: abortableWait,
        now: () => Date.now(),
      },
      leave.signal,
    )
      .catch((error: unknown) => {
        if (!leave.signal.aborted) console.error("the title search failed", error);
        return [] as StoreResult[];
      })
      .then((copies) => {
        if (leave.signal.aborted) return;
        logActionDynamic({ id: FIND_BOOKS_USAGE.detailLoaded, action: "logic", found: copies.length });
        setViews((before) => before.map((entry, index) => (index === 0 ? { ...entry, copies } : entry)));
      });
    return () => leave.abort(new DOMException("the page was left", "AbortError"));
  }, [target, logActionDynamic]);

  if (!signedIn || !view) return null;
  const { shown, matched } = shownOf(view);
  const meta = metadataLine(shown);
  const copies = view.copies ?? [];

  const fail = () => void message.error(t("common_operation_failed"));
  const openStore = (url?: string) => void openUrl(url ?? "").catch(fail);

  const read = async () => {
    logAction(FIND_BOOKS_USAGE.read);
    if (!shown.s3Id) return openStore(shown.detailUrl);
    setReading(true);
    try {
      const outcome = await readCopy(shown.s3Id, {
        addToShelf,
        fetchShelfBook,
        merge: (entry) => mergeShelf(currentDatabaseName(), [entry as JsonObject], undefined, false),
        wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
        stillHere: () => here.current && window.location.pathname === DETAIL_PATH,
        openReader: (bookId) => navigate(readerAddress(bookId)),
      });
      if (outcome.kind === "failed") {
        logActionDynamic({ id: FIND_BOOKS_USAGE.readError, action: "logic", reason: "download" });
        void message.error(t("library_download_fail", { title: shown.title }));
      }
    } catch (error) {
      console.error("adding the book failed", error);
      logActionDynamic({ id: FIND_BOOKS_USAGE.readError, action: "logic", reason: "add" });
      fail();
    } finally {
      if (here.current) setReading(false);
    }
  };

  const openCopy = (copy: StoreResult) => {
    if (!copy.s3Id) return openStore(copy.detailUrl);
    setViews((before) => [...before, { result: copy, copies: [], copyPage: 1 }]);
  };
  const back = () => (views.length > 1 ? setViews(views.slice(0, -1)) : window.history.back());
  const setCopyPage = (page: number) =>
    setViews((before) =>
      before.map((entry, index) => (index === before.length - 1 ? { ...entry, copyPage: page } : entry)),
    );

  return (
    <div className="find-detail" data-testid="find-detail">
      <Button icon={<ArrowLeftOutlined />} onClick={back} data-testid="find-detail-back">
        {t("common_back")}
      </Button>
      <div className="find-detail-main">
        {isSafeCoverUrl(shown.cover) ? (
          <img className="find-cover" src={shown.cover} alt="" referrerPolicy="no-referrer" />
        ) : (
          <div className="find-cover find-cover-empty" />
        )}
        <div className="find-card-text">
          <h2 className="find-card-title" data-testid="find-detail-title">
            {shown.title}
          </h2>
          <span className="find-card-author">{shown.author}</span>
          {meta && (
            <span className="find-card-meta" data-testid="find-detail-meta">
              {meta.join(" · ")}
            </span>
          )}
          {shown.recommendedWords && <p>{shown.recommendedWords}</p>}
          {view.copies === null ? (
            <Spin data-testid="find-detail-finding" />
          ) : matched ? (
            <Button
              type="primary"
              loading={reading}
              onClick={() => void read()}
              data-testid="find-detail-read"
            >
              {reading ? t("common_downloading") : t("find_books_to_download")}
            </Button>
          ) : (
            <Button
              onClick={() => {
                logAction(FIND_BOOKS_USAGE.bookstore);
                openStore(bookstoreSearchUrl(shown.title ?? "", shown.author ?? ""));
              }}
              data-testid="find-detail-buy"
            >
              {t("find_books_buy_now")}
            </Button>
          )}
          <Description html={shown.description} />
        </div>
      </div>
      {copies.length > 0 && (
        <div className="find-detail-copies" data-testid="find-detail-copies">
          <h3>{t("find_books_more_editions")}</h3>
          <div className="find-store-results">
            {copies.slice((view.copyPage - 1) * PAGE_SIZE, view.copyPage * PAGE_SIZE).map((copy, index) => (
              <button
                type="button"
                key={`${copy.storeId}-${copy.s3Id ?? copy.detailUrl}-${index}`}
                className="find-card"
                data-testid="find-detail-copy"
                onClick={() => openCopy(copy)}
              >
                <span className="find-card-text">
                  <span className="find-card-title">{copy.title}</span>
                  <span className="find-card-author">{copy.author}</span>
                  {copy.format && <span className="find-card-meta">{copy.format}</span>}
                </span>
              </button>
            ))}
          </div>
          {copies.length > PAGE_SIZE && (
            <Pagination
              current={view.copyPage}
              pageSize={PAGE_SIZE}
              total={copies.length}
              showSizeChanger={false}
              onChange={setCopyPage}
            />
          )}
        </div>
      )}
    </div>
  );
}
