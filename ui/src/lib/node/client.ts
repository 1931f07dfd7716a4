// The one object through which the interface reaches the node. Inside the desktop shell it is the
// shell's IPC bridge; anywhere else (a plain browser, the development server) it is the simulated
// node. The choice is made once, at the first use, and never changes for the page's life.
import { createMockNode } from "../mock";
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

function shellObject(): ShellObject | undefined {
  return globalThis.__VORTAN_SHELL__ ?? undefined;
}

export function isMock(): boolean {
  return shellObject() === undefined;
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

let client: NodeClient | undefined;

export function getNodeClient(): NodeClient {
  if (client === undefined) {
    const shell = shellObject();
    client = shell ? createShellBridge(shell) : createMockNode();
  }
  return client;
}
