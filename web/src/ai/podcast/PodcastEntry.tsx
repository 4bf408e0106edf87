// The podcast entry of the assistant's switch row: a button (with a dot until first clicked) that
// opens the creation dialog and generates the podcast into the conversation the panel hands in.
import { useEffect, useState } from "react";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { useTranslation } from "@/frame/i18n";
import { readerFacade } from "@/reader/facade";
import { readerSlots } from "@/reader/slots";
import { useAuth } from "@/services/auth";
import { eventBus, type GlobalMessage } from "@/services/eventBus";
import { interfaceLanguage } from "@/services/language";
import { currentDatabaseName } from "@/store/database";
import { enqueueTransfer, waitForTransfer } from "@/store/transfers";
import { useReadAloudStatusStore } from "@/tts/statusStore";
import { loadVoiceLists } from "@/tts/voices/store";
import { generatePodcast, requestText, type ConversationEntries } from "./actions";
import type { PodcastOptions } from "./api";
import { podcastsAvailable } from "./availability";
import { usePodcastEntitled } from "./entitlement";
import { readerBookId } from "./CreationCenter";
import { podcastRuntime } from "./install";
import { ENTRY_CLICKED_KEY, openPodcastDialog, type ShelfEntry } from "./opening";
import { PodcastDialog } from "./PodcastDialog";
import { podcastSettings, subscribePodcastSettings } from "./settings";
import { PODCAST_EVENTS } from "./tracker";
import "./podcast.css";

const say = (message: GlobalMessage) => void eventBus.dispatch("globalMessage", message);

export function PodcastEntry({ bookKey, entries }: { bookKey: string; entries: ConversationEntries }) {
  const { t } = useTranslation();
  const { isGuest } = useAuth();
  const [settings, setSettings] = useState(podcastSettings);
  useEffect(() => subscribePodcastSettings(setSettings), []);
  const [dot, setDot] = useState(() => getLocalCacheItem(ENTRY_CLICKED_KEY) !== true);
  const [options, setOptions] = useState<PodcastOptions | null>(null);
  // The book's language is detected after it opens: the entry shows once it is known.
  useReadAloudStatusStore((state) => state.bookLangs[bookKey]);
  const entitled = usePodcastEntitled(isGuest);
  const language = readerSlots().bookLanguage?.(bookKey);
  if (!podcastsAvailable(language, entitled, settings)) return null;
  const runtime = podcastRuntime();
  const book = () => readerFacade().bookData.get(bookKey)?.book;

  const open = async () => {
    const record = book();
    if (!record) return;
    void eventBus.dispatch(PODCAST_EVENTS.entryClicked, { bookKey });
    const found = await openPodcastDialog({
      isGuest,
      bookId: readerBookId(bookKey),
      hash: record.hash,
      clearEntryDot: () => {
        setDot(false);
        setLocalCacheItems({ [ENTRY_CLICKED_KEY]: true });
      },
      pauseReadAloud: () => {
        if (eventBus.dispatchSync("tts-is-playing", { bookKey }))
          void eventBus.dispatch("tts-pause", { bookKey });
      },
      shelf: async () => (await readerFacade().fetchBookshelf()).data as ShelfEntry[],
      upload: async (onPercent) => {
        const database = currentDatabaseName();
        const taskId = await enqueueTransfer(database, record, "file.upload");
        await waitForTransfer(database, taskId, ({ progress, total }) => {
          if (total > 0 && progress >= 0) onPercent((progress / total) * 100);
        });
      },
      options: (bookId) => runtime.api.options(bookId),
      message: say,
      translate: (key) => t(key),
      report: runtime.report,
    });
    if (!found) return;
    // The dialog picks its first voices from the lists: it opens once they are there.
    await loadVoiceLists();
    setOptions(found);
  };

  return (
    <>
      <button
        type="button"
        className={`podcast-entry${dot ? " podcast-dot" : ""}`}
        data-testid="podcast-entry"
        data-dot={dot}
        onClick={() => void open()}
      >
        🎙 {t("ai_podcast_title")}
      </button>
      {options ? (
        <PodcastDialog
          open
          options={options}
          systemLanguages={[navigator.language, interfaceLanguage() ?? ""].filter(Boolean)}
          bookLanguage={language}
          interfaceLanguage={interfaceLanguage()}
          fallbackVoices={[]}
          onCancel={() => setOptions(null)}
          onGenerate={(choice) => {
            const record = book();
            const languages = options.languages ?? [];
            setOptions(null);
            void generatePodcast(
              choice,
              languages,
              {
                bookId: readerBookId(bookKey),
                title: record?.title ?? "",
                author: record?.author,
                cover: typeof record?.coverImageUrl === "string" ? record.coverImageUrl : undefined,
              },
              entries,
              {
                api: runtime.api,
                uuid: () => crypto.randomUUID(),
                translate: runtime.translate,
                report: runtime.report,
                requestText: (prompt) => requestText(prompt, runtime.translate),
              },
            );
          }}
        />
      ) : null}
    </>
  );
}
