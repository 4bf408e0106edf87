// Link interception: one document-level click listener turns a click on an
// `a[href]` into an in-page navigation (push), unless the event was already handled, the button
// is not the primary one, a modifier is held, the anchor downloads or targets another browsing
// context, or the target is outside (left to the browser; the shell sends a followed web link to
// the system browser).
import { navigate } from "./navigate";
import { isInsideTarget, resolveTarget } from "./targets";

export function anchorOf(event: Event): HTMLAnchorElement | null {
  const target = event.target;
  if (!(target instanceof Element)) return null;
  const anchor = target.closest("a[href]");
  return anchor instanceof HTMLAnchorElement ? anchor : null;
}

export function isPlainPrimaryClick(event: MouseEvent): boolean {
  return event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey;
}

// The anchor's target when a plain click on it stays in the page, else null.
export function interceptableTarget(event: MouseEvent): URL | null {
  if (event.defaultPrevented || !isPlainPrimaryClick(event)) return null;
  const anchor = anchorOf(event);
  if (!anchor || anchor.hasAttribute("download")) return null;
  const browsingContext = anchor.getAttribute("target");
  if (browsingContext && browsingContext !== "_self") return null;
  const url = resolveTarget(anchor.getAttribute("href") ?? "");
  if (!url || !isInsideTarget(url)) return null;
  return url;
}

let installed: (() => void) | null = null;

export function installLinkInterception(doc: Document = document): () => void {
  if (installed) return installed;
  const onClick = (event: MouseEvent) => {
    const url = interceptableTarget(event);
    if (!url) return;
    event.preventDefault();
    navigate(url);
  };
  doc.addEventListener("click", onClick);
  const uninstall = () => {
    doc.removeEventListener("click", onClick);
    if (installed === uninstall) installed = null;
  };
  installed = uninstall;
  return uninstall;
}
