// The hidden per-book switch: once revealed it stays for the rest of the page's life.
import { create } from "zustand";
import { RevealCounter } from "./defaults";

const counter = new RevealCounter();

export const useSettingsReveal = create<{ revealed: boolean }>()(() => ({ revealed: false }));

/** A click on the settings panel's title. */
export function clickSettingsTitle(now: number = performance.now()): void {
  if (counter.click(now) && !useSettingsReveal.getState().revealed)
    useSettingsReveal.setState({ revealed: true });
}
