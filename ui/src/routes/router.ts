// The route table: each path's page, fetched from the embedded assets on first use. Only the layout
// reads it; pages move on through navigation.ts, which knows no page.
import type { ComponentType } from "preact";

export type PageModule = { Page: ComponentType };

// The fixed table; any other path is the error page's 404.
export const routes: Readonly<Record<string, () => Promise<PageModule>>> = {
  "/": () => import("./EmptyPage"),
  "/host": () => import("./host/HostPage"),
  "/onboarding": () => import("./onboarding/OnboardingPage"),
  "/rent": () => import("./rent/RentPage"),
};
