// The node client over a scripted shell bridge, the application state on top of it, and the
// failure helpers.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { toastStore } from "../../src/lib/kit/toasts";
import {
  AppState,
  createShellBridge,
  errorMessage,
  getNodeClient,
  isApiError,
  isMock,
  setNodeClient,
  withToast,
  type KeyFigures,
  type NetworkParams,
  type StatusView,
} from "../../src/lib/node";
import { texts } from "../../src/lib/texts";
import { fakeShell, installFakeShell } from "../support/fake-shell";

const status = { onboarded: true, wallet: null, network_name: "Arbitrum Sepolia" } as unknown as StatusView;
const params = { period_len: 60, testnet: true } as unknown as NetworkParams;
const kpis = (peers: number) => ({ online: true, peers }) as unknown as KeyFigures;
const LOCKED = { code: "WALLET_LOCKED", message: "The wallet is locked. Enter your password to unlock it." };

beforeAll(() => {
  installFakeShell({ answers: {} });
  setNodeClient(createShellBridge(globalThis.__VORTAN_SHELL__!));
});

beforeEach(() => {
  const shell = fakeShell();
  shell.reset();
  shell.answers = {
    get_status: { result: status },
    get_network_params: { result: params },
    get_kpis: { result: kpis(23) },
  };
  toastStore.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

const invoked = (command: string) => fakeShell().invokes.filter((entry) => entry.command === command);

describe("the shell bridge", () => {
  it("is chosen once and kept", () => {
    expect(isMock()).toBe(false);
    const chosen = getNodeClient();
    expect(() => setNodeClient(createShellBridge(globalThis.__VORTAN_SHELL__!))).toThrow("already chosen");
    expect(getNodeClient()).toBe(chosen);
  });

  it.each([
    ["no req", "get_status", undefined, {}],
    ["a req", "unlock_wallet", { password: "bishop walnut" }, { req: { password: "bishop walnut" } }],
    ["only absent fields", "list_files", { query: undefined }, { req: {} }],
    ["absent fields inside", "quote_order", { k: 2, pricing: { mode: "manual", price: "1", extra: undefined } },
      { req: { k: 2, pricing: { mode: "manual", price: "1" } } }],
    ["null kept", "download_file", { order_id: "1", dest_dir: null }, { req: { order_id: "1", dest_dir: null } }],
  ])("sends %s as the shell's argument record", async (_name, command, req, args) => {
    fakeShell().answers[command] = { result: null };
    await getNodeClient().call(command as "get_status", req as undefined);
    expect(fakeShell().invokes.at(-1)).toEqual({ command, args });
  });

  it.each([
    ["the node's error object", LOCKED],
    ["a fault of the IPC layer as text", "ipc channel closed"],
  ])("passes %s on unchanged", async (_name, rejection) => {
    fakeShell().answers.get_wallet = { reject: rejection };
    await expect(getNodeClient().call("get_wallet")).rejects.toEqual(rejection);
  });

  it("delivers the payload alone and stops when asked", async () => {
    const seen: unknown[] = [];
    const stop = await getNodeClient().on("node://order-progress", (payload) => seen.push(payload));
    fakeShell().emit("node://order-progress", { order_id: "7", stage: "matched" });
    stop();
    fakeShell().emit("node://order-progress", { order_id: "8", stage: "matched" });
    expect(seen).toEqual([{ order_id: "7", stage: "matched" }]);
    expect(fakeShell().listenerCount("node://order-progress")).toBe(0);
  });

});

describe("a page before or without a choice", () => {
  // A fresh copy of the client module, as a page that has chosen nothing yet has it.
  async function freshClient() {
    vi.resetModules();
    return import("../../src/lib/node/client");
  }

  it("fails every command and subscription with one plain text, and is not the simulated node", async () => {
    const fresh = await freshClient();
    expect(fresh.isMock()).toBe(false);
    await expect(fresh.getNodeClient().call("get_status")).rejects.toBe(texts.errors.noShell);
    await expect(fresh.getNodeClient().on("node://status", () => undefined)).rejects.toBe(texts.errors.noShell);
    expect(fakeShell().invokes).toEqual([]);
  });

  it("is the simulated node's only when the start module says so", async () => {
    const fresh = await freshClient();
    const simulated = { call: () => Promise.resolve(null), on: () => Promise.resolve(() => undefined) } as never;
    fresh.setNodeClient(simulated, { simulated: true });
    expect(fresh.isMock()).toBe(true);
    expect(fresh.getNodeClient()).toBe(simulated);
  });
});

describe("the application state", () => {
  it("loads the status view and parameters together and subscribes once for overlapping loads", async () => {
    const state = new AppState();
    expect([state.periodLen.value, state.testnet.value]).toEqual([300, false]);
    const [first, second] = await Promise.all([state.load(), state.load()]);
    expect(first).toEqual(status);
    expect(second).toEqual(status);
    expect(state.status.value).toEqual(status);
    expect([state.periodLen.value, state.testnet.value]).toEqual([60, true]);
    expect(fakeShell().listens).toEqual(["node://status", "node://order-progress", "node://wallet-updated"]);
    await state.load();
    expect(fakeShell().listens).toHaveLength(3);
    expect(state.kpis.value).toBeNull();
  });

  it("stores and subscribes nothing when a load fails, and subscribes at the next good one", async () => {
    const state = new AppState();
    fakeShell().answers.get_network_params = { reject: { code: "NOT_ONBOARDED", message: "Vortan Node is still starting, try again in a moment" } };
    await expect(state.load()).rejects.toMatchObject({ code: "NOT_ONBOARDED" });
    expect([state.status.value, state.params.value]).toEqual([null, null]);
    expect(fakeShell().listens).toEqual([]);
    fakeShell().answers.get_network_params = { result: params };
    await state.load();
    expect(fakeShell().listens).toHaveLength(3);
  });

  it("turns a burst of events into one key-figure refresh, 300 ms after the last", async () => {
    vi.useFakeTimers();
    const state = new AppState();
    await state.load();
    for (let i = 0; i < 5; i += 1) {
      fakeShell().emit("node://wallet-updated", { usdg: String(i) });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(invoked("get_kpis")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(199);
    expect(invoked("get_kpis")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(invoked("get_kpis")).toHaveLength(1);
    expect(state.kpis.value).toEqual(kpis(23));
  });

  it("stores a pushed status view, and keeps the key figures when their refresh fails", async () => {
    vi.useFakeTimers();
    const state = new AppState();
    await state.load();
    await state.refreshKpis();
    fakeShell().answers.get_kpis = { reject: { code: "INTERNAL", message: "Internal error." } };
    const pushed = { ...status, network_name: "Arbitrum One" };
    fakeShell().emit("node://status", pushed);
    fakeShell().emit("node://order-progress", { order_id: "1" });
    expect(state.status.value).toEqual(pushed);
    await vi.advanceTimersByTimeAsync(300);
    expect(invoked("get_kpis")).toHaveLength(2);
    expect(state.kpis.value).toEqual(kpis(23));
    expect(toastStore.toasts.value).toEqual([]);
  });

  it("refreshes the status view, leaving it as it was on failure", async () => {
    const state = new AppState();
    await state.load();
    fakeShell().answers.get_status = { reject: LOCKED };
    await expect(state.refreshStatus()).rejects.toEqual(LOCKED);
    expect(state.status.value).toEqual(status);
  });
});

describe("failure helpers", () => {
  it.each([
    ["null", null, false],
    ["a text", "Wrong password.", false],
    ["a message without a code", { message: "x" }, false],
    ["the error object", LOCKED, true],
    ["odd types of code and message", { code: 7, message: null }, true],
  ])("isApiError of %s", (_name, value, expected) => {
    expect(isApiError(value)).toBe(expected);
  });

  it.each([
    ["the error object", LOCKED, LOCKED.message],
    ["a runtime error", new TypeError("bad"), "bad"],
    ["a text", "ipc channel closed", "ipc channel closed"],
    ["a number", 42, "42"],
  ])("errorMessage of %s", (_name, value, expected) => {
    expect(errorMessage(value)).toBe(expected);
  });

  it("withToast shows the success text, or none for an empty one, and yields the result", async () => {
    await expect(withToast(async () => 5, (n) => `Got ${n}.`)).resolves.toBe(5);
    await expect(withToast(async () => 6, "")).resolves.toBe(6);
    expect(toastStore.toasts.value.map(({ kind, message }) => [kind, message])).toEqual([["ok", "Got 5."]]);
  });

  it("withToast shows exactly one error toast and passes the failure on", async () => {
    await expect(withToast(() => Promise.reject(LOCKED), "Saved.")).rejects.toBe(LOCKED);
    const failing = () => {
      throw new Error("no text");
    };
    await expect(withToast(async () => 1, failing)).rejects.toThrow("no text");
    expect(toastStore.toasts.value.map(({ kind, message }) => [kind, message])).toEqual([
      ["error", LOCKED.message],
      ["error", "no text"],
    ]);
  });
});
