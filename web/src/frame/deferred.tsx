// Parts of the interface that no first page shows (the podcast layer, the feedback drawer) are
// rendered after a paint, so that loading their modules does not hold up the start.
import { Suspense, useEffect, useState, type ReactNode } from "react";
import { afterNextPaint } from "@/bridge";

/** Renders `children` once `when` holds and a paint has followed; from then on for good. */
export function AfterPaint({ when = true, children }: { when?: boolean; children?: ReactNode }) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (shown || !when) return;
    return afterNextPaint(() => setShown(true));
  }, [when, shown]);
  return shown ? <Suspense fallback={null}>{children}</Suspense> : null;
}
