// Whether multi-role reading is offered (the service configuration's switch and the user's
// entitlement) and its state for the book open now.
import { create } from "zustand";
import type { MultiRoleStatus, VoicePlans } from "./plans";

export interface MultiRoleState {
  enabled: boolean;
  configEnabled: boolean;
  hasEntitlement: boolean;
  entitlementResolved: boolean;
  supportedLanguages: string[];
  /** 0: no limit. */
  customPlanLimit: number;
  /** The speech host multi-role batches are read through. */
  wsTtsHost: string;
  readingEnabled: boolean;
  isBookEligible: boolean;
  status: MultiRoleStatus | null;
  /** The open book's casts. */
  plans: VoicePlans | null;
  /** The analysis's shown progress (percent) and remaining minutes while it runs. */
  progress: number;
  remainingMinutes: number | undefined;
  statusLoading: boolean;
  enableLoading: boolean;
}

const BOOK_RESET = {
  readingEnabled: false,
  isBookEligible: false,
  status: null,
  plans: null,
  progress: 0,
  remainingMinutes: undefined,
} as const;

export const useMultiRoleStore = create<MultiRoleState>()(() => ({
  enabled: false,
  configEnabled: false,
  hasEntitlement: false,
  entitlementResolved: false,
  supportedLanguages: [],
  customPlanLimit: 0,
  wsTtsHost: "",
  ...BOOK_RESET,
  statusLoading: false,
  enableLoading: false,
}));

function settle(patch: Partial<MultiRoleState>): void {
  useMultiRoleStore.setState((state) => {
    const next = { ...state, ...patch };
    next.enabled = next.configEnabled && next.hasEntitlement;
    return next.enabled ? next : { ...next, ...BOOK_RESET };
  });
}

/** The `multiRole` section of the service configuration. */
export function applyMultiRoleConfig(section: unknown): void {
  const record = (section && typeof section === "object" ? section : {}) as Record<string, unknown>;
  const limit = Number(record.customPlanLimit);
  settle({
    configEnabled: record.enabled === true,
    supportedLanguages: Array.isArray(record.supportedLanguages)
      ? record.supportedLanguages.filter((l): l is string => typeof l === "string")
      : [],
    customPlanLimit: Number.isFinite(limit) && limit > 0 ? limit : 0,
    wsTtsHost: typeof record.wsTtsHost === "string" ? record.wsTtsHost.trim() : "",
  });
}

export function setMultiRoleEntitlement(has: boolean): void {
  settle({ hasEntitlement: has, entitlementResolved: true });
}

export function setMultiRoleBook(
  patch: Partial<
    Pick<
      MultiRoleState,
      | "readingEnabled"
      | "isBookEligible"
      | "status"
      | "plans"
      | "progress"
      | "remainingMinutes"
      | "statusLoading"
      | "enableLoading"
    >
  >,
): void {
  settle(patch);
}
