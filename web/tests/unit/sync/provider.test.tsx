import { render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installNativeFake } from "../../support/nativeFake";

describe("SyncProvider", () => {
  it("starts the page's engine for the shell's session and stops it when unmounted", async () => {
    // Offline: the engine is bound but sends nothing.
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    installNativeFake({
      get_api_session: () => ({ profileId: "p", database: "AppFileSystem", generation: 2 }),
    });
    const { SyncProvider, syncEngine } = await import("@/store/sync");
    const props = {
      identity: "guest",
      isLogoutPending: () => false,
      registerLogoutCleanup: () => () => undefined,
      refreshProjection: vi.fn(() => Promise.resolve()),
      protect: () => () => undefined,
    };
    const view = render(<SyncProvider {...props}>shelf</SyncProvider>);
    await waitFor(() => expect(syncEngine.getSnapshot().database).toBe("AppFileSystem"));
    expect(syncEngine.session).toEqual({ profileId: "p", database: "AppFileSystem", generation: 2 });
    expect(props.refreshProjection).toHaveBeenCalledWith("AppFileSystem");
    expect(view.getByText("shelf")).toBeInTheDocument();

    // The shutdown hooks stop it; when what they prepared for does not happen, it runs again.
    const { runResumeSteps, runShutdownHooks } = await import("@/bridge");
    const steps: (() => unknown)[] = [];
    await runShutdownHooks(steps);
    expect(syncEngine.getSnapshot().database).toBeNull();
    await runResumeSteps(steps);
    expect(syncEngine.getSnapshot().database).toBe("AppFileSystem");

    view.unmount();
    expect(syncEngine.getSnapshot().database).toBeNull();
    await runShutdownHooks(steps);
    expect(steps).toEqual([]);
  });
});
