// The interface texts built into the page, as i18next's backend. English is part of the entry: it
// is the language every other one falls back to. Each other language is a chunk of its own, read
// when the interface first needs it (the start-up language before the first render, another one
// before a change to it takes effect), so a start evaluates the texts of its own languages, not
// of all nine. A language without built-in texts is read from the locale files over HTTP.
import type { BackendModule, ReadCallback, ResourceKey, Services } from "i18next";
import HttpBackend from "i18next-http-backend";

type Texts = Record<string, unknown>;

const CHUNKS = import.meta.glob<Texts>(["../../locales/*.json", "!../../locales/en.json"], {
  import: "default",
});

function chunkOf(language: string): (() => Promise<Texts>) | undefined {
  return CHUNKS[`../../locales/${language}.json`];
}

export function hasBuiltInTexts(language: string): boolean {
  return language === "en" || chunkOf(language) !== undefined;
}

// Groups other modules carry for a language (the diagnostics panel's): merged under that
// language's texts once they are read, so adding them never makes a language look loaded.
const extraTexts = new Map<string, Texts>();

function isTexts(value: unknown): value is Texts {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// `texts` with what `defaults` has and `texts` lacks, nested groups merged the same way.
export function withDefaults(texts: Texts, defaults: Texts): Texts {
  const merged: Texts = { ...texts };
  for (const [key, value] of Object.entries(defaults)) {
    const own = merged[key];
    if (own === undefined) merged[key] = value;
    else if (isTexts(own) && isTexts(value)) merged[key] = withDefaults(own, value);
  }
  return merged;
}

export function addExtraTexts(language: string, texts: Texts): void {
  extraTexts.set(language, withDefaults(extraTexts.get(language) ?? {}, texts));
}

export interface BuiltInTextsOptions {
  // The locale files' address ("/locales/{{lng}}.json"), or none to read built-in texts only.
  loadPath?: string;
}

export class BuiltInTextsBackend implements BackendModule<BuiltInTextsOptions> {
  static readonly type = "backend";
  readonly type = "backend";
  private http: HttpBackend | undefined;

  constructor(services?: Services, options: BuiltInTextsOptions = {}) {
    if (services) this.init(services, options);
  }

  init(services: Services, options: BuiltInTextsOptions = {}): void {
    this.http = options.loadPath ? new HttpBackend(services, { loadPath: options.loadPath }) : undefined;
  }

  read(language: string, namespace: string, callback: ReadCallback): void {
    // Extras are looked up as the texts come in: a group added meanwhile is not lost.
    const extras = () => extraTexts.get(language) ?? {};
    const chunk = chunkOf(language);
    if (chunk) {
      chunk().then(
        (texts) => callback(null, withDefaults(texts, extras()) as ResourceKey),
        (error: unknown) => callback(error instanceof Error ? error : new Error(String(error)), false),
      );
      return;
    }
    if (!this.http) {
      callback(null, extras() as ResourceKey);
      return;
    }
    this.http.read(language, namespace, (error, data) =>
      error || !isTexts(data)
        ? callback(error, data)
        : callback(null, withDefaults(data, extras()) as ResourceKey),
    );
  }
}
