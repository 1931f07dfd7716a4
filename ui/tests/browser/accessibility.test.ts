// Every screen and dialog of the window against WCAG 2.1 AA (axe-core, colour contrast included,
// measured on the drawn page where axe cannot decide), with the simulated node's market small,
// large and empty.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { MarketSize } from "../../src/lib/mock/sample";
import { audit } from "./accessibility";
import { MOCK_NOW_MS, attachScreenshot, screenSession } from "./screens";

const galleryUrl = inject("galleryUrl");
const session = screenSession();

interface ScreenCase {
  name: string;
  path: string;
  scenario: string;
  // Brings the screen to the state that is checked.
  open(page: Page): Promise<void>;
}

const click = async (page: Page, ...testids: string[]) => {
  for (const testid of testids) await page.getByTestId(testid).click();
};

const openBook = async (page: Page) => {
  await click(page, "toggle-book");
  await page.getByTestId("order-ladder").waitFor();
};

const SCREENS: ScreenCase[] = [
  { name: "renting screen", path: "/rent", scenario: "default", open: (page) => page.getByTestId("rent-page").locator("tbody tr").first().waitFor() },
  { name: "renting screen with the order book", path: "/rent", scenario: "default", open: openBook },
  {
    name: "order book's chart", path: "/rent", scenario: "default",
    open: async (page) => {
      await openBook(page);
      await page.getByTestId("book-view").getByRole("radio", { name: "Chart" }).click();
      await page.getByTestId("price-chart").locator("svg, .empty").first().waitFor();
    },
  },
  {
    name: "full order book", path: "/rent", scenario: "default",
    open: async (page) => {
      await openBook(page);
      await click(page, "open-full-book");
      await page.getByTestId("full-book").getByTestId("order-book").waitFor();
    },
  },
  {
    name: "upload dialog", path: "/rent", scenario: "default",
    open: async (page) => {
      await click(page, "upload-file");
      const dialog = page.getByTestId("upload-dialog");
      // With no offer on the book the node has no market price: the dialog says so instead.
      await dialog.locator("[data-testid=quote-total], [data-testid=quote-error]").first().waitFor();
      await expect.poll(() => dialog.getByTestId("upload-balance").textContent()).toMatch(/USDG$/);
    },
  },
  {
    name: "download dialog", path: "/rent", scenario: "default",
    open: async (page) => {
      await page.getByTestId("file-8712").getByTestId("action-download").click();
      await page.getByTestId("download-dialog").locator(".sheet").waitFor();
    },
  },
  {
    name: "compensation dialog", path: "/rent", scenario: "default",
    open: async (page) => {
      await click(page, "open-compensation");
      await page.getByTestId("compensation-dialog").locator("tbody tr").first().waitFor();
    },
  },
  {
    name: "wallet dialog", path: "/rent", scenario: "default",
    open: async (page) => {
      await click(page, "sidebar-wallet");
      await page.getByTestId("balance-usdg").waitFor();
    },
  },
  {
    name: "send dialog", path: "/rent", scenario: "default",
    open: async (page) => {
      await click(page, "sidebar-wallet", "open-send");
      await page.getByTestId("send-dialog").getByTestId("send-review").waitFor();
    },
  },
  { name: "hosting screen", path: "/host", scenario: "default", open: (page) => page.getByTestId("offer-panel").waitFor() },
  { name: "hosting screen with the order book", path: "/host", scenario: "default", open: openBook },
  {
    name: "storage folder form", path: "/host", scenario: "default",
    open: async (page) => {
      await click(page, "change-storage");
      await page.getByTestId("storage-dialog").getByTestId("storage-folder").waitFor();
    },
  },
  { name: "first hosting", path: "/host", scenario: "host_idle", open: (page) => page.getByTestId("offer-panel").waitFor() },
  { name: "onboarding", path: "/onboarding", scenario: "fresh", open: (page) => page.getByTestId("choose-create").waitFor() },
  { name: "lock screen", path: "/rent", scenario: "locked", open: (page) => page.getByTestId("lock-screen").waitFor() },
];

const MARKETS: MarketSize[] = ["small", "large", "empty"];

describe.each(MARKETS)("with a %s market", (market) => {
  it.for(SCREENS)("the $name passes WCAG 2.1 AA", async (screen, test) => {
    const page = await session.open(new URL(screen.path, galleryUrl).href, {
      mock: { scenario: screen.scenario, market },
      fixedTime: MOCK_NOW_MS,
    });
    await screen.open(page);
    const findings = await audit(page);
    if (findings.length > 0) await attachScreenshot(page, test, `${screen.name}, ${market} market`);
    expect(findings.map((finding) => `${finding.rule} ${finding.target}: ${finding.detail}`)).toEqual([]);
  });
});
