// The logout hand-shake of the page: the browser-side data of the logged-out account is
// cleared before the shell may drop its logout mark. While the mark exists the shell refuses
// tokens and profile data, so a crash anywhere here is finished at the next start from the
// native mark (or, when the native half never began, from the page's copy).
import { invokeCommand, invokeNative, runShutdownHooks } from "@/bridge";
import { deleteProfileDatabase, markDatabasesClearing, waitForTransactions } from "@/store/database";
import { GUEST_DATABASE } from "@/store/types";
import { clearSessionData, markFromNative, readPageMark, removePageMark, storePageMark } from "./storage";
import type { AuthSessionSummary, LogoutMark } from "./types";

export interface LogoutDeps {
  storage: Storage;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  runShutdownHooks: () => Promise<void>;
  waitForTransactions: () => Promise<void>;
  markDatabasesClearing: (names: readonly string[]) => void;
  deleteDatabase: (name: string) => Promise<void>;
}

export function defaultLogoutDeps(): LogoutDeps {
  return {
    storage: window.localStorage,
    invoke: (command, args) =>
      command === "logout_account" ? invokeCommand(command, args) : invokeNative(command, args),
    runShutdownHooks,
    waitForTransactions,
    markDatabasesClearing,
    deleteDatabase: deleteProfileDatabase,
  };
}

// ---- The pending-logout flag and the clean-up hooks (read by library sync) ----

let running: Promise<AuthSessionSummary> | null = null;
const flagListeners = new Set<() => void>();
const cleanupHooks = new Set<() => unknown>();

function notifyFlag(): void {
  for (const listener of [...flagListeners]) listener();
}

/** True while a logout runs in this page or the page's logout mark exists: sync must not start. */
export function isLogoutPending(storage: Storage = window.localStorage): boolean {
  if (running) return true;
  try {
    return storage.getItem("desktop.pendingLogout") !== null;
  } catch {
    return false;
  }
}

/** Called whenever the pending-logout flag may have changed; returns the remover. */
export function subscribeLogoutPending(listener: () => void): () => void {
  flagListeners.add(listener);
  return () => flagListeners.delete(listener);
}

/**
 * A hook run at the start of every logout, next to the shutdown hooks and before the open local
 * transactions are awaited (to stop work that would start new ones). Failures are ignored.
 */
export function registerLogoutCleanup(hook: () => unknown): () => void {
  const registration = () => hook();
  cleanupHooks.add(registration);
  return () => cleanupHooks.delete(registration);
}

async function ignoringFailure(work: () => unknown): Promise<void> {
  try {
    await work();
  } catch {
    // The logout goes on: the databases are already refused to every new transaction.
  }
}

function databasesOf(mark: LogoutMark): string[] {
  return [...new Set([mark.accountId ?? GUEST_DATABASE, GUEST_DATABASE])];
}

async function readMark(deps: LogoutDeps): Promise<LogoutMark | null> {
  try {
    const native = markFromNative(await deps.invoke<unknown>("get_pending_logout"));
    if (native) return native;
  } catch {
    // The page's copy stands in.
  }
  return readPageMark(deps.storage);
}

/** The mark to resume at start: the shell's, else the page's copy. */
export function readPendingLogout(deps: LogoutDeps = defaultLogoutDeps()): Promise<LogoutMark | null> {
  return readMark(deps);
}

async function handshake(mark: LogoutMark, deps: LogoutDeps): Promise<AuthSessionSummary> {
  storePageMark(deps.storage, { accountId: mark.accountId, reason: mark.reason });
  deps.markDatabasesClearing(databasesOf(mark));
  await ignoringFailure(() => deps.runShutdownHooks());
  for (const hook of [...cleanupHooks]) await ignoringFailure(hook);
  await ignoringFailure(() => deps.waitForTransactions());
  clearSessionData(deps.storage, mark.accountId);

  const summary = await deps.invoke<AuthSessionSummary>("logout_account", {
    sessionExpired: mark.reason === "sessionExpired",
  });

  const cleared = (await readMark(deps)) ?? mark;
  storePageMark(deps.storage, cleared);
  deps.markDatabasesClearing(databasesOf(cleared));
  clearSessionData(deps.storage, cleared.accountId);

  const deletions = await Promise.allSettled(databasesOf(cleared).map((name) => deps.deleteDatabase(name)));
  const failed = deletions.find((outcome) => outcome.status === "rejected");
  if (failed) throw failed.reason;

  await deps.invoke("acknowledge_logout");
  removePageMark(deps.storage);
  return summary;
}

/**
 * Runs the hand-shake for the mark; a request while one runs joins it. A failure leaves the
 * page's mark and the databases refused, so retrying (or the next start) completes it.
 */
export function runLogout(
  mark: LogoutMark,
  deps: LogoutDeps = defaultLogoutDeps(),
): Promise<AuthSessionSummary> {
  if (running) return running;
  const current = handshake(mark, deps).finally(() => {
    running = null;
    notifyFlag();
  });
  running = current;
  notifyFlag();
  return current;
}
