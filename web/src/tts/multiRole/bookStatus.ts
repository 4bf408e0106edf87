// A book's multi-role state when its panel opens: a usable status kept in the book's
// configuration is used as it is; otherwise the service is asked, and an analysis still running is
// asked again every 2 s until it ends. Usable states bring the casts: the kept record at once, the
// service's in its place (kept when it differs).
import type { MultiRoleApi } from "./api";
import { isRunning, isUsable, type MultiRoleStatus, type VoicePlans } from "./plans";

export const STATUS_POLL_MS = 2_000;

export interface BookStatusDeps {
  bookId?: string | undefined;
  contentResourceId?: string | undefined;
  stored: { status?: MultiRoleStatus | null; plans?: VoicePlans | null };
  api: Pick<MultiRoleApi, "status" | "plans">;
  /** Keeps what the book learnt (configuration and book record). */
  save(patch: {
    contentResourceId?: string;
    multiRoleStatus?: MultiRoleStatus;
    multiRoleVoicePlans?: VoicePlans;
  }): void;
  /** Each status and casts record as it becomes known. */
  show(state: { status: MultiRoleStatus | null; plans: VoicePlans | null }): void;
  wait?(ms: number): Promise<void>;
  /** False once the panel has gone: polling ends. */
  alive(): boolean;
}

export interface BookMultiRole {
  contentResourceId: string | undefined;
  status: MultiRoleStatus | null;
  plans: VoicePlans | null;
}

export async function loadBookMultiRole(deps: BookStatusDeps): Promise<BookMultiRole> {
  const wait = deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  let contentResourceId = deps.contentResourceId;
  let status: MultiRoleStatus | null = isUsable(deps.stored.status) ? deps.stored.status! : null;
  if (!status) {
    for (;;) {
      const answer = await deps.api.status(
        contentResourceId ? { contentResourceId } : { bookId: deps.bookId },
      );
      if (!deps.alive()) return { contentResourceId, status, plans: null };
      status = answer;
      if (answer?.contentResourceId && answer.contentResourceId !== contentResourceId) {
        contentResourceId = answer.contentResourceId;
        deps.save({ contentResourceId });
      }
      if (isUsable(answer)) deps.save({ multiRoleStatus: answer! });
      deps.show({ status, plans: null });
      if (!isRunning(answer)) break;
      await wait(STATUS_POLL_MS);
      if (!deps.alive()) return { contentResourceId, status, plans: null };
    }
  }
  contentResourceId ||= status?.contentResourceId;
  if (!isUsable(status) || !contentResourceId) return { contentResourceId, status, plans: null };
  let plans = deps.stored.plans ?? null;
  deps.show({ status, plans });
  const fresh = await deps.api.plans(contentResourceId);
  if (fresh && deps.alive()) {
    if (JSON.stringify(fresh) !== JSON.stringify(plans)) deps.save({ multiRoleVoicePlans: fresh });
    plans = fresh;
    deps.show({ status, plans });
  }
  return { contentResourceId, status, plans };
}
