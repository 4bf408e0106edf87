import { afterEach, describe, expect, it } from "vitest";
import { saveSettingsRecords, type JsonObject, type WebAppService } from "@/store";
import { bookDataStore, libraryStore, settingsStore, type LibraryEnv } from "@/store/libraryStores";
import { refreshProjection } from "@/store/projection";
import { freshName } from "../sync/support";

// Saves whose writes end after newer state was set in memory: the newer state stays current.

// A service whose settings writes finish when the test says so.
function slowService() {
  const writes: { settings: JsonObject; finish: () => void }[] = [];
  const env: LibraryEnv = {
    getAppService: async () =>
      ({
        saveSettings: (settings: JsonObject) =>
          new Promise<void>((resolve) => writes.push({ settings, finish: resolve })),
      }) as unknown as WebAppService,
  };
  return { env, writes };
}

const settingsOf = (size: number, lines: number): JsonObject => ({
  globalViewSettings: { defaultFontSize: size, lineHeight: lines },
});

describe("the settings store", () => {
  afterEach(() => {
    settingsStore.setState({ settings: {}, edits: 0, savedEdits: 0 });
    localStorage.clear();
  });

  it("makes saved settings current", async () => {
    const { env, writes } = slowService();
    const saved = settingsOf(20, 1.5);
    const done = settingsStore.getState().saveSettings(env, saved);
    await expect.poll(() => writes.length).toBe(1);
    writes[0]!.finish();
    await done;
    expect(settingsStore.getState().settings).toBe(saved);
  });

  it("keeps settings set while an older write was under way", async () => {
    const { env, writes } = slowService();
    const older = settingsOf(22, 1.5);
    settingsStore.getState().setSettings(older);
    const done = settingsStore.getState().saveSettings(env, older);
    await expect.poll(() => writes.length).toBe(1);
    const newer = settingsOf(22, 2);
    settingsStore.getState().setSettings(newer);
    writes[0]!.finish();
    await done;
    expect(settingsStore.getState().settings).toBe(newer);
  });
});

describe("the projection of stored settings", () => {
  afterEach(() => {
    settingsStore.setState({ settings: {}, edits: 0, savedEdits: 0 });
    localStorage.clear();
  });

  const signIn = () => {
    const name = freshName();
    localStorage.setItem("user", JSON.stringify({ userId: name }));
    return name;
  };

  it.each([
    ["no local edit", 18, false, false],
    ["an edit before the read, written", 18, true, true],
    ["an edit before the read, not yet written", 24, true, false],
  ])("with %s the font size shown is %d", async (_name, size, edited, written) => {
    const name = signIn();
    await saveSettingsRecords(name, settingsOf(18, 1.5));
    settingsStore.getState().setSettings(settingsOf(16, 1.5));
    if (edited) {
      const edit = settingsOf(24, 1.5);
      settingsStore.getState().editSettings(edit);
      if (written) {
        const env: LibraryEnv = {
          getAppService: async () => ({ saveSettings: async () => undefined }) as unknown as WebAppService,
        };
        await settingsStore.getState().saveSettings(env, edit);
        await saveSettingsRecords(name, settingsOf(18, 1.5));
      }
    }
    await refreshProjection(name);
    expect(settingsStore.getState().settings.globalViewSettings).toMatchObject({ defaultFontSize: size });
  });

  it("keeps an edit made while it read the database", async () => {
    const name = signIn();
    await saveSettingsRecords(name, settingsOf(18, 1.5));
    settingsStore.getState().setSettings(settingsOf(18, 1.5));
    const refreshing = refreshProjection(name);
    const edit = settingsOf(18, 2);
    settingsStore.getState().editSettings(edit);
    await refreshing;
    expect(settingsStore.getState().settings).toBe(edit);
  });
});

describe("a book's config", () => {
  afterEach(() => {
    bookDataStore.setState({ booksData: {} });
    libraryStore.getState().setLibrary([]);
  });

  it("set while an older config was being saved stays current, and the saved one is written", async () => {
    let release!: () => void;
    const written: JsonObject[] = [];
    const env: LibraryEnv = {
      getAppService: async () =>
        ({
          alignConvertedDerivedBookCovers: async (books: unknown) => {
            await new Promise<void>((resolve) => (release = resolve));
            return books;
          },
          saveBookConfig: async (_book: unknown, config: JsonObject) => void written.push(config),
          saveLibraryBooks: async () => undefined,
        }) as unknown as WebAppService,
    };
    const book = { hash: "h1", bookId: "b1", title: "T", format: "EPUB" };
    libraryStore.getState().setLibrary([book] as never);
    const older: JsonObject = { location: "epubcfi(/6/4!/4/2/1:0)", progressUpdatedAt: 1 };
    bookDataStore.setState({
      booksData: { h1: { id: "h1", book: book as never, file: null, config: older, bookDoc: null } },
    });
    const done = bookDataStore.getState().saveConfig(env, "h1", older, {});
    await expect.poll(() => typeof release).toBe("function");
    const newer: JsonObject = { location: "epubcfi(/6/8!/4/2/1:0)", progressUpdatedAt: 2 };
    bookDataStore.getState().setConfig("h1", newer);
    release();
    await done;
    expect(bookDataStore.getState().getConfig("h1")).toBe(newer);
    expect(written).toMatchObject([{ location: "epubcfi(/6/4!/4/2/1:0)" }]);
  });
});
