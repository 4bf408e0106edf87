// Start-up steps: a stage name and a piece of asynchronous work, recorded with a
// fresh operation id when it starts and when it completes or fails (the failure is rethrown).
import { logger } from "@/log";

function elapsedSince(start: number): number {
  return Math.max(0, Math.round(performance.now() - start));
}

export async function runStartupStep<T>(stage: string, work: () => Promise<T> | T): Promise<T> {
  const operationId = crypto.randomUUID();
  const start = performance.now();
  logger.info("app.startup.frontend_step_started", { stage, operationId });
  try {
    const result = await work();
    logger.info("app.startup.frontend_step_completed", {
      stage,
      operationId,
      elapsedMs: elapsedSince(start),
    });
    return result;
  } catch (error) {
    logger.error("app.startup.frontend_step_failed", {
      stage,
      operationId,
      elapsedMs: elapsedSince(start),
      error,
    });
    throw error;
  }
}
