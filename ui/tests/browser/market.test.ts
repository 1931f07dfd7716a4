// The market view in Chromium against the simulated node (gallery build): the order-book panel
// with its ladder and price chart, the chart's keyboard reading, the full order book, and the
// host's own offer marked on the hosting screen.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { samplePriceHistory } from "../../src/lib/mock/sample";
import { formatDateTime } from "../../src/lib/format";
import { MOCK_NOW_MS, attachScreenshot, screenSession } from "./screens";

const galleryUrl = inject("galleryUrl");
const session = screenSession();

async function openBook(path: string, mock: string = "default"): Promise<Page> {
  const page = await session.open(new URL(path, galleryUrl).href, { mock, fixedTime: MOCK_NOW_MS });
  const toggle = page.getByTestId("toggle-book");
  await toggle.click();
  await page.getByTestId("order-ladder").waitFor();
  return page;
}

const texts = (page: Page, selector: string) => page.locator(selector).evaluateAll((nodes) => nodes.map((node) => node.textContent));
const ladder = (page: Page, testid: string) =>
  page.getByTestId(testid).evaluateAll((rows) => rows.map((row) => Array.from(row.querySelectorAll("td"), (cell) => cell.textContent)));

describe("the order-book panel", () => {
  it("opens with the cheapest asks above the spread and the bids below", async (test) => {
    const page = await openBook("/rent");
    const toggle = page.getByTestId("toggle-book");
    expect([await toggle.getAttribute("aria-pressed"), await toggle.getAttribute("aria-controls")]).toEqual(["true", "book-panel"]);
    expect(await texts(page, "[data-testid=book-panel-market] p")).toEqual([
      "24 h average price", "4.01923 USDG / TB·30d", "1.56 TB matched in the last 24 h",
    ]);
    expect(await ladder(page, "ladder-ask")).toEqual([
      ["4.10", "6.00 TB", "180 days"],
      ["3.90", "2.50 TB", "365 days"],
      ["3.75", "800 GB", "90 days"],
      ["3.60", "12.0 TB", "365 days"],
      ["3.45", "1.20 TB", "180 days"],
      ["3.20", "4.00 TB", "365 days"],
    ]);
    expect(await page.getByTestId("ladder-spread").textContent()).toBe("Best offer 3.20 · best order 4.90");
    expect(await ladder(page, "ladder-bid")).toEqual([
      ["4.90", "2 × 120 GB", "90 days"],
      ["4.40", "5 × 48.0 GB", "180 days"],
      ["3.80", "6 × 2.50 GB", "90 days"],
      ["3.10", "9 × 700 GB", "365 days"],
      ["2.60", "3 × 15.0 GB", "90 days"],
    ]);
    expect(await page.locator("[data-testid=ladder-bid][data-takes]").count()).toBe(0);
    await attachScreenshot(page, test, "renting screen with the order book");
    await page.getByTestId("book-panel-close").click();
    expect(await page.getByTestId("book-panel").count()).toBe(0);
    expect([await toggle.getAttribute("aria-pressed"), await toggle.getAttribute("aria-controls")]).toEqual(["false", null]);
  });

  // Beside the files where the window leaves them room for every column, under them where not.
  it.each<[number, boolean]>([
    [1200, false],
    [1700, true],
  ])("opened in a window %i px wide, never hides a column of the files", async (width, beside) => {
    const page = await session.open(new URL("/rent", galleryUrl).href, { mock: "default", fixedTime: MOCK_NOW_MS });
    await page.setViewportSize({ width, height: 720 });
    const files = page.getByTestId("rent-page").locator("table").first();
    const headers = files.locator("thead th");
    await expect.poll(() => headers.count()).toBe(8);
    await page.getByTestId("toggle-book").click();
    await page.getByTestId("order-ladder").waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await headers.count()).toBe(8);
    const table = await files.boundingBox();
    const panel = await page.getByTestId("book-panel").boundingBox();
    expect(panel!.x >= table!.x + table!.width, "the panel beside the table").toBe(beside);
    expect(await page.getByTestId("book-panel").isVisible()).toBe(true);
  });

  it("draws the sample history with its ticks, labels, average and summary", async () => {
    const page = await openBook("/rent");
    await page.getByTestId("book-view").getByRole("radio", { name: "Chart" }).click();
    const chart = page.getByTestId("price-chart");
    await chart.locator(".line").waitFor();
    const svg = chart.locator("svg");
    expect(await svg.getAttribute("data-points")).toBe("25");
    expect(await texts(page, "[data-testid=price-chart] .grid text")).toEqual(["3.5", "4.0", "4.5", "5.0"]);
    // The panel's plot is too narrow for more than two labels; the history spans a month.
    expect(await texts(page, "[data-testid=price-chart] .time text")).toEqual(["02 Sep", "02 Oct"]);
    expect(await chart.getByTestId("price-chart-average").textContent()).toBe("24 h average 4.01923");
    expect(await chart.locator(".dot").count()).toBe(25);
    const points = samplePriceHistory(true);
    expect(await svg.getAttribute("aria-label")).toBe(
      `Matched prices, USDG / TB·30d: 25 matches from ${formatDateTime(points[0]!.at)} to ${formatDateTime(points[24]!.at)}; lowest 3.55, highest 4.60, last 4.20; 24 h average 4.01923.`,
    );
  });

  it("reads the points with the keyboard", async () => {
    const page = await openBook("/rent");
    await page.getByTestId("book-view").getByRole("radio", { name: "Chart" }).click();
    const plot = page.getByTestId("price-chart").getByRole("group", { name: "Matched prices" });
    await plot.focus();
    const points = samplePriceHistory(true);
    const announced = (index: number) => `${(Number(points[index]!.price) / 1e6).toFixed(2)} USDG / TB·30d, ${formatDateTime(points[index]!.at)}`;
    const live = page.getByTestId("price-chart-live");
    const steps: [string, number][] = [
      ["ArrowRight", 0],
      ["ArrowRight", 1],
      ["ArrowLeft", 0],
      ["ArrowLeft", 0],
      ["End", 24],
      ["Home", 0],
    ];
    for (const [key, index] of steps) {
      await page.keyboard.press(key);
      await expect.poll(() => live.textContent(), { message: key }).toBe(announced(index));
    }
    await page.keyboard.press("a");
    expect(await live.textContent()).toBe(announced(0));
    expect(await page.getByTestId("price-chart-tip").count()).toBe(1);
    await page.keyboard.press("Tab");
    await expect.poll(() => live.textContent()).toBe("");
    expect(await page.getByTestId("price-chart-tip").count()).toBe(0);
    // From nothing selected, Left starts at the last point.
    await plot.focus();
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => live.textContent()).toBe(announced(24));
  });

  it("without matches shows the lowest offer and no average line", async () => {
    const page = await openBook("/rent", "quiet");
    expect(await texts(page, "[data-testid=book-panel-market] p")).toEqual([
      "Lowest offer", "3.20 USDG / TB·30d", "No matches in the last 24 h: cheapest offer accepting orders",
    ]);
    await page.getByTestId("book-view").getByRole("radio", { name: "Chart" }).click();
    await page.getByTestId("price-chart").locator(".line").waitFor();
    expect(await page.getByTestId("price-chart-average").count()).toBe(0);
    expect(await texts(page, "[data-testid=price-chart] .grid text")).toEqual(["3.5", "4.0", "4.5"]);
  });
});

describe("the full order book", () => {
  it("lists every offer and filters them by the duration they accept", async (test) => {
    const page = await openBook("/rent");
    await page.getByTestId("open-full-book").click();
    const full = page.getByTestId("full-book");
    await full.getByTestId("offer-row").first().waitFor();
    expect(await full.getByTestId("market-price").locator(".m-value").textContent()).toBe("4.01923 USDG / TB·30d");
    expect(await full.getByTestId("market-price").locator(".m-src").textContent()).toBe("Volume-weighted over 24 h of matches");
    // The sixteen sample offers and the wallet's own.
    expect(await full.getByTestId("offer-row").count()).toBe(17);
    expect(await full.getByTestId("open-order-row").count()).toBe(5);
    expect(await full.locator("[data-testid=offer-row] .tag").evaluateAll((tags) => tags.map((tag) => tag.getAttribute("title")))).toEqual([
      "Auto-match: Off",
    ]);
    // The wide chart has room for six time labels, once it has measured its width.
    await expect.poll(() => full.locator("[data-testid=full-price-chart] .time text").count()).toBe(6);
    await attachScreenshot(page, test, "full order book");
    await full.getByTestId("offers-accepting").selectOption({ label: "365 days" });
    expect(await full.getByTestId("offer-row").count()).toBe(11);
    await full.getByTestId("offers-accepting").selectOption({ label: "Any duration" });
    expect(await full.getByTestId("offer-row").count()).toBe(17);
  });
});

describe("on the hosting screen", () => {
  it("lists the own offer once it is posted with the order book open, in the panel and the full book", async () => {
    const page = await openBook("/host", "host_idle");
    const own = page.locator("[data-testid=ladder-ask][data-mine]");
    expect(await own.count()).toBe(0);
    await page.getByTestId("offer-price").fill("0.001");
    await page.getByTestId("offer-capacity").fill("1");
    await page.getByTestId("post-offer").click();
    // Hosting is off: the offer stands on the book, out of automatic matching until it is on.
    await expect.poll(() => page.getByTestId("toast-ok").last().textContent()).toMatch(/^Offer posted on the order book\. /);
    // The cheapest offer of the book, in the ladder just above the spread.
    await expect.poll(() => own.count()).toBe(1);
    expect(await own.locator("td").first().textContent()).toBe("0.001youpaused");
    await page.getByTestId("open-full-book").click();
    const full = page.getByTestId("full-book");
    await full.getByTestId("offer-row").first().waitFor();
    expect(await full.getByTestId("offer-row").first().locator("td").first().textContent()).toBe("0.001paused");
    expect(await full.getByTestId("offer-row").count()).toBe(17);
  });


  it("marks the own offer above the shown asks and the orders it takes now", async (test) => {
    const page = await openBook("/host");
    const asks = page.getByTestId("ladder-ask");
    await expect.poll(() => asks.count()).toBe(7);
    expect(await asks.first().getAttribute("data-mine")).toBe("");
    expect(await asks.first().locator(".you").textContent()).toBe("you");
    expect(await page.locator(".ladder tr.gap").getAttribute("title")).toBe("Cheaper offers above yours are not shown");
    expect(await page.locator("[data-testid=ladder-bid]").evaluateAll((rows) => rows.map((row) => row.hasAttribute("data-takes")))).toEqual([
      true, true, false, false, false,
    ]);
    expect(await page.locator(".ladder-wrap .legend").textContent()).toBe("Orders your offer takes now");
    expect(await page.locator(".cols").getAttribute("class")).toBe("cols stacked");
    await attachScreenshot(page, test, "hosting screen with the order book");
  });
});
