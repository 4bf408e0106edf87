// When multi-role reading is offered for the open book: the service configuration's switch, the
// account's multi-role entitlement, and the book a dialogue-heavy novel in one of the configured
// languages. The book's test runs when it opens and again whenever the switch, the entitlement or
// the configured languages change; its result is cached under its own namespace.
import type { Book } from "@/engine";
import { updateViewEligibility, type EligibilityCache } from "@/engine/novel";
import { logger } from "@/log";
import { useEntitlementStore } from "../voices/entitlementStore";
import { setMultiRoleBook, setMultiRoleEntitlement, useMultiRoleStore, type MultiRoleState } from "./store";

export const ELIGIBILITY_NAMESPACE = "multiRole";

interface OpenBook {
  bookKey: string;
  book: Book | null;
  lang: string | undefined;
  cache: EligibilityCache;
}

let open: OpenBook | null = null;
let run = 0;

/** The entry to multi-role reading is offered only when all three hold. */
export const multiRoleOffered = (
  state: Pick<MultiRoleState, "configEnabled" | "hasEntitlement" | "isBookEligible">,
): boolean => state.configEnabled && state.hasEntitlement && state.isBookEligible;

export const useMultiRoleOffered = (): boolean => useMultiRoleStore(multiRoleOffered);

async function check(): Promise<void> {
  const mine = ++run;
  const current = open;
  const state = useMultiRoleStore.getState();
  const set = (eligible: boolean) => {
    if (mine === run) setMultiRoleBook({ isBookEligible: eligible });
  };
  if (!current) return set(false);
  await updateViewEligibility(current.bookKey, current.book, current.cache, set, {
    enabled: state.enabled && state.supportedLanguages.length > 0,
    cacheNamespace: ELIGIBILITY_NAMESPACE,
    supportedLanguages: state.supportedLanguages,
    hasDocument: !!current.book,
    bookLanguage: current.lang ?? null,
    logger,
  });
}

/** A book opened (its language detected): whether multi-role reading qualifies for it. */
export function checkMultiRoleEligibility(
  bookKey: string,
  book: Book | null,
  lang: string | undefined,
  cache: EligibilityCache,
): Promise<void> {
  open = { bookKey, book, lang, cache };
  return check();
}

export function multiRoleBookClosed(bookKey: string): void {
  if (open?.bookKey !== bookKey) return;
  open = null;
  void check();
}

let unsubscribe: (() => void) | null = null;

/** Follows the entitlement and the configuration from now on (once per page). */
export function watchMultiRoleAvailability(): () => void {
  if (unsubscribe) return unsubscribe;
  const asked = useEntitlementStore.getState();
  if (asked.bookKey !== null) setMultiRoleEntitlement(asked.multiRole);
  const fromEntitlements = useEntitlementStore.subscribe((state, previous) => {
    if (state.multiRole !== previous.multiRole || state.bookKey !== previous.bookKey)
      setMultiRoleEntitlement(state.multiRole);
  });
  const fromOptions = useMultiRoleStore.subscribe((state, previous) => {
    if (
      open &&
      (state.enabled !== previous.enabled ||
        state.supportedLanguages.join(",") !== previous.supportedLanguages.join(","))
    )
      void check();
  });
  unsubscribe = () => {
    fromEntitlements();
    fromOptions();
    unsubscribe = null;
  };
  return unsubscribe;
}
