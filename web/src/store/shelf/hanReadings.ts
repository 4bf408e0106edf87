// Toneless pinyin for Han titles, by which the alphabetical shelf sorts them. The converter and
// its dictionaries are one of the largest modules of the application, so they load the first
// time a shelf needs them rather than with the library.
import { useEffect, useSyncExternalStore } from "react";
import { logger } from "@/log";

type Reading = (text: string) => string;

let reading: Reading | null = null;
let failed = false;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

const HAN = /\p{Script=Han}/u;

export const hasHan = (text: string): boolean => HAN.test(text);

/** The reading of `text`, or null while the converter is not loaded. */
export function hanReading(text: string): string | null {
  return reading ? reading(text) : null;
}

/** Loads the converter once; a failed load is logged and leaves Han titles in code-point order. */
export function loadHanReadings(): Promise<void> {
  loading ??= import("pinyin-pro")
    .then(({ pinyin }) => {
      reading = (text) => pinyin(text, { toneType: "none", nonZh: "consecutive" });
    })
    .catch((error: unknown) => {
      failed = true;
      logger.error("library.han_readings.load_failed", { error });
    })
    .finally(() => {
      for (const listener of listeners) listener();
    });
  return loading;
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};
const settled = () => reading !== null || failed;

/** Whether readings can be used now; starts loading them once `needed` is true. */
export function useHanReadings(needed: boolean): boolean {
  const ready = useSyncExternalStore(subscribe, settled, settled);
  useEffect(() => {
    if (needed && !ready) void loadHanReadings();
  }, [needed, ready]);
  return ready;
}
