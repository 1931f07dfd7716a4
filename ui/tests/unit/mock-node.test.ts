// The simulated node's commands, its upload queue and its slot matching, driven on virtual time.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EventName, PendingUpload } from "../../src/lib/node";
import { createMockNode, type MockNode, type MockSelection } from "../../src/lib/mock";
import { PHRASES } from "../../src/lib/mock/node";
import { MockWorld } from "../../src/lib/mock/world";
import { sampleAddress } from "../../src/lib/mock/sample";
import { fill, sentence } from "../../src/lib/mock/sentences";

const EVENTS: EventName[] = [
  "node://status",
  "node://wallet-updated",
  "node://order-progress",
  "node://proof-alert",
  "node://host-contract-updated",
  "node://upload-progress",
  "node://download-progress",
  "node://metamask-connected",
];

// A simulated node answering without delay unless the selection says otherwise, with every event
// it sends recorded together with the virtual time it was sent at.
function mock(selection: MockSelection = {}) {
  const settings = typeof selection === "string" ? { scenario: selection, latency_ms: 0 } : { latency_ms: 0, ...selection };
  const handle = createMockNode(settings);
  const events: { event: EventName; at: number; payload: Record<string, unknown> }[] = [];
  for (const event of EVENTS) {
    void handle.on(event, (payload) => events.push({ event, at: Date.now(), payload: payload as never }));
  }
  const of = (name: EventName) => events.filter((entry) => entry.event === name).map((entry) => entry.payload);
  return { ...handle, events, of };
}

function snapshot(node: MockNode) {
  const { calls: _calls, listeners: _listeners, activeTimers: _timers, ...state } = node;
  return structuredClone(state);
}

afterEach(() => {
  vi.useRealTimers();
});

const FOLDER = "C:\\Users\\me\\Pictures\\site-photos";
const FILE = "C:\\Users\\me\\Documents\\board-minutes-2026.pdf";

describe("the reference upload", () => {
  it("runs from the queue to a stored order with the exact events, figures and times", async () => {
    vi.useFakeTimers();
    const m = mock({ latency_ms: 60 });
    const picked = await advancing(m.call("pick_upload_source", { kind: "folder" }));
    expect(picked).toEqual({ path: FOLDER, name: "site-photos", kind: "folder", size_bytes: 3_140_000_000, file_count: 214 });
    const plan = await advancing(m.call("inspect_upload", { path: FOLDER }));
    expect(plan).toMatchObject({ file_count: 214, encrypted_bytes: 3_140_268_132, shard_bytes: 1_570_134_080, k: 2, n: 6 });
    const quote = await advancing(
      m.call("quote_order", { shard_bytes: plan.shard_bytes, k: 2, duration: 25_920, pricing: { mode: "manual", price: "4400000" } }),
    );
    expect(quote).toMatchObject({ step: 864, checks: 30, per_check: "691", total_cost: "124380", fitting_offers: 11 });

    m.events.length = 0;
    const begun = Date.now();
    const upload = await advancing(m.call("start_upload", { path: FOLDER, k: 2, price: "4400000", duration: 25_920 }));
    expect(upload).toMatchObject({ upload_id: "u-1", name: "site-photos.tar", kind: "folder", status: "waiting", total_slots: 6 });
    await vi.runAllTimersAsync();

    const uploads = m.events.filter((entry) => entry.event === "node://upload-progress");
    expect(uploads.map(({ payload }) => [payload.status, payload.percent, payload.order_id])).toEqual([
      ["waiting", 0, null],
      ["preparing", 0, null],
      ...[10, 20, 30, 40, 50, 60, 70, 80, 90].map((percent) => ["preparing", percent, null]),
      ["placing", 100, null],
      [null, 100, "9101"],
    ]);
    const orders = m.events.filter((entry) => entry.event === "node://order-progress");
    expect(orders.map(({ payload }) => [payload.stage, payload.matched_slots, payload.total_slots])).toEqual([
      ["sending_shards", 0, 6],
      ...[1, 2, 3, 4, 5].map((slot) => ["matching", slot, 6]),
      ["matched", 6, 6],
    ]);
    // Answered after the 60 ms latency; from the start of preparation (on the queue's next timer
    // turn): ten steps of 150 ms, 60 ms of placing, then one slot every 150 ms.
    expect(uploads[0]!.at - begun).toBe(60);
    const prepared = uploads[1]!.at;
    const since = (entries: { at: number }[]) => entries.map((entry) => entry.at - prepared);
    expect(since(uploads.slice(1))).toEqual([0, 150, 300, 450, 600, 750, 900, 1050, 1200, 1350, 1500, 1560]);
    expect(since(orders)).toEqual([1560, 1710, 1860, 2010, 2160, 2310, 2460]);

    const [order] = await advancing(m.call("list_files", { query: "site-photos" }));
    expect(order).toMatchObject({
      order_id: "9101", status: "stored", locked: "124380", step: 864, checks: 30, matched_slots: 6, open_slots: 0,
      expires_at: 1_798_707_780,
    });
    const wallet = await advancing(m.call("get_wallet"));
    expect(BigInt(wallet.usdg)).toBe(1_284_520_000n - 124_380n);
  });
});

async function advancing<T>(promise: Promise<T>): Promise<T> {
  await vi.advanceTimersByTimeAsync(60);
  return promise;
}

describe("uploads in the queue", () => {
  it("with MetaMask rejecting, fails at confirmation and a retry goes straight back to it", async () => {
    vi.useFakeTimers();
    const m = mock({ scenario: "metamask", metamask_reject: true });
    const { upload_id } = await m.call("start_upload", { path: FILE, k: 2, price: "4400000", duration: 25_920 });
    await vi.runAllTimersAsync();
    const statuses = () => m.of("node://upload-progress").map((payload) => `${payload.status} ${payload.percent}`);
    expect(statuses().slice(-3)).toEqual(["preparing 90", "confirm_metamask 100", "failed 100"]);
    expect((await m.call("list_files", {}))[0]).toMatchObject({ upload_id, status: "failed", error: "Rejected in MetaMask." });
    m.events.length = 0;
    await m.call("retry_upload", { upload_id });
    await vi.runAllTimersAsync();
    expect(statuses()).toEqual(["waiting 100", "confirm_metamask 100", "failed 100"]);
  });

  it("while blocks wait, an order sent says it waits in the pool, then is recorded with no error", async () => {
    vi.useFakeTimers();
    const m = mock({ pool_ms: 45_000 });
    await m.call("start_upload", { path: FILE, k: 2, price: "4400000", duration: 25_920 });
    await vi.runAllTimersAsync();
    const told = m.of("node://upload-progress").map((payload) => [payload.status, payload.order_id, payload.error]);
    expect(told.slice(-3)).toEqual([
      ["placing", null, null],
      ["placing", null, sentence.order_in_pool],
      [null, "9101", null],
    ]);
  });

  it("cancelling the active upload stops its preparation", async () => {
    vi.useFakeTimers();
    const m = mock();
    const { upload_id } = await m.call("start_upload", { path: FILE, k: 2, price: "4400000", duration: 25_920 });
    await vi.advanceTimersByTimeAsync(400);
    await m.call("cancel_upload", { upload_id });
    await vi.runAllTimersAsync();
    expect(m.of("node://upload-progress").map((payload) => `${payload.status} ${payload.percent}`)).toEqual([
      "waiting 0", "preparing 0", "preparing 10", "preparing 20", "null 20",
    ]);
    expect(m.of("node://order-progress")).toEqual([]);
    expect(m.node.active).toBeNull();
    expect(await m.call("list_files", { query: "board" })).toEqual([]);
  });

  it("holds the four sample uploads when the queue is paused", async () => {
    vi.useFakeTimers();
    const m = mock("uploads");
    await vi.advanceTimersByTimeAsync(10_000);
    const uploads = (await m.call("list_files", {})).slice(0, 4) as PendingUpload[];
    expect(uploads.map((entry) => [entry.upload_id, entry.status])).toEqual([
      ["u4", "waiting"], ["u3", "preparing"], ["u2", "failed"], ["u1", "interrupted"],
    ]);
    await m.call("remove_upload", { upload_id: "u2" });
    await m.call("retry_upload", { upload_id: "u1" });
    expect(m.of("node://upload-progress")).toEqual([
      { upload_id: "u2", status: null, percent: 0, order_id: null, error: null },
      { upload_id: "u1", status: "waiting", percent: 0, order_id: null, error: null },
    ]);
  });

  it("an order that fewer offers fit keeps its other slots open", async () => {
    vi.useFakeTimers();
    const m = mock();
    // 3.6 USDG per TB·30d for a year: the year-long offers at 3.2, 3.6 and 3.9 (10 % tolerance) take it.
    await m.call("start_upload", { path: FILE, k: 2, price: "3600000", duration: 105_120 });
    await vi.runAllTimersAsync();
    const [order] = await m.call("list_files", { query: "board" });
    expect(order).toMatchObject({ status: "matching", matched_slots: 3, open_slots: 3, total_slots: 6 });
  });
});

describe("set-up", () => {
  it("creates a wallet, refuses a second, replaces it, and locks replacement once the words are checked", async () => {
    const m = mock("fresh");
    await expect(m.call("create_wallet", { password: "1234567" })).rejects.toEqual({
      code: "INVALID_INPUT", message: sentence.short_password,
    });
    expect((await m.call("get_status")).wallet).toBeNull();

    const created = await m.call("create_wallet", { password: "long enough" });
    expect(created).toEqual({ address: sampleAddress(1), recovery_phrase: [...PHRASES.A.words], confirm_indices: [3, 7, 11] });
    expect(m.of("node://status").at(-1)).toMatchObject({ backup: { confirmed: false, confirm_indices: [3, 7, 11] } });
    await expect(m.call("create_wallet", { password: "long enough" })).rejects.toEqual({
      code: "INVALID_INPUT", message: sentence.wallet_exists,
    });

    const replaced = await m.call("create_wallet", { password: "long enough", replace: true });
    expect(replaced).toEqual({ address: sampleAddress(9), recovery_phrase: [...PHRASES.C.words], confirm_indices: [4, 8, 12] });
    const [w4, w8, w12] = [4, 8, 12].map((position) => PHRASES.C.words[position - 1]!) as [string, string, string];
    for (const words of [[w4, w8], [w8, w4, w12]]) {
      expect(await m.call("confirm_backup", { words })).toEqual({ ok: false });
    }
    expect((await m.call("get_status")).backup).toEqual({ confirmed: false, confirm_indices: [4, 8, 12] });
    expect(await m.call("confirm_backup", { words: [` ${w4.toUpperCase()} `, w8.toUpperCase(), `${w12}  `] })).toEqual({ ok: true });
    await expect(m.call("create_wallet", { password: "long enough", replace: true })).rejects.toEqual({
      code: "INVALID_INPUT", message: sentence.wallet_confirmed,
    });

    const finished = await m.call("finish_onboarding");
    expect(finished).toMatchObject({ onboarded: true, next_check: 1_790_931_780, wallet: { kind: "in_node", address: sampleAddress(9) } });
    expect(await m.call("get_wallet")).toMatchObject({ usdg: "250000000", eth: "10000000000000000" });
    expect(await m.call("list_files", {})).toEqual([]);
  });

  it("a fresh start has no wallet, no files and nothing to claim", async () => {
    const m = mock("fresh");
    await expect(m.call("get_wallet")).rejects.toEqual({ code: "NOT_FOUND", message: sentence.no_wallet });
    expect(await m.call("list_files", {})).toEqual([]);
    expect(await m.call("claim_compensation")).toEqual({ reported: 0, received: "0", sending: 0, tx_hashes: [], failure: null });
    expect(await m.call("get_status")).toMatchObject({ wallet: null, next_check: null, onboarded: false });
  });

  it.each([
    ["phrase A", { recovery_phrase: [...PHRASES.A.words].map((word) => ` ${word.toUpperCase()}`) }, 1],
    ["phrase C", { recovery_phrase: [...PHRASES.C.words] }, 9],
    ["another phrase", { recovery_phrase: [...PHRASES.B.words, ...PHRASES.D.words] }, 3],
    ["a private key", { private_key: ` 0x${"ab".repeat(32)} ` }, 3],
  ])("importing %s gives its wallet, checked at once", async (_name, secret, seed) => {
    const m = mock("fresh");
    expect(await m.call("import_wallet", { ...secret, password: "long enough" } as never)).toMatchObject({
      kind: "in_node", address: sampleAddress(seed),
    });
    expect((await m.call("get_status")).backup).toEqual({ confirmed: true, confirm_indices: null });
  });

  it("refuses to import another wallet over a checked one", async () => {
    const m = mock();
    await expect(m.call("import_wallet", { recovery_phrase: [...PHRASES.C.words], password: "long enough" })).rejects.toEqual({
      code: "INVALID_INPUT", message: sentence.another_wallet,
    });
    expect(await m.call("import_wallet", { recovery_phrase: [...PHRASES.A.words], password: "new password" })).toMatchObject({
      address: sampleAddress(1),
    });
  });

  it("connects MetaMask after 500 ms, which then needs a files phrase", async () => {
    vi.useFakeTimers();
    const m = mock("fresh");
    expect(await m.call("connect_metamask")).toEqual({ bridge_url: "http://127.0.0.1:47615/bridge/metamask" });
    await vi.advanceTimersByTimeAsync(499);
    expect(m.of("node://metamask-connected")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(m.of("node://metamask-connected")).toEqual([{ address: sampleAddress(2) }]);
    await expect(m.call("finish_onboarding")).rejects.toEqual({
      code: "NOT_ONBOARDED", message: sentence.metamask_needs_files_phrase,
    });
    expect(await m.call("create_files_key", { password: "long enough" })).toEqual({
      recovery_phrase: [...PHRASES.B.words], confirm_indices: [2, 6, 10],
    });
    await expect(m.call("finish_onboarding")).rejects.toEqual({
      code: "NOT_ONBOARDED", message: sentence.confirm_words,
    });
    expect(await m.call("create_files_key", { password: "long enough", replace: true })).toMatchObject({ confirm_indices: [1, 5, 9] });
    await m.call("import_files_key", { recovery_phrase: [...PHRASES.B.words], password: "long enough" });
    expect(await m.call("finish_onboarding")).toMatchObject({ onboarded: true, wallet: { kind: "metamask" } });
    expect(await m.call("get_wallet")).toMatchObject({ usdg: "1284520000", eth: "42100000000000000" });
  });

  it("unlocks a locked wallet only with the password", async () => {
    const m = mock("locked");
    await expect(m.call("unlock_wallet", { password: "walnut bishop" })).rejects.toEqual({
      code: "WALLET_LOCKED", message: sentence.wrong_password,
    });
    expect(m.of("node://status")).toEqual([]);
    await m.call("unlock_wallet", { password: "bishop walnut" });
    expect(m.of("node://status")).toEqual([expect.objectContaining({ locks: { wallet: false, root_key: false } })]);
  });

  it("a set-up left before the check refuses uploads and asks for positions 2, 5 and 9", async () => {
    const m = mock("resume");
    await expect(m.call("start_upload", { path: FILE, k: 2, price: "4400000", duration: 25_920 })).rejects.toEqual({
      code: "NOT_ONBOARDED", message: sentence.confirm_words_before_upload,
    });
    expect((await m.call("get_status")).backup.confirm_indices).toEqual([2, 5, 9]);
    const words = [2, 5, 9].map((position) => PHRASES.A.words[position - 1]!);
    expect(await m.call("confirm_backup", { words })).toEqual({ ok: true });
  });
});

describe("renting", () => {
  it("quotes the sample file at the market price with slippage", async () => {
    const m = mock();
    const plan = await m.call("inspect_upload", { path: FILE });
    expect(plan).toMatchObject({ kind: "file", size_bytes: 48_200_000, encrypted_bytes: 48_200_788, shard_bytes: 24_100_416, k: 2 });
    const quote = await m.call("quote_order", {
      shard_bytes: plan.shard_bytes, k: 2, duration: 25_920, pricing: { mode: "market", slippage_bps: 300 },
    });
    expect(quote).toEqual({
      k: 2, n: 6, shard_bytes: 24_100_416, duration: 25_920, step: 864, checks: 30, price: "4223000", per_check: "11",
      slot_price: "330", total_cost: "1980", fitting_offers: 9, market_available: true, send_window: 1800,
      send_rate: null, est_gas: "2600000000000",
    });
    // As the node: no market price, no quote.
    await expect(m.call("quote_order", {
      shard_bytes: 10 ** 14, k: 2, duration: 25_920, pricing: { mode: "market", slippage_bps: 300 },
    })).rejects.toEqual({ code: "NOT_ONBOARDED", message: sentence.no_market_price });
  });

  it("cancels the unmatched part of an order and refunds its share", async () => {
    const m = mock();
    await expect(m.call("cancel_order", { order_id: "8712" })).rejects.toEqual({
      code: "CHAIN_ERROR", message: sentence.nothing_to_cancel,
    });
    const before = BigInt((await m.call("get_wallet")).usdg);
    const result = await m.call("cancel_order", { order_id: "9033" });
    expect(result).toMatchObject({ refunded: "3312500", cancelled_slots: 3, gas_paid: "2600000000000" });
    expect((await m.call("list_files", { query: "model-weights" }))[0]).toMatchObject({
      status: "stored", total_slots: 9, open_slots: 0, locked: "9937500", refunded: "3312500",
    });
    expect(BigInt((await m.call("get_wallet")).usdg) - before).toBe(3_312_500n);
    expect((await m.call("list_compensations"))[0]).toMatchObject({
      id: "c-2", kind: "cancel_refund", order_id: "9033", amount: "3312500", tx_hash: result.tx_hash, reason: "cancelled",
    });
  });

  it("downloads from the first k providers and reports after 120 ms", async () => {
    vi.useFakeTimers();
    const m = mock();
    expect(await m.call("download_file", { order_id: "9033", dest_dir: null })).toEqual({ job_id: "dl-1", order_id: "9033" });
    await vi.advanceTimersByTimeAsync(120);
    const [progress] = m.of("node://download-progress");
    expect(progress).toMatchObject({
      job_id: "dl-1", shards_received: 4, shards_needed: 4, done: true,
      saved_to: "C:\\Users\\me\\Downloads\\model-weights-7b.safetensors",
    });
    expect((progress!.providers as { state: string; ms: number | null }[]).map(({ state, ms }) => [state, ms])).toEqual([
      ["delivered", 180], ["delivered", 225], ["delivered", 270], ["delivered", 315], ["cancelled", null], ["cancelled", null],
    ]);
    // As the node: the job starts, and ends failed when too few providers hold the file.
    expect(await m.call("download_file", { order_id: "9002", dest_dir: null })).toEqual({ job_id: "dl-2", order_id: "9002" });
    await vi.advanceTimersByTimeAsync(120);
    expect(m.of("node://download-progress")[1]).toMatchObject({ job_id: "dl-2", done: true, saved_to: null });
  });

  it.each([["8650", "This file is already public."]])("refuses to make %s public", async (order_id, message) => {
    await expect(mock().call("mark_public", { order_id })).rejects.toEqual({ code: "INVALID_INPUT", message });
  });

  it("claims the one pending compensation once", async () => {
    const m = mock();
    const first = await m.call("claim_compensation");
    expect(first).toMatchObject({ reported: 1, received: "2236000" });
    expect(first.tx_hashes).toEqual([]);
    expect(await m.call("claim_compensation")).toEqual({ reported: 0, received: "0", sending: 0, tx_hashes: [], failure: null });
    expect((await m.call("list_compensations"))[0]).toMatchObject({ kind: "first_miss", slot: 9, amount: "2236000" });
  });

  it("a quiet market takes its price from the cheapest offer", async () => {
    const m = mock("quiet");
    expect(await m.call("get_order_book", {})).toMatchObject({
      market_price: "3200000", market_price_source: "lowest_offer", matched_bytes_24h: 0,
    });
    expect(await m.call("get_price_history")).toHaveLength(21);
    expect(await mock("no-such-scenario").call("get_kpis")).toMatchObject({
      market_price: "4019230", market_price_source: "matched_24h",
    });
  });

  it("a result changed by the caller does not change the next answer", async () => {
    const m = mock();
    const files = await m.call("list_files", {});
    (files[0] as { name: string }).name = "changed";
    files.pop();
    const again = await m.call("list_files", {});
    expect(again).toHaveLength(6);
    expect(again[0]!.name).toBe("q3-2026-audit-report.pdf");
  });
});

describe("hosting", () => {
  it("takes another size for the folder set, named without regard to case, and keeps it where its shards are", async () => {
    const m = mock();
    await expect(m.call("set_storage_location", { path: "F:\\Vortan", allocated_bytes: 1e11 })).rejects.toEqual({
      code: "INVALID_INPUT",
      message:
        "The shards of the contracts you hold are kept in D:\\VortanStorage\\vortan-storage, so the storage folder stays there until they have ended. You can change how much space it may fill: choose that folder again with another size.",
    });
    await expect(m.call("set_storage_location", { path: "d:\\vortanstorage", allocated_bytes: 300e9 })).rejects.toEqual({
      code: "INVALID_INPUT", message: "Allocate at least the 312 GB already holding shards.",
    });
    await expect(m.call("set_storage_location", { path: "d:\\vortanstorage", allocated_bytes: 2_000e9 })).rejects.toEqual({
      code: "INVALID_INPUT", message: "The allocated space is larger than the free space on that disk.",
    });
    expect(await m.call("set_storage_location", { path: "d:\\vortanstorage", allocated_bytes: 900e9 })).toEqual({
      path: "D:\\VortanStorage\\vortan-storage", allocated_bytes: 900e9, used_bytes: 312e9, disk_free_bytes: 1_412e9,
    });
  });

  it("keeps the shards of a folder chosen in the node's own folder inside it, named by either", async () => {
    const m = mock("fresh");
    const chosen = await m.call("set_storage_location", { path: "E:\\Vortan", allocated_bytes: 100e9 });
    expect(chosen.path).toBe("E:\\Vortan\\vortan-storage");
    expect((await m.call("set_storage_location", { path: chosen.path, allocated_bytes: 200e9 })).path).toBe(chosen.path);
    expect((await m.call("set_storage_location", { path: "E:\\Vortan", allocated_bytes: 300e9 })).allocated_bytes).toBe(300e9);
  });

  it.each([
    ["no_wsl", "WSL_MISSING", sentence.hosting_needs_wsl],
    ["metamask", "HOSTING_REQUIRES_NODE_WALLET", sentence.hosting_needs_node_wallet],
    ["fresh", "NOT_ONBOARDED", sentence.no_storage],
  ])("in %s switching hosting on fails with %s, switching off never", async (scenario, code, message) => {
    const m = mock(scenario);
    await expect(m.call("set_hosting_enabled", { enabled: true })).rejects.toEqual({ code, message });
    expect(await m.call("set_hosting_enabled", { enabled: false })).toMatchObject({ enabled: false });
  });

  it("removing the storage folder switches hosting off and counts the contracts at risk", async () => {
    const m = mock();
    expect(await m.call("remove_storage_location")).toEqual({ affected_contracts: 4, collateral_at_risk: "8006000" });
    expect(await m.call("get_host_state")).toMatchObject({ enabled: false, blockers: ["no_storage"], storage: null });
    expect((await m.call("get_host_state")).offer).not.toBeNull();
  });

  it("posts, switches and withdraws the own offer on the book", async () => {
    const m = mock("host_idle");
    await expect(m.call("set_auto_match", { enabled: false })).rejects.toEqual({ code: "NOT_FOUND", message: sentence.no_offer_posted });
    // The offer may stand for the free storage, the allocation less what is held (800 GB, 312 GB of
    // it held), not beyond.
    await expect(m.call("post_offer", { price: "5000000", capacity_bytes: 489e9, max_duration: 25_920, tolerance_bps: 0, auto_match: true }))
      .rejects.toEqual({ code: "INVALID_INPUT", message: fill(sentence.capacity_above_free, 489e9, 488e9) });
    const posted = await m.call("post_offer", { price: "5000000", capacity_bytes: 100e9, max_duration: 25_920, tolerance_bps: 0, auto_match: true });
    expect(posted.offer).toMatchObject({ provider: sampleAddress(1), used_bytes: 0, posted_at: 1_790_931_600 });
    const own = async () => (await m.call("get_order_book", {})).offers.filter((offer) => offer.provider === sampleAddress(1));
    // Hosting is off: the offer stays out of matching until hosting is on, and the switch only sets
    // what comes back then, either way, with the reason it waits.
    expect(await own()).toEqual([expect.objectContaining({ price: "5000000", auto_match: false })]);
    const wish = async () => {
      const state = await m.call("get_host_state");
      return [state.auto_match_wanted, state.auto_match_waits];
    };
    expect(await wish()).toEqual([true, sentence.auto_match_needs_hosting]);
    expect(await m.call("set_auto_match", { enabled: false })).toMatchObject({ tx_hash: null });
    expect(await wish()).toEqual([false, null]);
    await m.call("set_auto_match", { enabled: true });
    expect(await own()).toEqual([expect.objectContaining({ auto_match: false })]);
    expect(await wish()).toEqual([true, sentence.auto_match_needs_hosting]);
    await m.call("set_hosting_enabled", { enabled: true });
    expect(await own()).toEqual([expect.objectContaining({ auto_match: true })]);
    await m.call("set_auto_match", { enabled: false });
    expect(await own()).toEqual([expect.objectContaining({ auto_match: false })]);
    await m.call("withdraw_offer");
    expect(await own()).toEqual([]);
    await expect(m.call("withdraw_offer")).rejects.toEqual({ code: "CHAIN_ERROR", message: sentence.no_active_offer });
  });

  it("keeps the own offer out of matching while the storage folder cannot be used, and gives it back with the folder", async () => {
    const m = mock();
    const world = new MockWorld(m.node);
    const own = async () => (await m.call("get_order_book", {})).offers.find((offer) => offer.provider === sampleAddress(1))!.auto_match;
    expect(await own()).toBe(true);
    world.folderGone();
    expect(await own()).toBe(false);
    expect(await m.call("set_auto_match", { enabled: true })).toMatchObject({ tx_hash: null });
    expect((await m.call("get_host_state")).auto_match_waits).toBe(
      "The storage folder D:\\VortanStorage\\vortan-storage is missing (No such file or directory). Your offer stays out of automatic matching until the node can use the folder again: put it back where it was, or reconnect its disk, and the offer is matched again by itself.",
    );
    const posted = await m.call("post_offer", { price: "5000000", capacity_bytes: 100e9, max_duration: 25_920, tolerance_bps: 0, auto_match: true });
    expect(posted.offer?.auto_match).toBe(false);
    await m.call("set_hosting_enabled", { enabled: false });
    await m.call("set_hosting_enabled", { enabled: true });
    expect(await own()).toBe(false);
    world.folderBack();
    expect(await own()).toBe(true);
  });

  it("withdraws an ended contract's collateral once", async () => {
    const m = mock();
    const result = await m.call("withdraw_collateral", { order_id: "8685", slot: 1 });
    expect(result).toMatchObject({ amount: "240000", gas_paid: "2600000000000" });
    expect(m.of("node://host-contract-updated")).toEqual([
      expect.objectContaining({ order_id: "8685", slot: 1, status: "withdrawn", collateral_remaining: "0", withdrawable: false }),
    ]);
    await expect(m.call("withdraw_collateral", { order_id: "8685", slot: 1 })).rejects.toEqual({
      code: "CHAIN_ERROR", message: "Collateral can be withdrawn only after the contract ends and its last check is settled.",
    });
    await expect(m.call("withdraw_collateral", { order_id: "8685", slot: 2 })).rejects.toMatchObject({ code: "CHAIN_ERROR" });
  });
});

describe("sending tokens", () => {
  const TO = sampleAddress(78);

  it("takes a USDG send from the USDG balance and its fee from the ETH balance", async () => {
    const m = mock();
    const result = await m.call("send_token", { token: "USDG", to: TO, amount: "1" });
    expect(result).toEqual({ tx_hash: expect.stringMatching(/^0x[0-9a-f]{64}$/), gas_paid: "1400000000000" });
    const wallet = await m.call("get_wallet");
    expect([wallet.usdg, wallet.eth]).toEqual(["1284519999", String(42_100_000_000_000_000n - 1_400_000_000_000n)]);
    expect(m.of("node://wallet-updated")).toEqual([expect.objectContaining({ usdg: "1284519999" })]);
    expect((await m.call("list_wallet_activity"))[0]).toEqual({
      tx_hash: result.tx_hash, kind: "sent", token: "USDG", amount: "1", counterparty: TO, at: 1_790_931_600,
    });
  });

  it("refuses an ETH send of the whole balance, and a USDG send whose fee the ETH cannot pay", async () => {
    const m = mock();
    const eth = 42_100_000_000_000_000n;
    await expect(m.call("send_token", { token: "ETH", to: TO, amount: String(eth) })).rejects.toEqual({
      code: "INSUFFICIENT_FUNDS", message: sentence.not_enough_eth_for_fee,
    });
    await m.call("send_token", { token: "ETH", to: TO, amount: String(eth - 2n * 1_400_000_000_000n + 1n) });
    await expect(m.call("send_token", { token: "USDG", to: TO, amount: "1" })).rejects.toEqual({
      code: "INSUFFICIENT_FUNDS", message: "Not enough ETH to pay the network fee.",
    });
  });
});

describe("failures", () => {
  const upload = { path: FILE, k: 2, price: "4400000", duration: 25_920 };
  // scenario, command, request, code
  const cases: [string, string, unknown, string][] = [
    ["fresh", "get_wallet", undefined, "NOT_FOUND"],
    ["fresh", "finish_onboarding", undefined, "NOT_ONBOARDED"],
    ["fresh", "unlock_wallet", { password: "x" }, "NOT_FOUND"],
    ["fresh", "import_wallet", { recovery_phrase: ["one"], password: "long enough" }, "INVALID_INPUT"],
    ["default", "create_wallet", { password: "long enough" }, "INVALID_INPUT"],
    ["default", "create_files_key", { password: "long enough" }, "INVALID_INPUT"],
    ["metamask", "import_files_key", { recovery_phrase: [...PHRASES.D.words], password: "long enough" }, "INVALID_INPUT"],
    ["metamask", "create_files_key", { password: "long enough", replace: true }, "INVALID_INPUT"],
    ["default", "confirm_backup", { words: ["a", "b", "c"] }, "NOT_ONBOARDED"],
    ["locked", "unlock_wallet", { password: "wrong" }, "WALLET_LOCKED"],
    ["locked", "start_upload", upload, "WALLET_LOCKED"],
    ["default", "start_upload", { ...upload, price: "0" }, "INVALID_INPUT"],
    ["default", "start_upload", { ...upload, duration: 115_201 }, "INVALID_INPUT"],
    ["default", "start_upload", { ...upload, path: "D:\\archive", price: "900000000000" }, "INSUFFICIENT_FUNDS"],
    ["uploads", "cancel_upload", { upload_id: "u2" }, "INVALID_INPUT"],
    ["uploads", "cancel_upload", { upload_id: "u-9" }, "NOT_FOUND"],
    ["uploads", "retry_upload", { upload_id: "u4" }, "INVALID_INPUT"],
    ["uploads", "remove_upload", { upload_id: "u3" }, "INVALID_INPUT"],
    ["default", "cancel_order", { order_id: "1" }, "NOT_FOUND"],
    ["default", "cancel_order", { order_id: "8801" }, "CHAIN_ERROR"],
    ["default", "download_file", { order_id: "1", dest_dir: null }, "NOT_FOUND"],
    ["default", "mark_public", { order_id: "8650" }, "INVALID_INPUT"],
    ["default", "set_storage_location", { path: "Z:\\", allocated_bytes: 1 }, "INVALID_INPUT"],
    ["no_wsl", "set_hosting_enabled", { enabled: true }, "WSL_MISSING"],
    ["metamask", "post_offer", { price: "1", capacity_bytes: 1, max_duration: 1, tolerance_bps: 0, auto_match: true },
      "HOSTING_REQUIRES_NODE_WALLET"],
    ["default", "post_offer", { price: "1", capacity_bytes: 0, max_duration: 1, tolerance_bps: 0, auto_match: true }, "CHAIN_ERROR"],
    ["host_idle", "withdraw_offer", undefined, "CHAIN_ERROR"],
    ["default", "withdraw_collateral", { order_id: "8537", slot: 5 }, "CHAIN_ERROR"],
    ["default", "send_token", { token: "USDG", to: "0x12", amount: "1" }, "INVALID_INPUT"],
    ["default", "send_token", { token: "USDG", to: sampleAddress(78), amount: "1284520001" }, "INSUFFICIENT_FUNDS"],
    ["default", "start_upload", { ...upload, price: "4.4" }, "INVALID_INPUT"],
    ["default", "no_such_command", {}, "NOT_FOUND"],
  ];

  const table = cases.map(([scenario, command, req, code]) => [scenario, command, code, req] as const);
  it.each(table)("in %s, %s fails with %s and changes nothing but the call log", async (scenario, command, code, req) => {
    vi.useFakeTimers();
    const m = mock(scenario);
    const before = snapshot(m.node);
    const failure = { code, message: expect.stringMatching(/.\.$/) };
    await expect(m.call(command as "get_status", req as undefined)).rejects.toEqual(failure);
    await vi.runAllTimersAsync();
    expect(snapshot(m.node)).toEqual(before);
    expect(m.events).toEqual([]);
    expect(m.node.calls).toEqual([{ cmd: command, req }]);
  });
});
