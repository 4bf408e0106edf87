// The reader's newest saved position in our binary's page, read straight from a profile database
// (the guest's unless an account's is named) through WebDriver: null while the database or its
// positions store does not exist yet.
import type { Session } from "./webdriver";

const NEWEST_SAVED = `
  const open = indexedDB.open(arguments[0]);
  open.onerror = () => done(null);
  open.onsuccess = () => {
    const db = open.result;
    if (!Array.from(db.objectStoreNames).includes("positions")) { db.close(); return done(null); }
    const request = db.transaction("positions").objectStore("positions").getAll();
    request.onsuccess = () => {
      db.close();
      const values = request.result.map((r) => r.value).sort((a, b) => b.lastReadAt - a.lastReadAt);
      done(values[0]?.location ?? null);
    };
  };`;

export const newestSavedPosition = (session: Session, database = "AppFileSystem") =>
  session.executeAsync<string | null>(NEWEST_SAVED, database);
