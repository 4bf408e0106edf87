// Steps of the reader tests in our binary: moving inside the page, importing a book through the
// library's file input and opening it in the reader.
import { poll } from "./processes";
import type { ShellApp } from "./shell";
import type { Session } from "./webdriver";

export const waitFor = <T>(
  what: string,
  probe: () => Promise<T | undefined | null | false>,
  timeoutMs = 20_000,
) => poll(probe, { what, timeoutMs, intervalMs: 100 });

/** Goes to a path of the page without reloading it. */
export const go = (s: Session, path: string) =>
  s.execute(
    `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
  );

/** Imports a book file through the library and returns its hash once it is stored. */
export async function importBook(app: ShellApp, file: string, title: string): Promise<string> {
  await go(app.session, "/library");
  const input = await poll(() => app.session.find('input[type="file"]'), { what: "the import input" });
  await app.session.sendKeys(input, file);
  return waitFor("the imported book", () =>
    app.session.evaluate<string | null>(`new Promise((resolve) => {
      const open = indexedDB.open("AppFileSystem");
      open.onerror = () => resolve(null);
      open.onsuccess = () => {
        const db = open.result;
        if (!db.objectStoreNames.contains("books")) return resolve(null);
        const request = db.transaction("books").objectStore("books").getAll();
        request.onsuccess = () => {
          db.close();
          const found = request.result.find((r) => r.value.title === ${JSON.stringify(title)});
          resolve(found ? found.value.hash : null);
        };
      };
    })`),
  );
}
