// The node client in Chromium: the embedded interface outside the shell and against a scripted
// shell bridge, and the simulated node's choice of scenario on the (test-only) gallery page.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import type { NodeHook, Settled } from "../gallery/node-hook";
import { installFakeShell, type FakeShellControl, type FakeShellScript } from "../support/fake-shell";
import { launchChromium } from "./chromium";

const appUrl = inject("appUrl");
// The gallery build's kit page: the simulated node without the application running on it.
const galleryUrl = new URL("kit", inject("galleryUrl")).href;

// Not onboarded: the frame opens the onboarding page, which calls nothing of its own.
const STATUS = { onboarded: false, wallet: null, locks: { wallet: false, root_key: false }, backup: { confirmed: false, confirm_indices: null } };
const PARAMS = { period_len: 300, testnet: true };
const LOCKED = { code: "WALLET_LOCKED", message: "The wallet is locked. Enter your password to unlock it." };
const SHELL: FakeShellScript = {
  answers: {
    get_status: { result: STATUS },
    get_network_params: { result: PARAMS },
    get_kpis: { result: { online: true } },
    list_files: { result: [] },
    get_wallet: { reject: LOCKED },
    unlock_wallet: { reject: "ipc channel closed" },
  },
};

let browser: Browser;
let context: BrowserContext;
let page: Page;

// One page for the whole file (a new page costs a new renderer). The address's fragment says what
// the page starts with: "#shell" installs the scripted bridge, "#mock=<name>" sets the simulated
// node's window property.
const START_SCRIPT = `
  if (location.hash === "#shell") (${installFakeShell})(${JSON.stringify(SHELL)});
  if (location.hash.startsWith("#mock=")) window.__VORTAN_MOCK__ = decodeURIComponent(location.hash.slice(6));
`;

beforeAll(async () => {
  browser = await launchChromium();
  context = await browser.newContext();
  await context.clock.install();
  await context.addInitScript({ content: START_SCRIPT });
  page = await context.newPage();
});

afterAll(async () => {
  await browser.close();
});

beforeEach(async () => {
  await page.clock.resume();
  await page.goto("about:blank");
});

// Stops the page's clock just ahead of where it stands; the test moves it on with runFor. The
// margin covers the round trip to the page on a loaded machine: pausing at a time the page has
// already passed is refused.
async function pauseClock(): Promise<void> {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

async function openGallery(address: string): Promise<void> {
  await page.goto(address);
  await page.waitForFunction(() => (window as unknown as { __galleryNode?: unknown }).__galleryNode !== undefined);
}

type PageWindow = Window & { __fakeShell: FakeShellControl; __galleryNode: NodeHook };

const listens = () => page.evaluate(() => (window as unknown as PageWindow).__fakeShell.listens);
const invokes = () => page.evaluate(() => (window as unknown as PageWindow).__fakeShell.invokes);
const settle = (command: string, req?: unknown) =>
  page.evaluate(([name, body]) => (window as unknown as PageWindow).__galleryNode.settle(name as string, body), [command, req] as const);
const result = async (command: string, req?: unknown) => {
  const settled: Settled = await settle(command, req);
  if (!("result" in settled)) throw new Error(`${command} failed: ${JSON.stringify(settled.failure)}`);
  return settled.result as Record<string, unknown> & unknown[];
};

describe("the embedded interface", () => {
  it("simulates nothing outside the shell: it stays on the connecting screen without a call log", async () => {
    await page.goto(appUrl);
    await page.getByTestId("boot").waitFor();
    // The first load runs in an effect after the first paint; a frame and a timer later it is done.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50))));
    expect(await page.evaluate(() => window.__vortanMockCalls)).toBeUndefined();
    expect(await page.getByTestId("boot").textContent()).toContain("Connecting to your node…");
  });

  it("inside the shell sends its commands and subscriptions to the bridge, and debounces key figures", async () => {
    await page.goto(`${appUrl}#shell`);
    await expect.poll(listens).toEqual([
      "node://status", "node://order-progress", "node://wallet-updated",
    ]);
    expect(await invokes()).toEqual([
      { command: "get_status", args: {} },
      { command: "get_network_params", args: {} },
    ]);
    expect(await page.evaluate(() => window.__vortanMockCalls)).toBeUndefined();
    await pauseClock();
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(() => (window as unknown as PageWindow).__fakeShell.emit("node://wallet-updated", { usdg: "1" }));
      await page.clock.runFor(100);
    }
    await page.clock.runFor(199);
    expect((await invokes()).map((entry) => entry.command)).not.toContain("get_kpis");
    await page.clock.runFor(1);
    expect((await invokes()).filter((entry) => entry.command === "get_kpis")).toEqual([{ command: "get_kpis", args: {} }]);
  });
});

describe("the bridge on a page", () => {
  beforeEach(async () => {
    await openGallery(`${galleryUrl}#shell`);
  });

  it("passes the node's error object and the IPC layer's text on unchanged", async () => {
    expect(await page.evaluate(() => (window as unknown as PageWindow).__galleryNode.isMock())).toBe(false);
    expect(await settle("get_wallet")).toEqual({ failure: LOCKED });
    expect(await settle("unlock_wallet", { password: "x" })).toEqual({ failure: "ipc channel closed" });
  });

  it("sends {} for a call without req and leaves absent fields out", async () => {
    await page.evaluate(() => (window as unknown as PageWindow).__galleryNode.settle("list_files", { query: undefined }));
    await settle("get_status");
    expect(await invokes()).toEqual([
      { command: "list_files", args: { req: {} } },
      { command: "get_status", args: {} },
    ]);
  });

  it("hands a subscriber the payload alone", async () => {
    await page.evaluate(() => (window as unknown as PageWindow).__galleryNode.listen("node://order-progress"));
    await page.evaluate(() =>
      (window as unknown as PageWindow).__fakeShell.emit("node://order-progress", { order_id: "9101", stage: "matched" }),
    );
    expect(await page.evaluate(() => (window as unknown as PageWindow).__galleryNode.events["node://order-progress"])).toEqual([
      { order_id: "9101", stage: "matched" },
    ]);
  });
});

describe("choosing the simulated node's scenario", () => {
  it("takes the window property over the query", async () => {
    await openGallery(`${galleryUrl}?mock=locked#mock=fresh`);
    expect(await page.evaluate(() => (window as unknown as PageWindow).__galleryNode.isMock())).toBe(true);
    expect(await result("get_status")).toMatchObject({ wallet: null, onboarded: false, locks: { wallet: false } });
  });

  it("plays a quiet market from the query, and the defaults for an unknown name", async () => {
    await openGallery(`${galleryUrl}?mock=quiet`);
    expect(await result("get_order_book", {})).toMatchObject({
      market_price: "3200000", market_price_source: "lowest_offer", matched_bytes_24h: 0,
    });
    expect(await result("get_price_history")).toHaveLength(21);
    await openGallery(`${galleryUrl}?mock=no-such-scenario`);
    expect(await result("get_kpis")).toMatchObject({ market_price: "4019230", market_price_source: "matched_24h" });
  });

  it("reads a settings record from local storage, and passes over one that does not parse", async () => {
    await openGallery(galleryUrl);
    await page.evaluate(() => localStorage.setItem("vortan.mock", '{"scenario":"uploads","latency_ms":0}'));
    await openGallery(galleryUrl);
    const statuses = async () =>
      ((await result("list_files", {})) as { upload_id?: string; status: string }[])
        .filter((entry) => entry.upload_id)
        .map((entry) => entry.status);
    expect(await statuses()).toEqual(["waiting", "preparing", "failed", "interrupted"]);
    await pauseClock();
    await page.clock.runFor(10_000);
    expect(await statuses()).toEqual(["waiting", "preparing", "failed", "interrupted"]);

    await page.clock.resume();
    await page.evaluate(() => localStorage.setItem("vortan.mock", "{"));
    await openGallery(galleryUrl);
    expect(await result("get_status")).toMatchObject({ onboarded: true, wallet: { kind: "in_node" } });
    expect(await result("list_files", {})).toHaveLength(6);
    await page.evaluate(() => localStorage.removeItem("vortan.mock"));
  });
});
