// An in-memory app service and import environment for the pipeline's tests.
import type { BookRecord, JsonObject } from "@/store/types";
import type { ImportEnvironment, ImportService, NoticeKind } from "@/store/import/environment";

export interface FakeWorld {
  env: ImportEnvironment;
  service: ImportService & { files: Map<string, Blob | ArrayBuffer | string> };
  library: BookRecord[];
  saved: BookRecord[];
  notices: [NoticeKind, string][];
  metadata: JsonObject[];
  uploads: string[];
  events: string[];
}

export function fakeWorld(options: { database?: string; autoUpload?: boolean } = {}): FakeWorld {
  const files = new Map<string, Blob | ArrayBuffer | string>();
  const service = {
    database: options.database ?? "AppFileSystem",
    files,
    fs: {
      exists: async (name: string) => files.has(name),
      writeFile: async (name: string, _base: string, content: Blob | ArrayBuffer | string) => {
        files.set(name, content);
      },
    },
    generateCoverImageUrl: async (book: BookRecord) =>
      files.has(`${book.hash}/cover.png`) ? `blob:cover-${book.hash}` : null,
    alignConvertedDerivedBookCovers: async (books: readonly BookRecord[]) => [...books],
    findDeletedBook: async () => null,
    restoreLibraryBook: async () => {},
  };
  const world: FakeWorld = {
    service,
    library: [],
    saved: [],
    notices: [],
    metadata: [],
    uploads: [],
    events: [],
    env: undefined as unknown as ImportEnvironment,
  };
  world.env = {
    getAppService: async () => service,
    getLibrary: () => world.library,
    setLibrary: (books) => {
      world.library = books;
    },
    loadLibrary: async () => world.library,
    saveLibraryBooks: async (_service, books) => {
      world.saved.push(...books.map((b) => ({ ...b })));
    },
    addBooksMetadata: async (books) => {
      world.metadata.push(...books);
    },
    uploadBook: async (_service, book, onProgress) => {
      world.uploads.push(book.hash);
      onProgress(60);
    },
    autoUpload: async () => options.autoUpload ?? true,
    downloadBook: async (url, name) => new File([url], name),
    samplePath: "/static/file/default/ebook/",
    notify: (kind, text) => void world.notices.push([kind, text]),
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    brandFilter: (text) => text,
    interfaceLanguage: () => "en",
    emit: (name) => void world.events.push(name),
  };
  return world;
}

/** A File whose `size` claims more bytes than it holds. */
export function sizedFile(bytes: Uint8Array, name: string, size: number): File {
  const file = new File([new Uint8Array(bytes)], name);
  Object.defineProperty(file, "size", { value: size });
  return file;
}
