// Navigation inside the page: the current path as a signal, moves through the page's history, and
// links of this origin followed without a reload. Pages import it to move on; it knows no page, so
// that no page imports the route table that loads it.
import { signal } from "@preact/signals";

export const currentPath = signal(typeof location === "undefined" ? "/" : location.pathname);

export interface NavigateOptions {
  replace?: boolean;
}

// Resolves once the new path is current; the page itself may still be loading.
export async function navigate(path: string, options: NavigateOptions = {}): Promise<void> {
  if (options.replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  currentPath.value = location.pathname;
}

// A click that the browser would follow as a plain navigation to a page of this origin.
function internalTarget(event: MouseEvent): string | null {
  if (event.defaultPrevented || event.button !== 0) return null;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return null;
  const anchor = (event.target as Element | null)?.closest?.("a[href]");
  if (!(anchor instanceof HTMLAnchorElement) || (anchor.target && anchor.target !== "_self") || anchor.hasAttribute("download")) {
    return null;
  }
  const url = new URL(anchor.href);
  if (url.origin !== location.origin || (url.pathname === location.pathname && url.hash)) return null;
  return url.pathname + url.search;
}

let listening = false;

// Made once per page: follows the history's back and forward, and takes over internal links.
export function listenToNavigation(): void {
  if (listening) return;
  listening = true;
  addEventListener("popstate", () => {
    currentPath.value = location.pathname;
  });
  document.addEventListener("click", (event) => {
    const target = internalTarget(event);
    if (target === null) return;
    event.preventDefault();
    if (target !== location.pathname + location.search) void navigate(target);
  });
}
