// The interface at market scale and against a slow node, on the embedded build with a scripted
// shell bridge: a price history of 300,000 matches and a book of 100,000 offers, a quote that is
// answered late, a search that races a reload of the list, and a first load that fails before it
// succeeds.
import { loadavg } from "node:os";
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { FakeShellScript } from "../support/fake-shell";
import { MOCK_NOW_MS, emit, release, rentShell, screenSession, shellInvokes, unanswered } from "./screens";
import { limit } from "./machine";

const appUrl = inject("appUrl");
const session = screenSession();
const NOW = MOCK_NOW_MS / 1000;

const ORDER = {
  order_id: "42", name: "Report 2026.pdf", kind: "file", size_bytes: 1_000_000, created_at: NOW, expires_at: null, price: "4000000",
  duration: 25_920, step: 864, checks: 30, k: 1, total_slots: 3, matched_slots: 3, open_slots: 0, paid: "0", refunded: "0", proofs_accepted: 0, proofs_missed: 0,
  locked: "3000", status: "stored", is_public: false, public_url: null, unsent_slots: [], stalled_slots: [],
};
const OTHER = { ...ORDER, order_id: "43", name: "holiday.mov" };

const shell = (): FakeShellScript => ({ ...rentShell([ORDER, OTHER]), queued: {} });

type ShellWindow = Window & {
  __fakeShell: { answers: Record<string, unknown>; queued: Record<string, unknown[]>; release(command: string): boolean };
};

const openRent = (script = shell()) => session.open(new URL("rent", appUrl).href, { shell: script, fixedTime: MOCK_NOW_MS });

const rowIds = (page: Page) =>
  page.getByTestId("rent-page").locator("tbody tr[data-testid]").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-testid")));

const invokesOf = async (page: Page, command: string) =>
  page.evaluate(
    (name) => (window as unknown as { __fakeShell: { invokes: { command: string; args: { req?: unknown } }[] } }).__fakeShell.invokes
      .filter((entry) => entry.command === name)
      .map((entry) => entry.args.req ?? null),
    command,
  );

describe("a market of any size", () => {
  it("draws 300,000 matched prices and pages through 100,000 offers without an error", async (test) => {
    const page = await openRent();
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.getByTestId("rent-page").locator("tbody tr[data-testid]").first().waitFor();
    // The market is built in the page: sending it through the init script would cost more than the test.
    const market = (points: number, offers: number) =>
      page.evaluate(
        ([points, offers, now]) => {
          const shell = (window as unknown as ShellWindow).__fakeShell;
          const history = Array.from({ length: points }, (_, i) => ({
            at: now - (points - i) * 10,
            price: String(3_000_000 + Math.round(1_000_000 * Math.sin(i / 5_000)) + (i % 97) * 1_000),
          }));
          const book = Array.from({ length: offers }, (_, i) => ({
            provider: `0x${i.toString(16).padStart(40, "0")}`, price: String(3_000_000 + i * 10), capacity_bytes: 1e12 + i * 1e6,
            max_duration: 105_120, tolerance_bps: 500, auto_match: true, posted_at: now,
          }));
          shell.answers.get_price_history = { result: history };
          shell.answers.get_order_book = {
            result: { offers: book, open_orders: [], market_price: "3500000", market_price_source: "matched_24h", matched_bytes_24h: 1e12, updated_at: now },
          };
        },
        [points, offers, NOW] as const,
      );
    const chart = page.getByTestId("price-chart");
    // From the toggle to the drawn line, with the panel closed before.
    const showChart = async (points: string) => {
      const started = Date.now();
      await page.getByTestId("toggle-book").click();
      await page.getByTestId("order-ladder").waitFor();
      await page.getByTestId("book-view").getByRole("radio", { name: "Chart" }).click();
      await expect.poll(() => chart.locator("svg").getAttribute("data-points")).toBe(points);
      await chart.locator(".line").waitFor();
      return Date.now() - started;
    };
    // The reference: a market of 300 matches and 100 offers, in the same page.
    await market(300, 100);
    const referenceMs = await showChart("300");
    await page.getByTestId("toggle-book").click();
    await market(300_000, 100_000);
    const chartMs = await showChart("300000");
    expect(await chart.locator("svg").getAttribute("data-points")).toBe("300000");
    // Thinned to a few points per pixel column of the plot, first and last kept.
    const drawn = await chart.locator(".line").evaluate((line) => (line.getAttribute("d") ?? "").split(/[ML]/).filter(Boolean).length);
    const plotWidth = await chart.locator("svg").evaluate((svg) => Number(svg.getAttribute("width")) - 52);
    expect(drawn).toBeGreaterThan(plotWidth);
    expect(drawn).toBeLessThanOrEqual(4 * (plotWidth + 1));
    // Reading a point still reaches every match: End selects the very last one.
    await chart.locator(".plot").focus();
    await page.keyboard.press("End");
    await expect.poll(() => chart.getByTestId("price-chart-live").textContent()).toMatch(/UTC$/);

    const opened = Date.now();
    await page.getByTestId("open-full-book").click();
    const full = page.getByTestId("full-book");
    await full.getByTestId("offer-row").first().waitFor();
    const fullMs = Date.now() - opened;
    expect(await full.getByTestId("offer-row").count()).toBe(100);
    expect(await full.getByTestId("offers-pager-range").textContent()).toBe("1–100 of 100000");
    const paged = Date.now();
    await full.getByTestId("offers-pager-next").click();
    await expect.poll(() => full.getByTestId("offers-pager-range").textContent()).toBe("101–200 of 100000");
    const pageMs = Date.now() - paged;
    expect(await full.getByTestId("offer-row").first().locator("td").last().textContent()).toMatch(/^0x0000…0064$/);
    expect(await full.getByTestId("offers-pager-previous").isEnabled()).toBe(true);
    // The dialog scrolls like any other.
    await full.locator(".sheet").evaluate((sheet) => sheet.scrollBy(0, 10_000));

    const measured = `chart of 300,000 points: ${chartMs} ms (of 300 points: ${referenceMs} ms, ratio ${(chartMs / Math.max(1, referenceMs)).toFixed(1)}); full book of 100,000 offers: ${fullMs} ms; next page: ${pageMs} ms; load average ${loadavg()[0]!.toFixed(1)}`;
    console.log(measured);
    await test.annotate(measured);
    expect(errors).toEqual([]);
    expect(await page.getByTestId("error-page").count()).toBe(0);
    // Generous bounds for a shared machine; a stack overflow or a frozen page fails long before.
    expect(chartMs).toBeLessThan(limit(30_000));
    expect(pageMs).toBeLessThan(limit(10_000));
  }, limit(90_000));
});

describe("a slow node", () => {
  const PLAN = {
    path: "/home/me/board.pdf", name: "board.pdf", kind: "file", size_bytes: 1_000_000, file_count: 1, encrypted_bytes: 1_000_100,
    k: 1, shard_bytes: 1_000_100, estimated: false,
  };
  const quote = (price: string, held = false) => ({
    result: { price, est_gas: "1000000000", total_cost: "5000", n: 3, fitting_offers: 3, market_available: true },
    held,
  });
  it("disables placing while a quote is out, drops a late answer to old terms, and places the quote shown", async () => {
    const script = shell();
    script.answers.pick_upload_source = { result: { path: PLAN.path, name: PLAN.name, size_bytes: PLAN.size_bytes, file_count: 1, kind: "file" } };
    script.answers.inspect_upload = { result: PLAN };
    script.answers.start_upload = { result: { upload_id: "9" } };
    // The first terms' quote comes late, after the second one; the third is slow too. Each slow one
    // is held until the test has looked at what comes before it.
    script.queued = { quote_order: [quote("4100000", true), quote("4200000"), quote("4300000", true)] };
    const page = await openRent(script);
    await page.getByTestId("upload-file").click();
    const dialog = page.getByTestId("upload-dialog");
    await dialog.getByTestId("order-terms").waitFor();
    const place = page.getByTestId("place-order");
    expect(await place.isEnabled()).toBe(false);

    await dialog.getByTestId("duration").selectOption({ label: "30 days" });
    await expect.poll(() => dialog.getByTestId("quote-price").textContent()).toBe("4.20 USDG / TB·30d");
    await expect.poll(() => place.isEnabled()).toBe(true);
    // The first answer lands now and changes nothing.
    expect(await release(page, "quote_order")).toBe(true);
    await expect.poll(() => unanswered(page, "quote_order")).toBe(0);
    expect(await dialog.getByTestId("quote-price").textContent()).toBe("4.20 USDG / TB·30d");

    // The quote on screen is for three providers: placing waits for the new one, even for a click
    // that comes before the button is drawn disabled, in the same task as the change.
    await page.evaluate(() => {
      const select = document.querySelector<HTMLSelectElement>('[data-testid="providers"]')!;
      select.value = Array.from(select.options).find((option) => option.text === "6")!.value;
      select.dispatchEvent(new Event("change", { bubbles: true }));
      document.querySelector<HTMLButtonElement>('[data-testid="place-order"]')!.click();
    });
    expect(await invokesOf(page, "start_upload")).toEqual([]);
    await expect.poll(() => place.isEnabled()).toBe(false);
    await expect.poll(() => release(page, "quote_order")).toBe(true);
    await expect.poll(() => dialog.getByTestId("quote-price").textContent()).toBe("4.30 USDG / TB·30d");
    await expect.poll(() => place.isEnabled()).toBe(true);
    expect(await invokesOf(page, "start_upload")).toEqual([]);
    await place.click();
    await expect.poll(() => invokesOf(page, "start_upload")).toEqual([{ path: PLAN.path, k: 2, price: "4300000", duration: 8_640 }]);
  });

  it("keeps the search's rows when a reload started before it answers after it", async () => {
    const script = shell();
    const page = await openRent(script);
    await expect.poll(() => rowIds(page)).toEqual(["file-42", "file-43"]);
    // An order's progress reloads the list; the node takes 1.5 s to answer it.
    await page.evaluate((rows) => {
      (window as unknown as ShellWindow).__fakeShell.queued.list_files = [{ result: rows, delayMs: 1_500 }];
    }, [ORDER, OTHER]);
    await emit(page, "node://order-progress", { order_id: "43" });
    await page.evaluate((row) => {
      (window as unknown as ShellWindow).__fakeShell.answers.list_files = { result: [row] };
    }, ORDER);
    await page.getByTestId("file-search").fill("Rep");
    await expect.poll(() => invokesOf(page, "list_files")).toContainEqual({ query: "Rep" });
    await expect.poll(() => rowIds(page)).toEqual(["file-42"]);
    // The reload's late answer lands and changes nothing.
    await expect.poll(() => unanswered(page, "list_files")).toBe(0);
    expect(await rowIds(page)).toEqual(["file-42"]);
    expect(await page.getByTestId("file-search").inputValue()).toBe("Rep");
  });
});

describe("the first load", () => {
  const STARTING = { reject: { code: "NOT_ONBOARDED", message: "The node is still starting. Try again in a moment." } };
  const getStatusCount = async (page: Page) => (await shellInvokes(page)).filter((command) => command === "get_status").length;

  // The retries wait 1 s, then 2 s: the button is pressed after the second failure, well before
  // the third try would come by itself.
  it.each<[string, number, ((page: Page) => Promise<void>) | null]>([
    ["by itself", 1, null],
    ["from the button", 2, (page) => page.getByTestId("boot-retry").click()],
  ])("fails with the node's message, then is tried again %s and succeeds", async (_name, failures, retry) => {
    const script = shell();
    script.queued = { get_status: Array.from({ length: failures }, () => STARTING) };
    const page = await openRent(script);
    const failed = page.getByTestId("boot-failed");
    await failed.waitFor();
    expect(await page.getByTestId("boot-error").textContent()).toBe("The node is still starting. Try again in a moment.");
    expect(await failed.locator("strong").textContent()).toBe("Your node has not answered yet.");
    expect(await page.getByTestId("boot").getAttribute("aria-busy")).toBe("true");
    await expect.poll(() => getStatusCount(page)).toBe(failures);
    if (retry) await retry(page);
    await page.getByTestId("rent-page").waitFor();
    expect(await page.getByTestId("boot").count()).toBe(0);
    expect(await getStatusCount(page)).toBe(failures + 1);
  });
});
