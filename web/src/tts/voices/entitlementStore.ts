// What the account's entitlements grant, as last answered for an open book (expressive.ts asks
// them). Kept apart so that the features reading it do not load read-aloud with it.
import { create } from "zustand";

export interface Entitlements {
  emotion: boolean;
  multiRole: boolean;
  podcast: boolean;
}

export const NO_ENTITLEMENTS: Entitlements = { emotion: false, multiRole: false, podcast: false };

export const useEntitlementStore = create<Entitlements & { bookKey: string | null }>()(() => ({
  ...NO_ENTITLEMENTS,
  bookKey: null,
}));

// The service's refusals for want of the podcast entitlement, counted: an answer asked before the
// latest refusal does not give the podcast back.
let podcastRefusals = 0;

export const podcastRefusalCount = (): number => podcastRefusals;

/** The service refused a podcast for want of the entitlement: none until the entitlements are asked again. */
export function refusePodcast(): void {
  podcastRefusals += 1;
  useEntitlementStore.setState({ podcast: false });
}
