// A book's stored translations put into each section as it loads, so that a chapter shown again
// holds them before it is displayed and needs no request. The section's content (the text behind
// its object URL) is parsed, given the translations of its paragraphs, cleaned again by the
// engine's cleaner and served from an object URL of ours; the parsed document of a section gets
// them too. Our object URLs go when their section unloads, when the wrapping is removed, or when
// the book closes (closing unloads its section).
import type { Book, Section } from "@/engine";
import { cleanDocument } from "@/engine/sanitize";
import { candidates } from "./collect";
import { insertStoredTranslation } from "./insert";
import { parseStoredTranslation } from "./stored";

export interface InjectionSource {
  /** The target language whose translations are put in. */
  language: string;
  /** The stored translations in that language, by paragraph CFI. */
  translations: () => Promise<ReadonlyMap<string, string>>;
  /** The CFI of a range of a section document, made as the view makes it. */
  cfiOf: (index: number, range: Range) => string;
}

export interface SectionInjection {
  /** Forgets a section's result, as its translations changed (it is made again at its next load). */
  forget: (index: number) => void;
  /** Gives the sections back their own loading and revokes our object URLs. */
  unwrap: () => void;
}

type Own = Pick<Section, "load" | "unload" | "loadContent" | "createDocument">;

const MARKUP = new Set(["application/xhtml+xml", "text/html"]);

/** Puts the stored translations into the document's paragraphs; how many went in. */
export function injectTranslations(
  doc: Document,
  index: number,
  translations: ReadonlyMap<string, string>,
  source: Pick<InjectionSource, "language" | "cfiOf">,
): number {
  if (translations.size === 0) return 0;
  let count = 0;
  for (const { element } of candidates(doc)) {
    const range = doc.createRange();
    range.selectNodeContents(element);
    const html = translations.get(source.cfiOf(index, range));
    if (!html) continue;
    if (insertStoredTranslation(element, parseStoredTranslation(doc, html), source.language)) count++;
  }
  return count;
}

function serialise(doc: Document, type: string): string {
  if (type !== "text/html") return new XMLSerializer().serializeToString(doc);
  const doctype = doc.doctype ? new XMLSerializer().serializeToString(doc.doctype) : "<!DOCTYPE html>";
  return `${doctype}\n${doc.documentElement.outerHTML}`;
}

/** Wraps every section of the book; the returned handle removes the wrapping. */
export function wrapSections(book: Book, source: InjectionSource): SectionInjection {
  const states = book.sections.map((section, index) => {
    const own: Own = {
      load: section.load,
      unload: section.unload,
      loadContent: section.loadContent,
      createDocument: section.createDocument,
    };
    const state = {
      own,
      issued: new Set<string>(),
      // The result of the current load: our URL and its text (none: the section's own is shown).
      result: null as { url: string; text: string } | null,
    };
    const revoke = () => {
      for (const url of state.issued) URL.revokeObjectURL(url);
      state.issued.clear();
      state.result = null;
    };
    const inject = async (url: string): Promise<string> => {
      if (state.result) return state.result.url;
      const translations = await source.translations();
      if (translations.size === 0) return url;
      const blob = await (await fetch(url)).blob();
      const type = blob.type.split(";")[0]!.trim().toLowerCase();
      if (!MARKUP.has(type)) return url;
      const doc = new DOMParser().parseFromString(await blob.text(), type as DOMParserSupportedType);
      if (!doc.body || doc.getElementsByTagName("parsererror").length) return url;
      if (injectTranslations(doc, index, translations, source) === 0) return url;
      cleanDocument(doc);
      const text = serialise(doc, type);
      const ours = URL.createObjectURL(new Blob([text], { type }));
      state.issued.add(ours);
      state.result = { url: ours, text };
      return ours;
    };
    section.load = async () => {
      const url = await own.load.call(section);
      try {
        return await inject(url);
      } catch (error) {
        console.error("book translation: the stored translations could not be put in", error);
        return url;
      }
    };
    section.unload = () => {
      own.unload?.call(section);
      revoke();
    };
    section.loadContent = () => state.result?.text ?? own.loadContent?.call(section) ?? null;
    if (own.createDocument)
      section.createDocument = async () => {
        const doc = await own.createDocument!.call(section);
        try {
          injectTranslations(doc, index, await source.translations(), source);
        } catch (error) {
          console.error("book translation: the stored translations could not be put in", error);
        }
        return doc;
      };
    return { section, state, revoke };
  });
  return {
    forget: (index) => {
      const entry = states[index];
      // The shown document may still be loading from our URL: it goes at the section's unload.
      if (entry) entry.state.result = null;
    },
    unwrap: () => {
      for (const { section, state, revoke } of states) {
        section.load = state.own.load;
        for (const key of ["unload", "loadContent", "createDocument"] as const) {
          if (state.own[key]) Object.assign(section, { [key]: state.own[key] });
          else delete section[key];
        }
        revoke();
      }
    },
  };
}
