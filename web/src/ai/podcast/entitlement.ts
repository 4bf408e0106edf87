// Whether the user may make podcasts. An account's right is the podcast entitlement of the answer
// asked for it when its book opened or it signed in over an open book (none until it came, none
// when it failed). A guest is not asked: the service's options decide when the dialog opens. A
// service refusal for want of the entitlement takes the right away: an account's until its
// entitlements are asked again (an answer asked before the refusal does not give it back), a
// guest's until the user changes.
import { create } from "zustand";
import { BUS_EVENTS, eventBus } from "@/services/eventBus";
import { refusePodcast, useEntitlementStore, type Entitlements } from "@/tts/voices/entitlementStore";

type EntitlementState = Entitlements & { bookKey: string | null };

const useGuestRefusal = create<{ refused: boolean }>()(() => ({ refused: false }));
eventBus.on(BUS_EVENTS.globalUserChange, () => useGuestRefusal.setState({ refused: false }));

export function podcastEntitled(
  isGuest: boolean,
  state: EntitlementState = useEntitlementStore.getState(),
  guestRefused: boolean = useGuestRefusal.getState().refused,
): boolean {
  return isGuest ? !guestRefused : state.bookKey !== null && state.podcast;
}

/** The same, following the entitlement answer and refusals. */
export function usePodcastEntitled(isGuest: boolean): boolean {
  const guestRefused = useGuestRefusal((state) => state.refused);
  return useEntitlementStore((state) => podcastEntitled(isGuest, state, guestRefused));
}

/** The service refused a podcast for want of the entitlement. */
export function markNotEntitled(): void {
  refusePodcast();
  useGuestRefusal.setState({ refused: true });
}
