// Binds the sync engine to the shell's API session: stopped on every change of profile, generation
// or sign-in state, the guest's data copied into a new account first, then started for the newest
// session only. The page's projection of the database and the import's protection come in as seams.
import { logger } from "@/log";
import type { ApiSession } from "@/services";
import { GUEST_DATABASE } from "../types";

export interface SyncEngineControl {
  start(session: ApiSession): void;
  stop(): void;
  refresh(): void;
  tick(): Promise<void>;
  /** Stops, ends the requests of the tick in flight and resolves once that tick has ended. */
  halt(): Promise<void>;
}

export interface GuestMigrationState {
  guestBookSyncing: boolean;
  guestBookSyncFinish: boolean;
  guestRelativeBooks: never[];
}

export interface SyncLifecycleDeps {
  engine: SyncEngineControl;
  loadSession(): Promise<ApiSession>;
  currentDatabase(): string;
  isLogoutPending(): boolean;
  migrate(account: string): Promise<void>;
  /** Re-reads the library, groups and settings into the pages' stores. */
  refreshProjection(database: string): Promise<void>;
  /** Keeps the import's protection checkpoint for this database; returns its removal. */
  protect(database: string): () => void;
  publish(state: GuestMigrationState): void;
  waitForTransactions(): Promise<void>;
}

const migrationState = (syncing: boolean): GuestMigrationState => ({
  guestBookSyncing: syncing,
  guestBookSyncFinish: !syncing,
  guestRelativeBooks: [],
});

/** Runs `work` one at a time; calls while it runs make it run once more afterwards. */
export function singleFlight(work: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  const run = async (): Promise<void> => {
    do {
      again = false;
      await work();
    } while (again);
  };
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = run().finally(() => {
      running = null;
    });
    return running;
  };
}

export function createSyncLifecycle(deps: SyncLifecycleDeps) {
  let key = "";
  let disposed = false;
  let unprotect: (() => void) | null = null;

  const projection = singleFlight(async () => {
    const database = deps.currentDatabase();
    try {
      await deps.refreshProjection(database);
    } catch (error) {
      logger.warn("sync.projection_failed", { error: String(error) });
    }
  });

  async function startOnce(): Promise<boolean> {
    if (deps.isLogoutPending()) return false;
    const session = await deps.loadSession();
    if (disposed || session.database !== deps.currentDatabase()) return false;
    const sessionKey = `${session.database}:${session.generation}`;
    if (sessionKey === key) return false;
    deps.engine.stop();
    key = sessionKey;
    try {
      if (session.database !== GUEST_DATABASE) {
        deps.publish(migrationState(true));
        try {
          await deps.migrate(session.database);
        } finally {
          deps.publish(migrationState(false));
        }
      }
      unprotect?.();
      unprotect = deps.protect(session.database);
      void projection();
      const again = await deps.loadSession();
      if (again.profileId !== session.profileId || again.generation !== session.generation) {
        key = "";
        return true;
      }
      if (deps.isLogoutPending() || disposed) return false;
      deps.engine.start(session);
    } catch (error) {
      key = "";
      logger.warn("sync.start_failed", { error: String(error) });
    }
    return false;
  }

  let starting: Promise<void> | null = null;
  let restart = false;
  function start(): Promise<void> {
    if (starting) {
      restart = true;
      return starting;
    }
    starting = (async () => {
      try {
        do {
          restart = false;
          if (
            await startOnce().catch((error: unknown) => {
              key = "";
              logger.warn("sync.start_failed", { error: String(error) });
              return false;
            })
          )
            restart = true;
        } while (restart && !disposed);
      } finally {
        starting = null;
      }
    })();
    return starting;
  }

  return {
    get key() {
      return key;
    },
    start,
    /** A refresh trigger: focus, online, visible again, or a library event of the pages. */
    async trigger(): Promise<void> {
      await start();
      if (!deps.isLogoutPending()) deps.engine.refresh();
    },
    /** The sign-in state changed: nothing of the old session may keep running. */
    async authChanged(): Promise<void> {
      deps.engine.stop();
      key = "";
      await start();
    },
    /** The logout's clean-up: the engine and the protection stop, and the writes in flight end
     * before the database goes. */
    async logoutCleanup(): Promise<void> {
      deps.engine.stop();
      key = "";
      unprotect?.();
      unprotect = null;
      await deps.waitForTransactions();
    },
    /** The shutdown hook: the engine halts (its tick in flight ends), so that no scheduler
     * lease outlives the page (a later start would wait for it to run out). Only the engine's own
     * tick is awaited, not every open transaction: a logout waits for those itself. The step
     * handed back starts the sync again when the application keeps running (a failed update
     * installation). */
    async suspend(): Promise<() => Promise<void>> {
      key = "";
      await deps.engine.halt();
      return () => start();
    },
    databaseChanged(name: string): void {
      if (name !== deps.currentDatabase()) return;
      void deps.engine.tick();
      void projection();
    },
    dispose(): void {
      disposed = true;
      unprotect?.();
      unprotect = null;
      deps.engine.stop();
      key = "";
    },
  };
}

export type SyncLifecycle = ReturnType<typeof createSyncLifecycle>;

export interface Protection {
  hashes: string[];
  converting: string[];
}

/** Writes the import's protection only when it differs from what this writer wrote last. */
export function protectionWriter(write: (value: Protection) => Promise<void>) {
  let last: string | null = null;
  return async (value: Protection): Promise<void> => {
    const text = JSON.stringify(value);
    if (text === last) return;
    last = text;
    await write(value);
  };
}
