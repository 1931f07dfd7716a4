import { describe, expect, it } from "vitest";
import { kpiCards } from "../../src/lib/frame/KpiStrip";
import { isNavActive } from "../../src/lib/kit/AppShell";
import type { KeyFigures, StatusView } from "../../src/lib/node/views";
import { isLocked, startPath } from "../../src/routes/rules";

const WALLET = { kind: "in_node" as const, address: `0x${"ab".repeat(20)}` };

function status(fields: Partial<StatusView> = {}): StatusView {
  return {
    version: "0.1.0", platform: "windows", online: true, peers: 4, chain_id: 421_614, network_name: "Arbitrum Sepolia",
    block_number: 1, bridge_pages: [], onboarded: true, wallet: WALLET, hosting_enabled: false, hosting_paused: null, missed_check_at: null, offer_auto_match: null, reports_awaiting_approval: 0, reports_unsent: 0, report_unsent_reason: null, last_proof: null, wsl: { required: true, installed: true },
    locks: { wallet: false, root_key: false }, backup: { confirmed: true, confirm_indices: null }, next_check: null, ...fields,
  };
}

const KPIS: KeyFigures = {
  online: true, endpoint: "answering", peers: 7, market_price: "1500000", market_price_source: "matched_24h", active_contracts_renter: 6,
  active_files: 2, active_contracts_provider: 3, total_spent: "12500000", total_compensated: "250000",
  total_earned: "4000000", total_speed_reward: "500000",
};

describe("the start-up redirect", () => {
  it.each<[boolean, string, string | null]>([
    [false, "/", "/onboarding"],
    [false, "/rent", "/onboarding"],
    [false, "/host", "/onboarding"],
    [false, "/nowhere", "/onboarding"],
    [false, "/onboarding", null],
    [true, "/", "/rent"],
    [true, "/index.html", "/rent"],
    [false, "/index.html", "/onboarding"],
    [true, "/onboarding", "/rent"],
    [true, "/rent", null],
    [true, "/host", null],
    [true, "/nowhere", null],
  ])("onboarded %s at %s goes to %s", (onboarded, path, target) => {
    expect(startPath(onboarded, path)).toBe(target);
  });
});

describe("the lock rule", () => {
  it.each<[string, StatusView | null, boolean]>([
    ["no status", null, false],
    ["no locks", status(), false],
    ["the wallet locked", status({ locks: { wallet: true, root_key: false } }), true],
    ["only the files key locked", status({ locks: { wallet: false, root_key: true } }), true],
    ["no wallet, both flags set", status({ wallet: null, locks: { wallet: true, root_key: true } }), false],
  ])("%s", (_name, view, locked) => {
    expect(isLocked(view)).toBe(locked);
  });
});

describe("navigation items", () => {
  it.each<[string, boolean | undefined, string, boolean]>([
    ["/rent", undefined, "/rent", true],
    ["/rent", undefined, "/rent/file", true],
    ["/rent", undefined, "/rental", false],
    ["/rent", true, "/rent/file", false],
    ["/", undefined, "/", true],
    ["/", undefined, "/rent", false],
  ])("%s (exact %s) is active on %s: %s", (href, exact, current, active) => {
    expect(isNavActive({ href, exact }, current)).toBe(active);
  });
});

const NOW = 1_790_931_600;
const card = (cards: ReturnType<typeof kpiCards>, testid: string) => cards.find((entry) => entry.testid === testid)!;

describe("the key-figure cards", () => {
  it("before the first figures: loading values, a danger node card, a market card without a price", () => {
    const cards = kpiCards("rent", null, status(), NOW);
    expect(cards.map((entry) => [entry.testid, entry.value, entry.sub])).toEqual([
      ["kpi-node", "…", undefined],
      ["kpi-market", "—", "Volume-weighted · USDG / TB·30d"],
      ["kpi-active", "…", undefined],
      ["kpi-spent", "…", undefined],
    ]);
    expect(card(cards, "kpi-node").tone).toBe("danger");
  });

  it.each<[string, Partial<KeyFigures>, string, string, string]>([
    ["a 24 h average", {}, "24 h average price", "1.50 USDG", "Volume-weighted · USDG / TB·30d"],
    ["the lowest offer", { market_price_source: "lowest_offer" }, "Lowest offer", "1.50 USDG", "No matches in 24 h · USDG / TB·30d"],
    ["no source but a price", { market_price_source: undefined }, "24 h average price", "1.50 USDG", "Volume-weighted · USDG / TB·30d"],
    ["no source and no price", { market_price_source: undefined, market_price: null }, "24 h average price", "—", "No offers accepting orders yet"],
    ["source none with a price", { market_price_source: "none" }, "24 h average price", "—", "No offers accepting orders yet"],
  ])("market card with %s", (_name, fields, label, value, sub) => {
    const market = card(kpiCards("rent", { ...KPIS, ...fields } as KeyFigures, status(), NOW), "kpi-market");
    expect([market.label, market.value, market.sub]).toEqual([label, value, sub]);
  });

  it.each<[string, number | null, string]>([
    ["an hour ahead", NOW + 3_600, "7 peers connected · next check 10:00 UTC"],
    ["two days ahead", NOW + 2 * 86_400, "7 peers connected · next check 04 Oct 2026"],
    ["already past", NOW - 60, "7 peers connected · next check 08:59 UTC"],
    ["none", null, "7 peers connected"],
  ])("node card with the next check %s", (_name, nextCheck, sub) => {
    const node = card(kpiCards("rent", KPIS, status({ next_check: nextCheck }), NOW), "kpi-node");
    expect([node.value, node.tone, node.sub]).toEqual(["Online", "ok", sub]);
  });

  it("an offline node is in the danger tone, with no sub-line before the status view", () => {
    const node = card(kpiCards("rent", { ...KPIS, online: false }, null, NOW), "kpi-node");
    expect([node.value, node.tone, node.sub]).toEqual(["Offline", "danger", undefined]);
  });

  it.each<[number, string]>([
    [1, "Provider slots across 1 file"],
    [2, "Provider slots across 2 files"],
  ])("renting cards with %i active files", (files, sub) => {
    const cards = kpiCards("rent", { ...KPIS, active_files: files }, status(), NOW);
    expect([card(cards, "kpi-active").value, card(cards, "kpi-active").sub, card(cards, "kpi-active").icon]).toEqual(["6", sub, "rent"]);
    expect([card(cards, "kpi-spent").value, card(cards, "kpi-spent").sub]).toEqual(["12.50 USDG", "0.25 USDG compensation received"]);
  });

  it("hosting cards hold the contracts and the earnings", () => {
    const cards = kpiCards("host", KPIS, status(), NOW);
    expect(cards.map((entry) => entry.testid)).toEqual(["kpi-node", "kpi-market", "kpi-active", "kpi-earned"]);
    expect([card(cards, "kpi-active").value, card(cards, "kpi-active").sub, card(cards, "kpi-active").icon]).toEqual(["3", "Shards you are holding", "host"]);
    expect([card(cards, "kpi-earned").value, card(cards, "kpi-earned").sub, card(cards, "kpi-earned").accent]).toEqual([
      "4.00 USDG", "incl. 0.50 USDG speed rewards", "sun",
    ]);
  });
});
