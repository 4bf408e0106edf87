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
