// The simulated node's sample world.
import { describe, expect, it } from "vitest";
import { marketPriceFrom } from "../../src/lib/format";
import { createMockNode } from "../../src/lib/mock";
import { NOW, RECENT_TRADES, sampleAddress, samplePriceHistory, sampleTxHash, usdgUnits } from "../../src/lib/mock/sample";

describe("sample identities", () => {
  it("gives four different lower-case addresses to the wallet seeds", () => {
    const addresses = [1, 2, 3, 9].map(sampleAddress);
    expect(new Set(addresses).size).toBe(4);
    for (const address of addresses) expect(address).toMatch(/^0x[0-9a-f]{40}$/);
  });

  it("makes a transaction hash of 66 characters from the seed's address and the address of seed + 7", () => {
    const hash = sampleTxHash(5001);
    expect(hash).toHaveLength(66);
    expect(hash.startsWith(sampleAddress(5001))).toBe(true);
    expect(hash.slice(42)).toBe(sampleAddress(5008).slice(2, 26));
  });

  it.each([
    [0.0399, "39900"],
    [1284.52, "1284520000"],
    [0.004871, "4871"],
    [1.106, "1106000"],
  ])("usdgUnits(%d) is %s", (x, expected) => {
    expect(usdgUnits(x)).toBe(expected);
  });
});

describe("the market's sample history", () => {
  it("ends with the trade of one hour ago, in time order, when the market had trades", () => {
    const points = samplePriceHistory(true);
    expect(points).toHaveLength(25);
    expect(points.at(-1)).toEqual({ at: NOW - 3_600, price: "4200000" });
    const times = points.map((point) => point.at);
    expect([...times].sort((a, b) => a - b)).toEqual(times);
  });

  it("ends 1.6 days before now without trades", () => {
    const points = samplePriceHistory(false);
    expect(points).toHaveLength(21);
    expect(points.at(-1)).toEqual({ at: NOW - 138_240, price: "3950000" });
  });

  it("weights the four trades by their bytes to 4019230 base units", () => {
    const matches = RECENT_TRADES.map((trade) => ({ ...trade, matched_at: NOW - trade.ageSeconds }));
    expect(marketPriceFrom(matches, [], NOW)).toEqual({ price: 4_019_230n, source: "matched_24h" });
    expect(RECENT_TRADES.reduce((total, trade) => total + trade.bytes, 0)).toBe(1_560_000_000_000);
  });
});

describe("two simulated nodes", () => {
  it("hold separate records", async () => {
    const first = createMockNode({ latency_ms: 0 });
    const second = createMockNode({ latency_ms: 0 });
    await first.call("mark_public", { order_id: "8712" });
    const isPublic = async (handle: typeof first) =>
      (await handle.call("list_files", {})).find((entry) => entry.order_id === "8712");
    expect(await isPublic(first)).toMatchObject({ is_public: true, public_url: "/public/8712" });
    expect(await isPublic(second)).toMatchObject({ is_public: false, public_url: null });
    expect(first.node.calls).toHaveLength(2);
    expect(second.node.calls).toHaveLength(1);
  });
});
