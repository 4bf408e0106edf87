// The shutdown-hook registry: a page-wide list of asynchronous hooks run before
// the page lets go (exit hand-shake, logout, update installation).

export type ShutdownHook = () => unknown;

const hooks: Array<{ hook: ShutdownHook }> = [];

/** Registers a hook; the returned remover takes this registration out again. */
export function registerShutdownHook(hook: ShutdownHook): () => void {
  const registration = { hook };
  hooks.push(registration);
  return () => {
    const index = hooks.indexOf(registration);
    if (index >= 0) hooks.splice(index, 1);
  };
}

/** Awaits every registered hook in registration order, continues after a failure, and after all
 * ran rethrows the last failure. */
export async function runShutdownHooks(): Promise<void> {
  let failed = false;
  let lastError: unknown;
  for (const { hook } of [...hooks]) {
    try {
      await hook();
    } catch (error) {
      failed = true;
      lastError = error;
    }
  }
  if (failed) throw lastError;
}
