// Client-side routing: the current path as a signal, navigation through the page's history, and
// the route table, whose pages are fetched from the embedded assets on first use. Links inside the
// page are followed without a reload.
import { signal } from "@preact/signals";
import type { ComponentType } from "preact";

export type PageModule = { Page: ComponentType };

// The fixed table; any other path is the error page's 404.
export const routes: Readonly<Record<string, () => Promise<PageModule>>> = {
  "/": () => import("./EmptyPage"),
  "/host": () => import("./host/HostPage"),
  "/onboarding": () => import("./onboarding/OnboardingPage"),
  "/rent": () => import("./rent/RentPage"),
};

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
