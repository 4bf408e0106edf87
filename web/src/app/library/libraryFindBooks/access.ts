// Who may search: a signed-in user (not a guest) outside the CN region.
export function maySearch(
  auth: { token: string | null; isGuest: boolean; user: unknown },
  domestic: boolean,
): boolean {
  if (domestic || auth.isGuest || !auth.token) return false;
  const id = (auth.user as { userId?: unknown } | null)?.userId;
  return (typeof id === "string" && id !== "") || typeof id === "number";
}

export const NO_DISCLAIMER_KEY = "palvex-no-disclaimer";
export const SUGGESTIONS_SESSION_KEY = "quorvel-aiRecommendList";
