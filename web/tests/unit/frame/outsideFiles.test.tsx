import { act, render, screen } from "@testing-library/react";
import { App as AntdApp } from "antd";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ExternalFilesProvider,
  setImportPipeline,
  useFileImport,
  type ImportOutcome,
  type ImportRequest,
} from "@/frame/ExternalFilesProvider";
import { AccountFiles } from "@/frame/AccountFiles";
import { usePathname } from "@/frame/navigation/hooks";
import { setAppServiceMaker } from "@/services";
import { installNativeFake, type NativeFake } from "../../support/nativeFake";
import { captureLogs, setPath, settle } from "./support";

type Batch = { source: "open" | "drop"; files: { token: string; name: string }[] };

// The bookshelf reports ready while it is shown, and shows the drag tip.
function Shelf() {
  const pathname = usePathname();
  const { setShelfReady, dragActive } = useFileImport();
  useEffect(() => {
    setShelfReady(pathname === "/library", "group-1");
  }, [pathname, setShelfReady]);
  return dragActive ? <p>drop here</p> : null;
}

// A bookshelf that reports ready when told.
function GatedShelf({ ready }: { ready: boolean }) {
  const { setShelfReady } = useFileImport();
  useEffect(() => {
    setShelfReady(ready);
  }, [ready, setShelfReady]);
  return null;
}

function files(count: number, prefix = "t") {
  return Array.from({ length: count }, (_, index) => ({
    token: `${prefix}${index}`,
    name: `book-${index}.epub`,
  }));
}

describe("outside files and import", () => {
  let fake: NativeFake;
  let pending: Batch[];
  let released: string[][];
  let imports: { request: ImportRequest<unknown>; loaded: File[] }[];
  let outcome: ImportOutcome | void;

  beforeEach(() => {
    captureLogs();
    pending = [];
    released = [];
    imports = [];
    outcome = undefined;
    fake = installNativeFake({
      take_pending_open_files: () => pending.splice(0),
      read_external_file: (args: { token: string }) => new TextEncoder().encode(`bytes of ${args.token}`),
      release_external_files: (args: { tokens: string[] }) => {
        released.push(args.tokens);
        return null;
      },
    });
    setImportPipeline(async <F,>(request: ImportRequest<F>) => {
      const loaded = await Promise.all(request.files.map((file) => request.load(file)));
      imports.push({ request: request as ImportRequest<unknown>, loaded });
      return outcome;
    });
  });

  afterEach(() => {
    setImportPipeline(null);
    fake.uninstall();
  });

  function mount() {
    return render(
      <AntdApp>
        <ExternalFilesProvider>
          <Shelf />
        </ExternalFilesProvider>
      </AntdApp>,
    );
  }

  async function arrive(batch: Batch) {
    pending.push(batch);
    await settle(() => fake.listenerCount("quorvel://external-files") === 1);
    act(() => fake.emit("quorvel://external-files"));
  }

  it("imports a dropped batch on the shelf with its group, then releases the tokens", async () => {
    setPath("/library");
    mount();
    await arrive({ source: "drop", files: files(2) });
    await settle(() => released.length === 1);
    expect(imports).toHaveLength(1);
    expect(imports[0]?.request.importType).toBe("drag");
    expect(imports[0]?.request.groupId).toBe("group-1");
    expect(imports[0]?.request.isCurrent()).toBe(true);
    expect(await imports[0]?.loaded[1]?.text()).toBe("bytes of t1");
    expect(imports[0]?.loaded[1]?.name).toBe("book-1.epub");
    expect(released[0]).toEqual(["t0", "t1"]);
  });

  it("releases a dropped batch without import while a modal dialog is open", async () => {
    setPath("/library");
    mount();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    dialog.getClientRects = () => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList;
    document.body.appendChild(dialog);
    await arrive({ source: "drop", files: files(1) });
    await settle(() => released.length === 1);
    expect(imports).toHaveLength(0);
    dialog.remove();
  });

  it("releases a dropped batch without import away from the shelf", async () => {
    setPath("/reader");
    mount();
    await arrive({ source: "drop", files: files(1) });
    await settle(() => released.length === 1);
    expect(imports).toHaveLength(0);
  });

  it("moves an opened batch from the reader to the shelf first, then opens the book", async () => {
    setPath("/reader?ids=old");
    outcome = { openBookId: "book-9", openable: Promise.resolve(true) };
    mount();
    await arrive({ source: "open", files: files(1, "o") });
    await settle(() => released.length === 1 && window.location.pathname === "/reader");
    expect(imports[0]?.request.importType).toBe("openWith");
    expect(imports[0]?.request.groupId).toBeUndefined();
    expect(window.location.search).toBe("?ids=book-9");
  });

  it.each<[Batch["source"], number]>([
    ["drop", 21],
    ["open", 54],
  ])("warns, logs and imports nothing for a %s batch of %i files", async (source, count) => {
    const logs = captureLogs();
    setPath("/library");
    mount();
    await arrive({ source, files: files(count) });
    await settle(() => released.length === 1);
    expect(imports).toHaveLength(0);
    expect(await screen.findByText("File limit exceeded. Please select up to 20 files.")).toBeInTheDocument();
    expect(logs.of("import.batch.refused").map((entry) => entry.metadata)).toEqual([{ count, limit: 20 }]);
  });

  describe("bound to the signed-in account", () => {
    beforeEach(() => {
      setAppServiceMaker(async (database) => ({ database }));
      window.localStorage.removeItem("user");
    });
    afterEach(() => {
      setAppServiceMaker(null);
      window.localStorage.removeItem("user");
    });
    const shelf = (accountId: string | null, ready: boolean) => (
      <AntdApp>
        <AccountFiles accountId={accountId} userId={accountId ?? undefined}>
          <GatedShelf ready={ready} />
        </AccountFiles>
      </AntdApp>
    );
    const signIn = (id: string) => window.localStorage.setItem("user", JSON.stringify({ userId: id }));

    it("drops an opened batch that waits across a sign-in, releasing its tokens", async () => {
      setPath("/reader");
      const view = render(shelf(null, false));
      await arrive({ source: "open", files: files(1, "w") });
      // The batch moved to the shelf and waits there for it to be ready.
      await settle(() => window.location.pathname === "/library");
      signIn("42");
      view.rerender(shelf("42", true));
      await settle(() => released.length === 1);
      expect(imports).toHaveLength(0);
      await arrive({ source: "drop", files: files(1, "n") });
      await settle(() => released.length === 2);
      expect(imports.map((one) => one.request.importType)).toEqual(["drag"]);
    });

    it("takes no drop while the app service still works on the previous account's database", async () => {
      setPath("/library");
      render(shelf("42", true));
      await arrive({ source: "drop", files: files(1) });
      await settle(() => released.length === 1);
      expect(imports).toHaveLength(0);
    });
  });

  it.each<[string, () => void]>([
    [
      "the import fails",
      () =>
        setImportPipeline(async () => {
          throw new Error("import broke");
        }),
    ],
    [
      "reading a file is refused",
      () =>
        fake.handle("read_external_file", () => {
          throw { code: "EXTERNAL_FILE_DENIED", message: "denied", retryable: false };
        }),
    ],
  ])("releases a batch's tokens when %s, and the next batch still imports", async (_case, breakIt) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    setPath("/library");
    mount();
    breakIt();
    await arrive({ source: "drop", files: files(2, "a") });
    await settle(() => released.length === 1);
    expect(released[0]).toEqual(["a0", "a1"]);
    expect(logged).toHaveBeenCalledWith("file import failed", expect.anything());
    logged.mockRestore();
    setImportPipeline(async <F,>(request: ImportRequest<F>) => {
      imports.push({ request: request as ImportRequest<unknown>, loaded: [] });
    });
    await arrive({ source: "drop", files: files(1, "b") });
    await settle(() => released.length === 2);
    expect(released[1]).toEqual(["b0"]);
    expect(imports).toHaveLength(1);
  });

  it.each([
    ["/library", true],
    ["/reader", false],
  ])("on %s, files dragged over the window turn the drag tip on: %s", async (path, shown) => {
    setPath(path);
    mount();
    await settle(() => fake.listenerCount("quorvel://external-files") === 1);
    act(() => {
      window.dispatchEvent(new Event("dragenter", { cancelable: true }));
    });
    expect(screen.queryByText("drop here") !== null).toBe(shown);
    act(() => {
      window.dispatchEvent(new Event("drop", { cancelable: true }));
    });
    expect(screen.queryByText("drop here")).toBeNull();
  });
});
