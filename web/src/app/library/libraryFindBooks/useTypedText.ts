// The AI's explanation typed out: two more characters every 15 ms until the whole text shows.
// A text that does not continue the typed one starts again from nothing.
import { useEffect, useState } from "react";

export const TYPE_STEP = 2;
export const TYPE_INTERVAL_MS = 15;

export function useTypedText(text: string): string {
  const [typed, setTyped] = useState("");
  const base = text.startsWith(typed) ? typed : "";
  useEffect(() => {
    if (base.length >= text.length) return;
    const timer = setTimeout(() => setTyped(text.slice(0, base.length + TYPE_STEP)), TYPE_INTERVAL_MS);
    return () => clearTimeout(timer);
  }, [base, text]);
  return base;
}
