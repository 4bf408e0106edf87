// Read-aloud's part of the reader page: the book's language, detected once the book has opened
// and kept in the read-aloud status store for the batches and the usage record.
import type { View } from "@/engine";
import { LARGE_SECTION_BYTES } from "@/engine/sectionWindows";
import { fillReaderSlots } from "@/reader/slots";
import { interfaceLanguage } from "@/services/language";
import { useReadAloudStatusStore } from "./statusStore";
import { chooseBookLanguage, middleSample, SAMPLE_HALF } from "./feed/language";
import { buildSectionText, SECTION_SEPARATOR } from "./feed/sectionText";
import { ReadAloudBar } from "./panel/ReadAloudBar";
import { isTtsSpeaking } from "./panel/registry";
import { loadVoiceLists } from "./voices/store";
import { onServiceConfigs } from "@/services/serviceConfigs";
import { applyMultiRoleConfig } from "./multiRole/store";
import {
  checkMultiRoleEligibility,
  multiRoleBookClosed,
  watchMultiRoleAvailability,
} from "./multiRole/availability";
import { ttsSettingsSlots } from "./settings/TtsSettingsPanel";
import { ExpressiveSwitch } from "./voices/ExpressiveSwitch";
import { openCorrectionReport } from "./voices/openCorrection";
import {
  checkBookEligibility,
  entitlementsBookClosed,
  entitlementsBookOpened,
  localEligibilityCache,
} from "./voices/expressive";

const pending = new Map<string, Promise<void>>();

const metadataLanguages = (value: unknown): string[] =>
  (Array.isArray(value) ? value : [value]).filter((v): v is string => typeof v === "string");

// A section of many megabytes is neither parsed a second time nor turned into text whole for a
// sample of a thousand characters: while it is on screen its shown document gives the text of its
// beginning, and otherwise it is passed over.
const LARGE_SAMPLE_CHARS = 8 * SAMPLE_HALF;

function leadingText(doc: Document): string {
  const root = doc.body ?? doc.documentElement;
  if (!root) return "";
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let text = "";
  for (let node = walker.nextNode(); node && text.length < LARGE_SAMPLE_CHARS; node = walker.nextNode())
    text += `${node.nodeValue ?? ""} `;
  return text.replace(/\s+/g, " ").slice(0, LARGE_SAMPLE_CHARS);
}

/** The section's plain text for the language sample; "" when it cannot be read. */
async function sectionSampleText(view: View, index: number): Promise<string> {
  const section = view.book?.sections[index];
  if (!section || section.linear === "no") return "";
  try {
    if (section.size > LARGE_SECTION_BYTES) {
      const shown = view.renderer?.getContents().find((content) => content.index === index)?.doc;
      return shown ? leadingText(shown) : "";
    }
    if (!section.createDocument) return "";
    const text = buildSectionText(await section.createDocument(), index).text;
    return text.endsWith(SECTION_SEPARATOR) ? text.slice(0, -SECTION_SEPARATOR.length) : text;
  } catch {
    return "";
  }
}

export async function detectBookLanguage(bookKey: string, view: View): Promise<void> {
  const store = useReadAloudStatusStore.getState();
  if (bookKey in store.bookLangs) return;
  const running = pending.get(bookKey);
  if (running) return running;
  const book = view.book;
  if (!book) return;
  const work = (async () => {
    await Promise.resolve();
    const sample = book.isPDF
      ? ""
      : await middleSample(book.sections.length, (i) => sectionSampleText(view, i));
    const { lang, fallback } = chooseBookLanguage(
      metadataLanguages(book.metadata.language),
      sample,
      interfaceLanguage() ?? "en",
    );
    if (pending.has(bookKey)) useReadAloudStatusStore.getState().setBookLang(bookKey, lang, fallback);
  })().finally(() => pending.delete(bookKey));
  pending.set(bookKey, work);
  return work;
}

export function forgetBookLanguage(bookKey: string): void {
  pending.delete(bookKey);
  entitlementsBookClosed(bookKey);
  multiRoleBookClosed(bookKey);
  useReadAloudStatusStore.setState((state) => {
    const { [bookKey]: _lang, ...bookLangs } = state.bookLangs;
    const { [bookKey]: _fallback, ...bookLangFallbacks } = state.bookLangFallbacks;
    return { bookLangs, bookLangFallbacks };
  });
}

/** The detected language of a book; undefined when it is only the interface language. */
export function bookLanguage(bookKey: string): string | undefined {
  const { bookLangs, bookLangFallbacks } = useReadAloudStatusStore.getState();
  return bookLangFallbacks[bookKey] ? undefined : bookLangs[bookKey];
}

/** A book opened: its language, then whether it qualifies for expressive reading; an account's entitlements. */
async function bookOpened(bookKey: string, view: View): Promise<void> {
  entitlementsBookOpened(bookKey);
  await detectBookLanguage(bookKey, view);
  await Promise.all([
    checkBookEligibility(bookKey, view, bookLanguage(bookKey)),
    checkMultiRoleEligibility(bookKey, view.book ?? null, bookLanguage(bookKey), localEligibilityCache),
  ]);
}

ttsSettingsSlots.SmartEnhance = ExpressiveSwitch;
fillReaderSlots({ detectBookLanguage: bookOpened, forgetBookLanguage, bookLanguage });
fillReaderSlots({
  ReadAloudBar,
  isTtsSpeaking,
  loadVoiceLists: () => void loadVoiceLists(),
  ttsLoading: {
    get: () => useReadAloudStatusStore.getState().ttsPreload,
    set: (loading) => useReadAloudStatusStore.getState().setTtsPreload(loading),
    subscribe: (listener) =>
      useReadAloudStatusStore.subscribe((state, previous) => {
        if (state.ttsPreload !== previous.ttsPreload) listener(state.ttsPreload);
      }),
  },
  reportSpeechIssue: openCorrectionReport,
});
onServiceConfigs((data) => applyMultiRoleConfig(data.multiRole));
watchMultiRoleAvailability();
