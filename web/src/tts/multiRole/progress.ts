// The progress shown while the service analyses a book's characters: it never goes back, never
// passes 90 % before the analysis ends, rises by 3 every 500 ms while the analysis runs and by 30
// whenever its phase changes; the service's own percentage raises it too.
import { isRunning, type MultiRoleStatus } from "./plans";

export const PROGRESS_CAP = 90;
export const PROGRESS_TICK_MS = 500;
const TICK_STEP = 3;
const PHASE_STEP = 30;

export class AnalysisProgress {
  percent = 0;
  private phase: string | undefined;
  private running = false;
  remainingSeconds: number | undefined;

  /** A status heard from the service. */
  update(status: MultiRoleStatus | null): void {
    this.running = isRunning(status);
    const phase = status?.progress?.phase;
    if (this.phase !== undefined && phase !== undefined && phase !== this.phase)
      this.raise(this.percent + PHASE_STEP);
    if (phase !== undefined) this.phase = phase;
    const reported = Number(status?.progress?.percent);
    if (Number.isFinite(reported)) this.raise(reported);
    const seconds = Number(status?.progress?.estimatedRemainingSeconds);
    this.remainingSeconds = Number.isFinite(seconds) ? seconds : undefined;
  }

  /** Every 500 ms. */
  tick(): void {
    if (this.running) this.raise(this.percent + TICK_STEP);
  }

  private raise(to: number): void {
    this.percent = Math.max(this.percent, Math.min(PROGRESS_CAP, Math.round(to)));
  }
}

/** The remaining time in whole minutes, at least 1; undefined when not known. */
export function remainingMinutes(seconds: number | undefined): number | undefined {
  if (seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return undefined;
  return seconds < 30 ? 1 : Math.max(1, Math.round(seconds / 60));
}
