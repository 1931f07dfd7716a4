// The simulated node as the page uses it: built once from the page's choice of scenario, with its
// call log published as `window.__vortanMockCalls`.
import { isApiError, type ApiError } from "../node/errors";
import type { NodeClient } from "../node/client";
import { handlers, type Handlers } from "./commands";
import { MockNode, type MockCall } from "./node";
import { MockWorld } from "./world";
import { fill, sentence } from "./sentences";
import { pageSources, readSelection, resolveSettings, type MockSelection } from "./settings";

export { MockNode } from "./node";
export { SCENARIOS, DEFAULT_SETTINGS, resolveSettings, readSelection, type MockSettings, type MockSelection } from "./settings";

declare global {
  interface Window {
    __vortanMockCalls?: MockCall[];
    // The chain's and the disk's changes that tests make happen.
    __vortanMockWorld?: MockWorld;
  }
}

export interface MockHandle extends NodeClient {
  node: MockNode;
}

function sleep(ms: number): Promise<void> {
  return new Promise((done) => setTimeout(done, ms));
}

async function answer(node: MockNode, cmd: string, req: unknown): Promise<unknown> {
  node.calls.push({ cmd, req });
  if (node.s.latency_ms > 0) await sleep(node.s.latency_ms);
  if (!Object.hasOwn(handlers, cmd)) throw { code: "NOT_FOUND", message: fill(sentence.unknown_command, cmd) } satisfies ApiError;
  const handler = handlers[cmd as keyof Handlers] as (node: MockNode, req: unknown) => unknown;
  let result: unknown;
  try {
    result = handler(node, req ?? {});
  } catch (failure) {
    if (isApiError(failure)) throw { code: failure.code, message: failure.message } satisfies ApiError;
    // A request of the wrong shape: the interface never sends one, and the node refuses it.
    const detail = String((failure as Error)?.message ?? failure).replace(/\.$/, "");
    throw { code: "INVALID_INPUT", message: fill(sentence.invalid_request, detail) } satisfies ApiError;
  }
  // A copy, so that nothing the interface does to a result reaches the simulated state.
  return result === undefined ? undefined : structuredClone(result);
}

export function createMockNode(selection?: MockSelection): MockHandle {
  const settings = resolveSettings(selection ?? readSelection(pageSources()));
  const node = new MockNode(settings);
  if (typeof window !== "undefined") {
    window.__vortanMockCalls = node.calls;
    window.__vortanMockWorld = new MockWorld(node);
  }
  return {
    node,
    call: (command, req) => answer(node, command, req) as Promise<never>,
    on: (event, handler) => node.on(event, handler as (payload: unknown) => void),
  };
}
