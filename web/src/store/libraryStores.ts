// The in-memory state the library and reader pages share: the library list, the groups, the
// settings and the open books' data. The database stays the truth; these stores are what the pages
// render, and each write goes through the app service or the facade first.
import { create } from "zustand";
import type { WebAppService } from "./appService";
import { currentDatabaseName, getRecord } from "./database";
import { localFacade } from "./facade";
import { runLibraryCommand, type LibraryEntry } from "./library";
import { GUEST_DATABASE, type BookRecord, type CheckpointRecord, type JsonObject } from "./types";

/** Where the stores get the app service of the current profile. */
export interface LibraryEnv {
  getAppService(): Promise<WebAppService>;
}

export type IdentityGuard = () => boolean;

const jsonClone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

/** The same book: a derived copy by `hash`; an own book by `bookId`, else `hash`. */
function sameBook(a: BookRecord, b: BookRecord): boolean {
  if (a.sourceBookId || b.sourceBookId) return a.hash === b.hash && !!a.sourceBookId === !!b.sourceBookId;
  if (a.bookId && b.bookId) return a.bookId === b.bookId;
  return a.hash === b.hash;
}

interface LibraryState {
  library: LibraryEntry[];
  checkOpenWithBooks: boolean;
  clearOpenWithBooks(): void;
  createIdentityGuard(): IdentityGuard;
  setLibrary(books: LibraryEntry[]): void;
  updateBook(env: LibraryEnv, book: LibraryEntry, guard?: IdentityGuard): Promise<void>;
  removeBooks(env: LibraryEnv, hashes: readonly string[]): Promise<void>;
}

export const libraryStore = create<LibraryState>()((set, get) => ({
  library: [],
  checkOpenWithBooks: true,
  clearOpenWithBooks: () => set({ checkOpenWithBooks: false }),
  createIdentityGuard() {
    const name = currentDatabaseName();
    return () => currentDatabaseName() === name;
  },
  setLibrary: (library) => set({ library }),
  async updateBook(env, book, guard = get().createIdentityGuard()) {
    const service = await env.getAppService();
    const list = get().library.map((entry) => (sameBook(entry, book) ? book : entry));
    const aligned = (await service.alignConvertedDerivedBookCovers(list, book)) as LibraryEntry[];
    if (!guard()) return;
    set({ library: aligned });
    await service.saveLibraryBooks([book]);
  },
  async removeBooks(env, hashes) {
    const service = await env.getAppService();
    const account = service.database === GUEST_DATABASE ? null : service.database;
    await runLibraryCommand(account, { kind: "remove", hashes: [...hashes] });
    const gone = new Set(hashes);
    const kept = get().library.filter((entry) => !gone.has(entry.hash));
    set({ library: (await service.alignConvertedDerivedBookCovers(kept)) as LibraryEntry[] });
  },
}));

export interface GroupItem extends JsonObject {
  groupId: string;
  name?: string;
  title: string;
  type: "group";
  coverUrl: string | null;
  books: LibraryEntry[];
}

interface GroupState {
  selectedId: string;
  originList: JsonObject[];
  list: GroupItem[];
  appService: WebAppService | null;
  init(service: WebAppService): Promise<void>;
  getList(service?: WebAppService | null): Promise<GroupItem[]>;
  setList(list: GroupItem[]): void;
  getCacheList(): GroupItem[];
  setOriginList(list: JsonObject[]): void;
  addGroup(name: string): Promise<JsonObject | null>;
  updateGroup(group: { groupId: string; name: string }): Promise<boolean>;
  deleteGroup(groupIds: readonly string[]): Promise<boolean>;
  setSelectedId(id: string): void;
  getGroupNames(options?: { withoutIds?: readonly string[] }): string[];
  getGroupItemById(id: string): GroupItem | undefined;
}

const sameId = (a: unknown, b: unknown) => String(a as string) === String(b as string);

export function decorateGroup(group: JsonObject, previous?: GroupItem): GroupItem {
  const item: GroupItem = {
    ...group,
    coverUrl: "",
    type: "group",
    title: String((group.name ?? group.title ?? "") as string),
    books: previous?.books ?? [],
    groupId: String(group.groupId as string),
  };
  if (previous && group.pinned === undefined && group.pinTime === undefined) {
    if (previous.pinned !== undefined) item.pinned = previous.pinned;
    if (previous.pinTime !== undefined) item.pinTime = previous.pinTime;
  }
  return item;
}

export const groupStore = create<GroupState>()((set, get) => ({
  selectedId: "",
  originList: [],
  list: [],
  appService: null,
  async init(service) {
    set({ appService: service });
    await get().getList(service);
  },
  async getList(service = get().appService) {
    let groups: JsonObject[];
    try {
      groups = (await localFacade.listGroups()).data as JsonObject[];
    } catch (error) {
      if (!service) throw error;
      groups = (await service.loadLibraryGroups()) as JsonObject[];
    }
    const previous = get().list;
    const list = groups.map((group) =>
      decorateGroup(
        group,
        previous.find((item) => sameId(item.groupId, group.groupId)),
      ),
    );
    set({ originList: jsonClone(groups), list });
    return list;
  },
  setList: (list) => set({ list }),
  getCacheList: () => get().list,
  setOriginList: (originList) => set({ originList }),
  async addGroup(name) {
    const result = await localFacade.createShelfGroup({ name });
    if (result.code !== 0) return null;
    const group = result.data as JsonObject;
    set({ list: [...get().list, decorateGroup(group)], originList: [...get().originList, { ...group }] });
    return group;
  },
  async updateGroup(group) {
    const result = await localFacade.renameShelfGroup(group);
    if (result.code !== 0) return false;
    set({
      list: get().list.map((item) =>
        sameId(item.groupId, group.groupId) ? { ...item, name: group.name, title: group.name } : item,
      ),
      originList: get().originList.map((item) =>
        sameId(item.groupId, group.groupId) ? { ...item, name: group.name, title: group.name } : item,
      ),
    });
    return true;
  },
  async deleteGroup(groupIds) {
    const result = await localFacade.deleteShelfGroups({ groupIds });
    if (result.code !== 0) return false;
    const gone = (id: unknown) => groupIds.some((groupId) => sameId(groupId, id));
    set({
      list: get().list.filter((item) => !gone(item.groupId)),
      originList: get().originList.filter((item) => !gone(item.groupId)),
    });
    return true;
  },
  setSelectedId: (selectedId) => set({ selectedId }),
  getGroupNames({ withoutIds = [] } = {}) {
    return get()
      .list.filter((item) => !withoutIds.some((id) => sameId(id, item.groupId)))
      .map((item) => item.title);
  },
  getGroupItemById: (id) => get().list.find((item) => sameId(item.groupId, id)),
}));

interface SettingsState {
  settings: JsonObject;
  /** How many local edits the settings have had, and how many of them the last ended write held. */
  edits: number;
  savedEdits: number;
  isFontLayoutSettingsGlobal: boolean;
  /** Settings as loaded from the database: nothing of them waits for a write. */
  setSettings(settings: JsonObject): void;
  /** A local edit (the reader's panel, drawers, side bar), unsaved until a write of it ends. */
  editSettings(settings: JsonObject): void;
  saveSettings(env: LibraryEnv, settings: JsonObject): Promise<void>;
  /**
   * Settings the projection read from the database, taken unless a local edit came after the read
   * began (`editsAtRead`) or still waits for its write: the database is older than the page then.
   */
  publishStoredSettings(stored: JsonObject, editsAtRead: number): void;
  setFontLayoutSettingsGlobal(global: boolean): void;
}

export const settingsStore = create<SettingsState>()((set, get) => ({
  settings: {},
  edits: 0,
  savedEdits: 0,
  isFontLayoutSettingsGlobal: true,
  setSettings: (settings) => set((state) => ({ settings, savedEdits: state.edits })),
  editSettings: (settings) => set((state) => ({ settings, edits: state.edits + 1 })),
  async saveSettings(env, settings) {
    const { settings: before, edits } = get();
    const service = await env.getAppService();
    await service.saveSettings(settings);
    // Settings set while this write was under way are newer than it: they stay current (a reader
    // panel's next change must not fall back to what the write started with).
    set((state) => ({
      savedEdits: Math.max(state.savedEdits, edits),
      ...(state.settings === before ? { settings } : {}),
    }));
  },
  publishStoredSettings: (stored, editsAtRead) =>
    set((state) =>
      state.edits !== editsAtRead || state.savedEdits < state.edits
        ? {}
        : { settings: { ...state.settings, ...stored } },
    ),
  setFontLayoutSettingsGlobal: (isFontLayoutSettingsGlobal) => set({ isFontLayoutSettingsGlobal }),
}));

export interface BookData {
  id: string;
  book: BookRecord | null;
  file: File | null;
  config: JsonObject | null;
  bookDoc: unknown;
}

interface BookDataState {
  booksData: Record<string, BookData>;
  getBookData(key: string): BookData | undefined;
  getConfig(key: string): JsonObject | null;
  setConfig(key: string, config: JsonObject): void;
  saveConfig(env: LibraryEnv, key: string, config: JsonObject, settings: JsonObject): Promise<void>;
  updateBooknotes(key: string, notes: readonly JsonObject[]): JsonObject | undefined;
  updateBookTitle(key: string, title: string): void;
  updateBookGroup(key: string, groupId: string | null): void;
  initBookData(key: string, data?: Partial<BookData>): void;
  updateBookData(key: string, data: Partial<BookData>): void;
  patchOpenReaderBooksByIdentity(fields: Partial<BookRecord>): void;
}

// The service's time now: local time plus the offset the sync engine measured last.
async function serviceNow(name: string): Promise<number> {
  const offset = await getRecord<CheckpointRecord>(name, "checkpoints", "clockOffset").catch(() => undefined);
  return Date.now() + (Number(offset?.value) || 0);
}

/** The other half of a converted pair: a derived copy's source, or an own book's derived copy. */
function partnerOf(entry: LibraryEntry, library: readonly LibraryEntry[]): LibraryEntry | undefined {
  if (entry.sourceBookId)
    return library.find(
      (other) =>
        !other.sourceBookId &&
        other !== entry &&
        (other.bookId === entry.sourceBookId || other.epubBookId === entry.bookId),
    );
  return library.find((other) => other !== entry && !!other.sourceBookId && other.bookId === entry.bookId);
}

export function countNotes(config: JsonObject): { noteCount: number; highlightCount: number } {
  // Live annotations only: a deleted mark or a bookmark is neither a note nor a highlight.
  const all = Array.isArray(config.booknotes) ? (config.booknotes as JsonObject[]) : [];
  const notes = all.filter((note) => note.type === "annotation" && !note.deletedAt);
  const hasNote = (note: JsonObject) => typeof note.note === "string" && note.note.trim() !== "";
  return {
    noteCount: notes.filter(hasNote).length,
    highlightCount: notes.filter((note) => !hasNote(note)).length,
  };
}

export const bookDataStore = create<BookDataState>()((set, get) => ({
  booksData: {},
  getBookData: (key) => get().booksData[key],
  getConfig: (key) => get().booksData[key]?.config ?? null,
  setConfig(key, config) {
    const data = get().booksData[key];
    if (data) set({ booksData: { ...get().booksData, [key]: { ...data, config } } });
  },
  async saveConfig(env, key, config, _settings) {
    const guard = libraryStore.getState().createIdentityGuard();
    const configBefore = get().getConfig(key);
    const service = await env.getAppService();
    if (!guard()) return;
    const library = libraryStore.getState().library;
    const found =
      library.find((entry) => entry.hash === key) ??
      library.find((entry) => !entry.sourceBookId && entry.bookId === key);
    if (!found) return;
    const now = Date.now();
    const entry: LibraryEntry = { ...found, updatedAt: now };
    const foundPartner = partnerOf(found, library);
    const partner = foundPartner ? { ...foundPartner } : undefined;
    if (entry.sourceBookId && partner) {
      entry.sourceBookId = partner.bookId ?? partner.hash;
      partner.lastReadBookId = entry.bookId;
    } else if (!entry.sourceBookId) entry.lastReadBookId = entry.bookId;
    Object.assign(entry, countNotes(config));
    const fraction = config.fraction;
    if (typeof fraction === "number") {
      entry.fraction = fraction;
      if (partner) {
        partner.fraction = fraction;
        delete partner.curLocation;
      }
    }
    if (config.location !== undefined) entry.curLocation = config.location as string | null;

    const rest = library.filter((other) => other !== found && other !== foundPartner);
    const ordered = [entry, ...(partner ? [partner] : []), ...rest];
    const aligned = (await service.alignConvertedDerivedBookCovers(ordered, entry)) as LibraryEntry[];
    if (guard()) {
      libraryStore.getState().setLibrary(aligned);
      // A config set while this one was being saved (a later page turn) is newer: it stays current.
      const newer = get().getConfig(key) !== configBefore;
      get().updateBookData(key, newer ? { book: entry } : { book: entry, config });
    }
    const saved: JsonObject = { ...config, updatedAt: now };
    if (config.location !== undefined && config.progressUpdatedAt === undefined)
      saved.progressUpdatedAt = await serviceNow(service.database);
    await service.saveBookConfig(entry, saved);
    if (partner && typeof fraction === "number") {
      const partnerConfig = await service.loadBookConfig(partner, _settings);
      const next: JsonObject = {
        ...partnerConfig,
        fraction,
        progressUpdatedAt: saved.progressUpdatedAt,
        updatedAt: now,
      };
      delete next.location;
      await service.saveBookConfig(partner, next);
    }
    await service.saveLibraryBooks(partner ? [entry, partner] : [entry]);
  },
  updateBooknotes(key, notes) {
    const data = get().booksData[key];
    if (!data?.config) return undefined;
    const kept = new Map<string, JsonObject>();
    for (const note of notes)
      kept.set(
        `${String(note.id as string)}\u0000${String(note.type as string)}\u0000${String(note.cfi as string)}`,
        note,
      );
    const config = { ...data.config, booknotes: [...kept.values()], updatedAt: Date.now() };
    set({ booksData: { ...get().booksData, [key]: { ...data, config } } });
    return config;
  },
  updateBookTitle(key, title) {
    const data = get().booksData[key];
    if (data?.book) get().updateBookData(key, { book: { ...data.book, title } });
  },
  updateBookGroup(key, groupId) {
    const data = get().booksData[key];
    if (data?.book) get().updateBookData(key, { book: { ...data.book, groupId } });
  },
  initBookData(key, data = {}) {
    set({
      booksData: {
        ...get().booksData,
        [key]: { id: key, book: null, file: null, config: null, bookDoc: null, ...data },
      },
    });
  },
  updateBookData(key, data) {
    const old = get().booksData[key];
    if (!old) return;
    set({ booksData: { ...get().booksData, [key]: { ...old, ...data } } });
  },
  patchOpenReaderBooksByIdentity(fields) {
    const next: Record<string, BookData> = {};
    let changed = false;
    for (const [key, data] of Object.entries(get().booksData)) {
      const book = data.book;
      const matches =
        book !== null &&
        (book.sourceBookId
          ? fields.hash !== undefined && book.hash === fields.hash
          : fields.bookId !== undefined
            ? book.bookId === fields.bookId
            : fields.hash !== undefined && book.hash === fields.hash);
      next[key] = matches ? { ...data, book: { ...book, ...fields } as BookRecord } : data;
      changed ||= matches;
    }
    if (changed) set({ booksData: next });
  },
}));
