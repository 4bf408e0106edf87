// The shutdown-hook registry: a page-wide list of asynchronous hooks run before
// the page lets go (exit hand-shake, logout, update installation).

/** Work a hook stopped, started again when what the hooks prepared for does not happen. */
export type ResumeStep = () => unknown;

/** A hook may resolve to a `ResumeStep`: an update installation that fails after the hooks ran
 * keeps running, and whatever a hook stopped (the library sync) must run again with it. */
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
 * ran rethrows the last failure. The resume steps the hooks hand back are added to `resumeSteps`
 * (even when a hook failed), for the caller to run should it not go on with the shutdown. */
export async function runShutdownHooks(resumeSteps?: ResumeStep[]): Promise<void> {
  let failed = false;
  let lastError: unknown;
  for (const { hook } of [...hooks]) {
    try {
      const result = await hook();
      if (resumeSteps && typeof result === "function") resumeSteps.push(result as ResumeStep);
    } catch (error) {
      failed = true;
      lastError = error;
    }
  }
  if (failed) throw lastError;
}

/** Runs the resume steps in order; a failing step does not keep the others from running. */
export async function runResumeSteps(resumeSteps: ResumeStep[]): Promise<void> {
  for (const step of resumeSteps.splice(0)) {
    try {
      await step();
    } catch (error) {
      console.error("failed to resume after an abandoned shutdown", error);
    }
  }
}
