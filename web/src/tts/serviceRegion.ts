// The service region the speech engine connects by. Start-up hands it over before the first page
// renders; the engine, a large module that only reading aloud needs, is made later and takes the
// region from here when it is, and any later hand-over as it comes.
import type { ServiceRegion } from "@/services";

export type SpeechRegion = Pick<ServiceRegion, "region" | "ttsEndpoints">;

let configured: SpeechRegion | null = null;
let apply: ((region: SpeechRegion) => void) | null = null;

/** Hands the resolved service region to the speech engine (before the first page renders). */
export function configureServiceRegion(region: SpeechRegion): void {
  configured = region;
  apply?.(region);
}

/** For the engine once made: applies the region now, if known, and every later hand-over. */
export function attachServiceRegion(target: (region: SpeechRegion) => void): void {
  apply = target;
  if (configured) target(configured);
}
