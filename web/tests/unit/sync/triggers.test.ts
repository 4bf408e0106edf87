import { describe, expect, it, vi } from "vitest";
import { createEventBus } from "@/services";
import type { SyncLifecycle } from "@/store/sync";
import { REFRESH_EVENTS, connectSyncTriggers } from "@/store/sync/triggers";

function lifecycleSpy() {
  return {
    trigger: vi.fn(() => Promise.resolve()),
    authChanged: vi.fn(() => Promise.resolve()),
    logoutCleanup: vi.fn(() => Promise.resolve()),
    databaseChanged: vi.fn(),
  } as unknown as SyncLifecycle & Record<string, ReturnType<typeof vi.fn>>;
}

describe("sync triggers", () => {
  it("refresh on online, focus, visible again and the library events; nothing after disconnecting", async () => {
    const lifecycle = lifecycleSpy();
    const bus = createEventBus();
    let authHandler: () => void = () => undefined;
    let cleanup: () => Promise<void> = () => Promise.resolve();
    let changes: (name: string) => void = () => undefined;
    const unlisten = vi.fn();
    const disconnect = connectSyncTriggers(lifecycle, {
      window,
      bus,
      listenAuthChanged: (handler) => {
        authHandler = handler;
        return Promise.resolve(unlisten);
      },
      subscribeChanges: (listener) => {
        changes = listener;
        return () => undefined;
      },
      registerLogoutCleanup: (hook) => {
        cleanup = hook;
        return () => undefined;
      },
    });
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
    for (const name of REFRESH_EVENTS) await bus.dispatch(name);
    expect(lifecycle.trigger).toHaveBeenCalledTimes(3 + REFRESH_EVENTS.length);
    await Promise.resolve();
    authHandler();
    expect(lifecycle.authChanged).toHaveBeenCalledTimes(1);
    await cleanup();
    expect(lifecycle.logoutCleanup).toHaveBeenCalledTimes(1);
    changes("u-1");
    expect(lifecycle.databaseChanged).toHaveBeenCalledWith("u-1");

    disconnect();
    window.dispatchEvent(new Event("online"));
    await bus.dispatch("libraryPull");
    expect(lifecycle.trigger).toHaveBeenCalledTimes(3 + REFRESH_EVENTS.length);
    expect(unlisten).toHaveBeenCalled();
  });
});
