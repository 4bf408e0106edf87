// The navigation hooks: the current path, the current query, the share code. They
// follow "popstate" and "quorvel:navigation"; the new location is taken in a transition, so the
// page on screen stays until the next page's module has loaded and its content commits.
import { startTransition, useEffect, useMemo, useState } from "react";
import { NAVIGATION_EVENT } from "./navigate";
import { shareCodeOf } from "./routes";

const readPathname = () => window.location.pathname;
const readSearch = () => window.location.search;

function useLocationPart(read: () => string): string {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const update = () => {
      const next = read();
      startTransition(() => setValue(next));
    };
    window.addEventListener("popstate", update);
    window.addEventListener(NAVIGATION_EVENT, update);
    // A navigation between the first render and this subscription is not missed.
    update();
    return () => {
      window.removeEventListener("popstate", update);
      window.removeEventListener(NAVIGATION_EVENT, update);
    };
  }, [read]);
  return value;
}

// The current path without query.
export function usePathname(): string {
  return useLocationPart(readPathname);
}

// The current query text ("" or "?…").
export function useSearch(): string {
  return useLocationPart(readSearch);
}

export function useSearchParams(): URLSearchParams {
  const search = useSearch();
  return useMemo(() => new URLSearchParams(search), [search]);
}

// The URL-decoded segment after "/s/", or null (also for a segment that does not decode).
export function useShareCode(): string | null {
  return shareCodeOf(usePathname());
}
