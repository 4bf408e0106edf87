// The icon-size context: 20 px; 25 px on viewports up to 480 px wide; 23 px from
// 481 to 1,024 px.
import { createContext, useContext, useSyncExternalStore } from "react";
import type { ReactNode } from "react";

export function iconSizeFor(width: number): number {
  if (width <= 480) return 25;
  if (width <= 1024) return 23;
  return 20;
}

const IconSizeContext = createContext<number>(20);

function subscribeResize(onChange: () => void): () => void {
  window.addEventListener("resize", onChange);
  return () => window.removeEventListener("resize", onChange);
}

const currentIconSize = () => iconSizeFor(window.innerWidth);

export function IconSizeProvider({ children }: { children?: ReactNode }) {
  const size = useSyncExternalStore(subscribeResize, currentIconSize, () => 20);
  return <IconSizeContext.Provider value={size}>{children}</IconSizeContext.Provider>;
}

export function useIconSize(): number {
  return useContext(IconSizeContext);
}
