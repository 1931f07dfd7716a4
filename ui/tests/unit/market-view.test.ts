import { describe, expect, it } from "vitest";
import {
  LABEL_HEIGHT,
  chartSummary,
  drawnPoints,
  labelWidth,
  nearestPoint,
  placeLabels,
  plotLeftFor,
  priceScale,
  timeScale,
  type LabelBox,
} from "../../src/lib/market/chart";
import { MarketStore } from "../../src/lib/market/client";
import { ladderRows, largest, withOwnOffer } from "../../src/lib/market/ladder";
import { createShellBridge, setNodeClient } from "../../src/lib/node/client";
import { fakeShell, installFakeShell } from "../support/fake-shell";
import { samplePriceHistory } from "../../src/lib/mock/sample";
import type { BookOffer, OpenOrder, OwnOffer } from "../../src/lib/node/views";

const DAY = 86_400;

describe("the price scale", () => {
  it.each<[string, number[], number, string[]]>([
    ["the sample history with its 24 h average", [3.55, 4.6, 4.01923], 0.5, ["3.5", "4.0", "4.5", "5.0"]],
    ["the sample history without trades", [3.55, 4.35], 0.5, ["3.5", "4.0", "4.5"]],
    ["a narrow range", [4.1, 4.22], 0.05, ["4.10", "4.15", "4.20", "4.25"]],
    ["a wide range", [2, 31], 10, ["0", "10", "20", "30", "40"]],
    // One price: widened by 5 % of itself either side.
    ["a single price", [4], 0.2, ["3.8", "4.0", "4.2"]],
    // A small one too, not by a fixed 0.05 that would flatten it onto the axis.
    ["a single small price", [0.5], 0.02, ["0.46", "0.48", "0.50", "0.52", "0.54"]],
  ])("%s", (_name, prices, step, labels) => {
    const scale = priceScale(prices);
    expect(scale.step).toBeCloseTo(step, 9);
    expect(scale.labels).toEqual(labels);
    expect(scale.min).toBeLessThanOrEqual(Math.min(...prices));
    expect(scale.max).toBeGreaterThanOrEqual(Math.max(...prices));
  });
});

describe("an axis that fits its prices, whatever their scale", () => {
  // Every label distinct and read back as its tick, every price inside the axis and away from
  // both of its ends, and the labels within the left margin made for them.
  it.each<[string, number[], string[]]>([
    ["one base unit, flat", [0.000001, 0.000001, 0.000001], ["0.000000", "0.000001", "0.000002"]],
    ["around a base unit", [0.000001, 0.000002, 0.000003], ["0.000001", "0.000002", "0.000003"]],
    ["a thousandth, flat", [0.001, 0.001, 0.001], ["0.00095", "0.00100", "0.00105"]],
    ["around a thousandth", [0.001, 0.00103, 0.00098], ["0.00098", "0.00100", "0.00102", "0.00104"]],
    ["one, flat", [1, 1], ["0.95", "1.00", "1.05"]],
    ["around one", [0.9, 1, 1.2], ["0.9", "1.0", "1.1", "1.2"]],
    ["a million, flat", [1_000_000], ["950,000", "1,000,000", "1,050,000"]],
    ["up to a million", [1, 500_000, 1_000_000], ["0", "500,000", "1,000,000"]],
  ])("%s", (_name, prices, labels) => {
    const scale = priceScale(prices);
    expect(scale.labels).toEqual(labels);
    expect(new Set(scale.labels).size).toBe(scale.labels.length);
    scale.labels.forEach((label, index) => expect(Number(label.replace(/,/g, ""))).toBeCloseTo(scale.ticks[index]!, 9));
    const low = Math.min(...prices);
    const high = Math.max(...prices);
    expect(scale.min).toBeLessThanOrEqual(low);
    expect(scale.max).toBeGreaterThanOrEqual(high);
    if (low === high) {
      // A flat series lies inside the axis, not on either end.
      expect(low - scale.min).toBeGreaterThan(0);
      expect(scale.max - high).toBeGreaterThan(0);
    }
    const longest = Math.max(...scale.labels.map((label) => label.length));
    expect(plotLeftFor(scale.labels)).toBeGreaterThanOrEqual(labelWidth("0".repeat(longest)));
  });
});

describe("the chart's labels", () => {
  const plot = { left: 40, right: 288, top: 14, bottom: 178 };
  const box = (label: LabelBox, text: string) => {
    const width = labelWidth(text);
    const left = label.anchor === "end" ? label.x - width : label.x;
    return { left, right: left + width, top: label.y - LABEL_HEIGHT, bottom: label.y };
  };
  it.each<[string, { x: number; y: number }, number]>([
    ["the last point on the average", { x: 288, y: 100 }, 100],
    ["the last point just above the average", { x: 288, y: 96 }, 100],
    ["the last point just below the average", { x: 280, y: 106 }, 100],
    ["the last point far from the average", { x: 288, y: 40 }, 150],
    ["the last point at the top, the average just under it", { x: 288, y: 14 }, 18],
  ])("%s: the price never covers the average's label", (_name, point, averageY) => {
    const pointText = "0.00103";
    const averageText = "24 h average 0.00103";
    const placed = placeLabels(point, pointText, { y: averageY, text: averageText }, plot);
    const a = box(placed.point, pointText);
    const b = box(placed.average!, averageText);
    const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    expect(apart).toBe(true);
    for (const label of [a, b]) {
      expect(label.top).toBeGreaterThanOrEqual(0);
      expect(label.left).toBeGreaterThanOrEqual(plot.left);
      expect(label.right).toBeLessThanOrEqual(plot.right);
    }
  });
});

describe("a history of any length", () => {
  const count = 300_000;
  const prices = Float64Array.from({ length: count }, (_, i) => 3 + Math.sin(i / 777) + (i % 13) / 100);

  it("scales and summarises 300,000 prices, where a spread into Math.min overflows", () => {
    expect(() => Math.min(...prices)).toThrow(RangeError);
    const scale = priceScale(prices, 4.5);
    expect(scale.min).toBeLessThanOrEqual(2);
    expect(scale.max).toBeGreaterThanOrEqual(4.5);
    const points = Array.from(prices, (price, i) => ({ at: 1_790_000_000 + i, price: String(Math.round(price * 1e6)) }));
    expect(chartSummary(points, null)).toMatch(/^Matched prices, USDG \/ TB·30d: 300000 matches from /);
    expect(largest(Array.from(prices))).toBeGreaterThan(4);
  }, 30_000);

  it("draws every point of a short history and a few per pixel column of a long one", () => {
    expect(drawnPoints([1, 2, 3], [5, 6, 7], 300)).toEqual([0, 1, 2]);
    const width = 400;
    const xs = Float64Array.from({ length: count }, (_, i) => (i / count) * width);
    const ys = prices.map((price) => 200 - price * 30);
    const drawn = drawnPoints(xs, ys, width);
    expect(drawn.length).toBeLessThanOrEqual(4 * width);
    expect([drawn[0], drawn.at(-1)]).toEqual([0, count - 1]);
    expect(drawn).toEqual([...drawn].sort((a, b) => a - b));
    // Each column keeps its highest and lowest price, so the drawn line spans what the full one does.
    for (let column = 0; column < width; column += 97) {
      const inColumn = (index: number) => Math.floor(xs[index]!) === column;
      const all = Array.from({ length: count }, (_, i) => i).filter(inColumn);
      const kept = drawn.filter(inColumn);
      const span = (indexes: number[]) => [Math.min(...indexes.map((i) => ys[i]!)), Math.max(...indexes.map((i) => ys[i]!))];
      expect(span(kept)).toEqual(span(all));
    }
  }, 30_000);
});

describe("the market store", () => {
  it("stays loading until the last of overlapping loads ends, and keeps the last one's answer", async () => {
    installFakeShell({
      answers: { get_price_history: { result: [] } },
      queued: {
        get_order_book: [
          { result: { offers: [], open_orders: [], market_price: "1", market_price_source: "lowest_offer", matched_bytes_24h: 0, updated_at: 1 }, delayMs: 40 },
          { result: { offers: [], open_orders: [], market_price: "2", market_price_source: "lowest_offer", matched_bytes_24h: 0, updated_at: 2 }, delayMs: 10 },
        ],
      },
    });
    setNodeClient(createShellBridge((globalThis as unknown as { __VORTAN_SHELL__: never }).__VORTAN_SHELL__));
    const store = new MarketStore();
    const first = store.load();
    const second = store.load();
    await second;
    expect(store.loading.value).toBe(true);
    expect(store.book.value?.market_price).toBe("2");
    await first;
    expect(store.loading.value).toBe(false);
    expect(store.book.value?.market_price).toBe("2");
    expect(fakeShell().invokes.filter((entry) => entry.command === "get_order_book")).toHaveLength(2);
  });
});

describe("the time labels", () => {
  it.each<[string, number, number, number, string[]]>([
    ["270 px wide (218 between the margins)", 218, 0, 3 * DAY, ["02 Oct", "05 Oct"]],
    ["600 px wide", 548, 0, 5 * DAY, ["02 Oct", "03 Oct", "04 Oct", "05 Oct", "06 Oct", "07 Oct"]],
    // Times that would read the same carry their day.
    ["a span of exactly two days reads as times", 218, 0, 2 * DAY, ["02 Oct 09:00", "04 Oct 09:00"]],
    ["one point gets an hour around it", 300, 0, 0, ["08:30", "09:00", "09:30"]],
    // Four minutes of matches over six labels would repeat minutes: fewer labels, each its own.
    ["a few minutes across a wide plot", 548, 0, 240, ["09:00", "09:01", "09:02", "09:03", "09:04"]],
    ["two minutes across a wide plot", 548, 0, 120, ["09:00", "09:01", "09:02"]],
    ["just over two days across a wide plot", 548, 0, 2 * DAY + 3_600, ["02 Oct", "03 Oct", "04 Oct"]],
  ])("%s", (_name, width, from, to, texts) => {
    const start = 1_790_931_600 + from;
    const scale = timeScale(start, 1_790_931_600 + to, width);
    expect(scale.labels.map((label) => label.text)).toEqual(texts);
    expect(new Set(texts).size).toBe(texts.length);
    expect(scale.labels[0]!.anchor).toBe("start");
    expect(scale.labels.at(-1)!.anchor).toBe("end");
  });

  it("pads a single point by half an hour each side", () => {
    expect(timeScale(1000, 1030, 300)).toMatchObject({ start: -800, end: 2830 });
  });
});

describe("the chart's reading", () => {
  it("names the earliest of equal prices and ends with the average when there is one", () => {
    const points = [
      { at: 1_790_931_600, price: "4000000" },
      { at: 1_790_935_200, price: "3500000" },
      { at: 1_790_938_800, price: "3500000" },
    ];
    expect(chartSummary(points, null)).toBe(
      "Matched prices, USDG / TB·30d: 3 matches from 02 Oct, 09:00 UTC to 02 Oct, 11:00 UTC; lowest 3.50, highest 4.00, last 3.50.",
    );
    expect(chartSummary(points.slice(0, 1), "4019230")).toBe(
      "Matched prices, USDG / TB·30d: 1 match from 02 Oct, 09:00 UTC to 02 Oct, 09:00 UTC; lowest 4.00, highest 4.00, last 4.00; 24 h average 4.01923.",
    );
  });

  it("selects the nearest point, the earliest on a tie", () => {
    expect(nearestPoint([10, 20, 30], 24)).toBe(1);
    expect(nearestPoint([10, 20, 30], 25)).toBe(1);
    expect(nearestPoint([10, 20, 30], 100)).toBe(2);
    expect(samplePriceHistory(false)).toHaveLength(21);
  });
});

const address = (n: number) => `0x${n.toString(16).padStart(40, "0")}`;
const offer = (n: number, fields: Partial<BookOffer> = {}): BookOffer => ({
  provider: address(n), price: String(3_000_000 + n * 100_000), capacity_bytes: n * 1e9, max_duration: 105_120,
  tolerance_bps: 500, auto_match: true, posted_at: n, ...fields,
});
const order = (id: string, price: number, fields: Partial<OpenOrder> = {}): OpenOrder => ({
  order_id: id, owner: address(900), price: String(price), duration: 25_920, shard_bytes: 1e9, open_slots: 2, total_slots: 6,
  placed_at: 0, ...fields,
});
const own = (base: BookOffer, fields: Partial<OwnOffer> = {}): OwnOffer => ({ ...base, used_bytes: 0, ...fields });

describe("the price ladder", () => {
  const eight = Array.from({ length: 8 }, (_, i) => offer(i + 1));

  // The node's book lists only offers that match automatically; the host's own is shown all the same.
  it.each<[string, Partial<OwnOffer>, number]>([
    ["the cheapest, out of automatic matching", { price: "1000", auto_match: false }, 0],
    ["between two offers", { price: "3350000" }, 3],
    ["at an equal price, posted later", { price: "3300000", posted_at: 10 }, 3],
    ["the dearest", { price: "9000000" }, 8],
  ])("puts the own offer the book does not list in its place: %s", (_name, fields, index) => {
    const mine = own(offer(20), fields);
    const offers = withOwnOffer(eight, mine);
    expect(offers).toHaveLength(9);
    expect(offers[index]!.provider).toBe(mine.provider);
    expect(offers[index]).not.toHaveProperty("used_bytes");
    expect(withOwnOffer(offers, own(offers[index]!, { provider: mine.provider.toUpperCase() }))).toBe(offers);
    expect(withOwnOffer(eight, null)).toBe(eight);
  });

  it("shows the own offer above everything when it is not among the six cheapest", () => {
    const rows = ladderRows(eight, [], 6, own(eight[7]!));
    expect(rows.ownAbove?.provider).toBe(eight[7]!.provider);
    expect(rows.asks.map((row) => row.offer.provider)).toEqual(eight.slice(0, 6).reverse().map((entry) => entry.provider));
    expect(rows.askDepthMax).toBe(8e9);
  });

  it("marks the own offer in place, whatever the letter case of its address", () => {
    const rows = ladderRows(eight, [], 6, own(eight[2]!, { provider: eight[2]!.provider.toUpperCase().replace("0X", "0x") }));
    expect(rows.ownAbove).toBeNull();
    expect(rows.asks.filter((row) => row.mine).map((row) => row.offer.provider)).toEqual([eight[2]!.provider]);
  });

  it("names the best offer that matches automatically and the best order", () => {
    const paused = eight.map((entry) => ({ ...entry, auto_match: false }));
    expect(ladderRows(paused, [order("9", 4_000_000)], 6, null)).toMatchObject({ bestOffer: null, bestOrder: "4000000" });
    expect(ladderRows(eight, [], 6, null)).toMatchObject({ bestOffer: eight[0]!.price, bestOrder: null });
  });

  it.each<[string, Partial<OwnOffer>, boolean]>([
    ["an order at the price less the tolerance", {}, true],
    ["an order one unit below", { price: "4210527" }, false],
    ["with automatic matching off", { auto_match: false }, false],
    ["a duration above the offer's", { max_duration: 25_919 }, false],
    ["a shard larger than the capacity", { capacity_bytes: 999_999_999 }, false],
  ])("takes %s: %s", (_name, fields, takes) => {
    // 4,210,526 less 5 % is 3,999,999.7: an order at 4,000,000 is within it.
    const mine = own(offer(1), { price: "4210526", ...fields });
    expect(ladderRows([], [order("9", 4_000_000)], 6, mine).bids[0]!.takes).toBe(takes);
  });
});
