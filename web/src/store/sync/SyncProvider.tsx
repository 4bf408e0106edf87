// The provider at the root of the library and reader pages: binds the page's sync engine to the
// API session through the session lifecycle and its triggers, and publishes the guest migration's
// state. What belongs to other parts of the page (the sign-in state's pending-logout flag and
// clean-up hooks, the projection into the library stores, the import's protection) comes in as
// props; without the library stores the projection and the protection do nothing.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { listenNative, registerShutdownHook } from "@/bridge";
import { eventBus, loadApiSession } from "@/services";
import { AUTH_STATE_CHANGED_EVENT } from "@/services/apiSession";
import { currentDatabaseName, subscribeChanges, waitForTransactions } from "../database";
import { createSyncLifecycle, type GuestMigrationState } from "./lifecycle";
import { migrateGuest } from "./migration";
import { connectSyncTriggers } from "./triggers";
import { syncEngine } from "./instance";

const INITIAL: GuestMigrationState = {
  guestBookSyncing: false,
  guestBookSyncFinish: true,
  guestRelativeBooks: [],
};
const GuestMigrationContext = createContext<GuestMigrationState>(INITIAL);

export const useGuestMigration = () => useContext(GuestMigrationContext);

export interface SyncProviderProps {
  children?: ReactNode;
  /** Changes when the sign-in state's user or guest flag changes: the provider starts afresh. */
  identity: string;
  isLogoutPending(): boolean;
  registerLogoutCleanup(hook: () => Promise<void>): () => void;
  refreshProjection?: (database: string) => Promise<void>;
  protect?: (database: string) => () => void;
}

// Module constants, so that the provider's effect does not start afresh on every render.
const noProjection = (): Promise<void> => Promise.resolve();
const noProtection = (): (() => void) => () => undefined;

export function SyncProvider({
  children,
  identity,
  isLogoutPending,
  registerLogoutCleanup,
  refreshProjection = noProjection,
  protect = noProtection,
}: SyncProviderProps) {
  const [state, setState] = useState(INITIAL);
  useEffect(() => {
    const lifecycle = createSyncLifecycle({
      engine: syncEngine,
      loadSession: loadApiSession,
      currentDatabase: currentDatabaseName,
      isLogoutPending,
      migrate: (account) => migrateGuest(account),
      refreshProjection,
      protect,
      publish: setState,
      waitForTransactions,
    });
    const disconnect = connectSyncTriggers(lifecycle, {
      window,
      bus: eventBus,
      listenAuthChanged: (handler) => listenNative(AUTH_STATE_CHANGED_EVENT, handler),
      subscribeChanges,
      registerLogoutCleanup,
    });
    const removeShutdownHook = registerShutdownHook(() => lifecycle.suspend());
    void lifecycle.start();
    return () => {
      removeShutdownHook();
      disconnect();
      lifecycle.dispose();
    };
  }, [identity, isLogoutPending, registerLogoutCleanup, refreshProjection, protect]);
  return <GuestMigrationContext.Provider value={state}>{children}</GuestMigrationContext.Provider>;
}
