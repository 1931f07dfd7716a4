// The frame's two decisions on the node's status view.
import type { StatusView } from "../lib/node/views";

// Without a wallet the node is never shown as locked, whatever its lock flags say.
export function isLocked(status: StatusView | null): boolean {
  return status?.wallet != null && (status.locks.wallet || status.locks.root_key);
}

// The desktop window opens its start document by name; it stands for the root.
const START_DOCUMENTS = ["/", "/index.html"];

// Where the first load sends the page, or null to stay; made once per page load.
export function startPath(onboarded: boolean, path: string): string | null {
  if (!onboarded && path !== "/onboarding") return "/onboarding";
  if (onboarded && (START_DOCUMENTS.includes(path) || path === "/onboarding")) return "/rent";
  return null;
}
