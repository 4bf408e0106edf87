// The page's one sync engine.
import { createSyncEngine } from "./engine";

export const syncEngine = createSyncEngine();
