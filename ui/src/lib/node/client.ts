// The one object through which the interface reaches the node. The page's start module chooses it
// (src/entry/start.ts): the shell's IPC bridge inside the desktop shell, the simulated node in the
// development server and on the gallery page. This module never reaches for the simulated node
// itself, so that the build the program embeds can leave it out.
import { texts } from "../texts";
import type { CommandName, EventName, Events, RequestOf, ResultOf } from "./commands";

export interface NodeClient {
  // Fails with the command's error: the node's `ApiError`, or a plain text for a fault of the
  // shell's own IPC layer. Every result is a fresh value that the caller may change.
  call<C extends CommandName>(command: C, req?: RequestOf<C>): Promise<ResultOf<C>>;
  // Yields the function that ends the subscription.
  on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<() => void>;
}

// What the shell injects as `window.__VORTAN_SHELL__` before any page script runs (ui/README.md).
export interface ShellObject {
  invoke(command: string, args: { req?: unknown }): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => unknown>;
}

declare global {
  // eslint-disable-next-line no-var
  var __VORTAN_SHELL__: ShellObject | undefined;
}

// Fields whose value is absent do not travel, so {query: undefined} reaches the node as {}.
function withoutAbsent(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withoutAbsent);
  if (typeof value !== "object" || value === null) return value;
  const kept: Record<string, unknown> = {};
  for (const [key, field] of Object.entries(value)) {
    if (field !== undefined) kept[key] = withoutAbsent(field);
  }
  return kept;
}

export function createShellBridge(shell: ShellObject): NodeClient {
  return {
    async call(command, req) {
      const args = req === undefined ? {} : { req: withoutAbsent(req) };
      return (await shell.invoke(command, args)) as never;
    },
    async on(event, handler) {
      const unlisten = await shell.listen(event, (delivered) => handler(delivered.payload as never));
      return () => {
        // A stop that fails leaves nothing the page could repair; the subscription is let go.
        const stopped = unlisten();
        if (stopped instanceof Promise) stopped.catch(() => undefined);
      };
    },
  };
}

// Without a chosen client (the embedded build opened outside the shell) every command and
// subscription fails with one plain text, as a fault of the IPC layer would.
const unavailable: NodeClient = {
  call: () => Promise.reject(texts.errors.noShell),
  on: () => Promise.reject(texts.errors.noShell),
};

let client: NodeClient | undefined;
let simulated = false;

// Chosen once, before the interface first reaches the node, and kept for the page's life.
export function setNodeClient(chosen: NodeClient, options: { simulated?: boolean } = {}): void {
  if (client !== undefined) throw new Error("The node client is already chosen.");
  client = chosen;
  simulated = options.simulated ?? false;
}

export function getNodeClient(): NodeClient {
  return client ?? unavailable;
}

// Whether the page runs against the simulated node (the "Mock node" badge).
export function isMock(): boolean {
  return simulated;
}
