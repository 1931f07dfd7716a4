// Lets the browser tests reach the page's node client: the gallery page is built for the tests
// only, so the hook never reaches the embedded interface. The page publishes it once it has
// rendered, that is once the start module has chosen the client, so a test that sees the hook
// never reaches the node before the choice.
import { getNodeClient, isMock, type CommandName, type EventName } from "../../src/lib/node";

export type Settled = { result: unknown } | { failure: unknown };

export interface NodeHook {
  isMock(): boolean;
  settle(command: string, req?: unknown): Promise<Settled>;
  listen(event: string): Promise<void>;
  events: Record<string, unknown[]>;
}

declare global {
  interface Window {
    __galleryNode: NodeHook;
  }
}

const events: Record<string, unknown[]> = {};

const hook: NodeHook = {
  isMock,
  settle: (command, req) =>
    getNodeClient()
      .call(command as CommandName, req as undefined)
      .then(
        (result) => ({ result }),
        (failure: unknown) => ({ failure }),
      ),
  async listen(event) {
    const seen: unknown[] = (events[event] = []);
    await getNodeClient().on(event as EventName, (payload) => seen.push(payload));
  },
  events,
};

export function publishNodeHook(): void {
  window.__galleryNode = hook;
}
