// The simulated node answers with the node's own shapes: every result and event payload carries
// exactly the keys of tests/parity/view-keys.json, the list that the node's views are held to too.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createMockNode, type MockSelection } from "../../src/lib/mock";
import { MOCK_PASSWORD, PHRASES } from "../../src/lib/mock/node";
import { MockWorld } from "../../src/lib/mock/world";
import type { CommandName, EventName } from "../../src/lib/node";

interface KeyList {
  views: Record<string, Record<string, string>>;
  commands: Record<string, string>;
  events: Record<string, string>;
}

const list: KeyList = JSON.parse(readFileSync(new URL("../parity/view-keys.json", import.meta.url), "utf8"));

// Where the simulated node departs from the node on purpose: it has no relay
// figures, and it answers an offer's posting and its matching switch with the offer as well.
const OMITTED: Record<string, string[]> = { StatusView: ["relay"] };
const ADDED: Record<string, string[]> = { post_offer: ["offer"], set_auto_match: ["offer"] };

function recordProblems(view: string, value: unknown, at: string, added: string[] = []): string[] {
  const keys = list.views[view];
  if (!keys) return [`${at}: no view ${view} in the list`];
  if (typeof value !== "object" || value === null || Array.isArray(value)) return [`${at}: not a record`];
  const problems: string[] = [];
  const present = new Set(Object.keys(value));
  const omitted = OMITTED[view] ?? [];
  for (const [listed, shape] of Object.entries(keys)) {
    const optional = listed.endsWith("?");
    const key = optional ? listed.slice(0, -1) : listed;
    present.delete(key);
    if (!(key in value)) {
      if (!optional && !omitted.includes(key)) problems.push(`${at}.${key}: missing`);
      continue;
    }
    if (shape !== "") problems.push(...shapeProblems(shape, (value as Record<string, unknown>)[key], `${at}.${key}`));
  }
  for (const key of added) present.delete(key);
  for (const key of present) problems.push(`${at}.${key}: not in the list`);
  return problems;
}

function shapeProblems(shape: string, value: unknown, at: string, added: string[] = []): string[] {
  if (shape === "null") return value === null || value === undefined ? [] : [`${at}: a result where none is listed`];
  if (shape.startsWith("[")) {
    if (!Array.isArray(value)) return [`${at}: not a list`];
    return value.flatMap((element, i) => shapeProblems(shape.slice(1, -1), element, `${at}[${i}]`));
  }
  if (value === null) return [];
  const alternatives = shape.split("|").map((view) => recordProblems(view, value, at, added));
  return alternatives.find((problems) => problems.length === 0) ?? alternatives[0]!;
}

const results = new Map<string, unknown[]>();
const payloads = new Map<string, unknown[]>();

// A step's request, or the request made from the step before's result.
type Step = [CommandName, unknown?] | [CommandName, (previous: unknown) => unknown];

async function play(selection: MockSelection, steps: Step[]): Promise<void> {
  const handle = createMockNode({ latency_ms: 0, ...(typeof selection === "string" ? { scenario: selection } : selection) });
  for (const event of Object.keys(list.events)) {
    void handle.on(event as EventName, (payload) => payloads.set(event, [...(payloads.get(event) ?? []), payload]));
  }
  let previous: unknown;
  for (const [command, given] of steps) {
    const req = typeof given === "function" ? given(previous) : given;
    const result = await handle.call(command, req as undefined);
    previous = result;
    results.set(command, [...(results.get(command) ?? []), result]);
    await vi.runAllTimersAsync();
  }
}

const TO = "0x00000000000000000000000000000000000000aa";
const OFFER = { price: "4400000", capacity_bytes: 100e9, max_duration: 25_920, tolerance_bps: 500 };

beforeAll(async () => {
  vi.useFakeTimers();
  await play("default", [
    ["get_status"], ["get_network_params"], ["get_kpis"], ["open_url", { url: "https://example.org" }], ["get_wallet"],
    ["list_wallet_activity"], ["estimate_send", { token: "USDG", to: TO, amount: "1" }], ["get_order_book", {}],
    ["get_price_history"], ["list_files", {}], ["pick_upload_source", { kind: "file" }], ["pick_upload_source", { kind: "folder" }],
    ["inspect_upload", { path: "C:\\a.pdf" }], ["inspect_upload", { path: "C:\\photos" }],
    ["quote_order", { shard_bytes: 24_100_416, k: 2, duration: 25_920, pricing: { mode: "market", slippage_bps: 300 } }],
    ["list_compensations"], ["list_retrieval_challenges"], ["get_host_state"], ["list_disks"], ["list_host_contracts"],
    ["preview_offer", OFFER], ["mark_public", { order_id: "8712" }], ["cancel_order", { order_id: "9033" }],
    ["download_file", { order_id: "9033", dest_dir: null }], ["check_slot_holder", { order_id: "9033", slot: 4 }],
    ["claim_compensation"],
    ["withdraw_collateral", { order_id: "8685", slot: 1 }], ["send_token", { token: "ETH", to: TO, amount: "1" }],
    ["unlock_wallet", { password: MOCK_PASSWORD }],
    ["import_wallet", { recovery_phrase: [...PHRASES.A.words], password: "long enough" }],
    ["set_storage_location", { path: "D:\\VortanStorage", allocated_bytes: 600e9 }], ["set_hosting_enabled", { enabled: true }],
    ["post_offer", { ...OFFER, auto_match: true }], ["set_auto_match", { enabled: false }], ["withdraw_offer"],
    ["start_upload", { path: "C:\\a.pdf", k: 2, price: "4400000", duration: 25_920 }], ["list_files", {}],
    ["remove_storage_location"], ["get_host_state"],
  ]);
  // A cancel answers nothing once the upload is gone, and the kept upload while MetaMask may send its order.
  await play("uploads", [["list_files", {}], ["cancel_upload", { upload_id: "u4" }]]);
  await play({ scenario: "metamask", metamask_waits: true }, [
    ["start_upload", { path: "C:\\a.pdf", k: 2, price: "4400000", duration: 25_920 }],
    ["cancel_upload", (started) => ({ upload_id: (started as { upload_id: string }).upload_id })],
  ]);
  await play("fresh", [
    ["create_wallet", { password: "long enough" }], ["confirm_backup", { words: ["tundra", "cinder", "wedge"] }],
    ["finish_onboarding"], ["connect_metamask"], ["create_files_key", { password: "long enough" }],
    ["import_files_key", { recovery_phrase: [...PHRASES.B.words], password: "long enough" }],
  ]);
});

afterAll(() => {
  vi.useRealTimers();
});

describe("the simulated node's shapes", () => {
  it.each(Object.entries(list.commands))("%s answers with %s", (command, shape) => {
    const answers = results.get(command);
    expect(answers, `${command} was never called`).toBeDefined();
    expect(answers!.flatMap((answer, i) => shapeProblems(shape, answer, `${command}#${i}`, ADDED[command]))).toEqual([]);
  });

  // The simulated node's commands never send proof alerts: they come only from the node's status
  // publisher, and in the simulated node from the world a test drives (below).
  it.each(Object.entries(list.events).filter(([event]) => event !== "node://proof-alert"))(
    "%s carries %s",
    (event, shape) => {
      const sent = payloads.get(event);
      expect(sent, `${event} was never sent`).toBeDefined();
      expect(sent!.flatMap((payload, i) => shapeProblems(shape, payload, `${event}#${i}`))).toEqual([]);
    },
  );

  it("sends proof alerts, and the one that goes marked cleared, in the node's shape", () => {
    const handle = createMockNode({ scenario: "default", latency_ms: 0 });
    const sent: unknown[] = [];
    void handle.on("node://proof-alert", (payload) => sent.push(payload));
    const world = new MockWorld(handle.node);
    world.folderGone();
    world.folderBack();
    world.challengeOpens("8537", 5);
    world.checkMissedWhileLocked("8574", 10);
    expect(sent.length).toBe(4);
    expect((sent[1] as { cleared?: boolean }).cleared).toBe(true);
    expect(sent.flatMap((payload, i) => shapeProblems(list.events["node://proof-alert"]!, payload, `alert#${i}`))).toEqual([]);
  });

  it("ends a download whose providers are silent with the node's failed event", async () => {
    const handle = createMockNode({ scenario: "default", latency_ms: 0 });
    const sent: unknown[] = [];
    void handle.on("node://download-progress", (payload) => sent.push(payload));
    new MockWorld(handle.node).holdersSilent("8712");
    await handle.call("download_file", { order_id: "8712", dest_dir: null });
    await vi.runAllTimersAsync();
    expect(sent).toMatchObject([{ done: true, saved_to: null, shards_needed: 0, error: "No provider sent a shard of this file, so it could not be rebuilt." }]);
    expect(shapeProblems(list.events["node://download-progress"]!, sent[0], "download")).toEqual([]);
  });

  it("lists the pending uploads and the orders of the files view", () => {
    const entries = (results.get("list_files") ?? []).flat() as { order_id: string | null }[];
    expect(entries.filter((entry) => entry.order_id === null).length).toBeGreaterThan(0);
    expect(entries.filter((entry) => entry.order_id !== null).length).toBeGreaterThan(0);
  });

  it("answers a cancel with nothing once the upload is gone, and with the upload MetaMask may still pay for", () => {
    const [gone, kept] = results.get("cancel_upload") ?? [];
    expect(gone).toBeNull();
    expect(kept).toMatchObject({ status: "confirm_metamask", error: expect.stringContaining("MetaMask still holds the request") });
  });

  it("catches a key too many and a key missing", () => {
    expect(shapeProblems("TxOutcome", { tx_hash: "0x", gas_paid: "1", extra: 1 }, "r")).toEqual(["r.extra: not in the list"]);
    expect(shapeProblems("[Disk]", [{ path: "C:\\", label: "", total_bytes: 1, suggested_folder: "C:\\VortanStorage" }], "r")).toEqual([
      "r[0].free_bytes: missing",
    ]);
    expect(shapeProblems("HostState", { ...emptyHostState(), storage: { path: "x" } }, "r")).toContain("r.storage.used_bytes: missing");
  });
});

function emptyHostState() {
  return {
    enabled: false, paused: null, blockers: [], storage: null, offer: null, collateral_locked: "0", earned_total: "0",
    speed_reward_total: "0", alerts: [], last_proof: null,
  };
}
