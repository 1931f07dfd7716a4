// The application frame in Chromium: the start-up redirect and the presentations it chooses, on
// the embedded build against a scripted shell bridge, and the key figures and sidebar against the
// simulated node on the gallery build.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { FakeShellScript } from "../support/fake-shell";
import { MOCK_NOW_MS, attachScreenshot, emit, screenSession, setAnswer, shellInvokes } from "./screens";

const appUrl = inject("appUrl");
const galleryUrl = inject("galleryUrl");
const at = (base: string, path: string) => new URL(path, base).href;

const ADDRESS = `0x${"3a".repeat(20)}`;
const ALERT = { kind: "proof_missed", severity: "critical", period: 1, step: 1, owner: ADDRESS, order_id: "1", message: "m", at: 1, deadline: null };
const alerts = (count: number) => Array.from({ length: count }, (_, i) => ({ ...ALERT, id: `a-${i}` }));

function status(fields: Record<string, unknown> = {}) {
  return {
    onboarded: true, network_name: "Arbitrum devnode (local)", next_check: null, wallet: { kind: "in_node", address: ADDRESS },
    locks: { wallet: false, root_key: false }, backup: { confirmed: true, confirm_indices: null }, ...fields,
  };
}

const KPIS = {
  online: true, endpoint: "answering", peers: 2, market_price: null, market_price_source: "none", active_contracts_renter: 0, active_files: 0,
  active_contracts_provider: 0, total_spent: "0", total_compensated: "0", total_earned: "0", total_speed_reward: "0",
};

function shell(statusView: unknown, hostAlerts = 0): FakeShellScript {
  return {
    answers: {
      get_status: { result: statusView },
      get_network_params: { result: { period_len: 300, testnet: true } },
      get_kpis: { result: KPIS },
      get_host_state: { result: { alerts: alerts(hostAlerts) } },
      list_host_contracts: { result: [] },
    },
  };
}

const session = screenSession();

const open = session.open;

// What the window shows once the frame is ready.
async function presentation(page: Page): Promise<string> {
  const shown = page.locator("[data-testid=lock-screen], [data-testid^=onboarding-], .shell");
  await shown.first().waitFor();
  if (await page.getByTestId("lock-screen").count()) return "lock";
  if (await page.locator(".shell").count()) return "frame";
  return "onboarding";
}

const pathname = (page: Page) => page.evaluate(() => location.pathname);
const hostBadge = (page: Page) => page.locator(".shell .nav a[href='/host'] .badge");

describe("the start-up redirect", () => {
  it.each<[boolean, string, string, string]>([
    [false, "/", "/onboarding", "onboarding"],
    [false, "/host", "/onboarding", "onboarding"],
    [false, "/nowhere", "/onboarding", "onboarding"],
    [true, "/", "/rent", "frame"],
    [true, "/onboarding", "/rent", "frame"],
    [true, "/host", "/host", "frame"],
  ])("onboarded %s, starting at %s, lands on %s (%s)", async (onboarded, start, landing, shown) => {
    const page = await open(at(appUrl, start), { shell: shell(status({ onboarded })) });
    expect(await presentation(page)).toBe(shown);
    expect(await pathname(page)).toBe(landing);
    // The first path was replaced, not added to: one step back leaves the interface.
    await page.goBack();
    expect(page.url()).toBe("about:blank");
  });

  it("a path outside the table shows the error page inside the frame, whose links still work", async () => {
    const page = await open(at(appUrl, "/nowhere"), { shell: shell(status()) });
    const error = page.locator(".shell [data-testid=error-page]");
    await error.waitFor();
    expect(await error.locator("h1").textContent()).toBe("404");
    expect(await error.locator("p").textContent()).toBe("Not Found");
    await page.evaluate(() => ((window as unknown as { marker: boolean }).marker = true));
    await page.getByRole("link", { name: "Rent storage" }).click();
    await page.getByTestId("rent-page").waitFor();
    expect(await pathname(page)).toBe("/rent");
    // Followed inside the page, without a reload.
    expect(await page.evaluate(() => (window as unknown as { marker?: boolean }).marker)).toBe(true);
    expect(await page.title()).toBe("Rent storage | Vortan Node");
  });

  it("a page that fails while it is built shows the 500 error page in the frame and logs the failure", async () => {
    const broken = shell(status());
    // Key figures without their amounts: the renting cards cannot be drawn.
    broken.answers.get_kpis = { result: { online: true, peers: 1 } };
    // Listening before the page loads: it may draw and fail before its load has ended.
    const page = await open("about:blank", { shell: broken });
    const logged: string[] = [];
    page.on("console", (message) => {
      if (message.type() === "error") logged.push(message.text());
    });
    await page.goto(at(appUrl, "/rent"));
    const error = page.locator(".shell [data-testid=error-page]");
    await error.waitFor();
    expect([await error.locator("h1").textContent(), await error.locator("p").textContent()]).toEqual(["500", "Internal Error"]);
    await expect.poll(() => logged.length).toBeGreaterThan(0);
    // The links still work; the hosting cards fail the same way, on a page of their own.
    await page.getByRole("link", { name: "Host storage" }).click();
    await expect.poll(() => pathname(page)).toBe("/host");
    expect(await error.locator("h1").textContent()).toBe("500");
  });

  it("stays on the connecting screen when the node cannot be reached", async (test) => {
    const page = await open(appUrl, {});
    await page.getByTestId("boot").waitFor();
    expect(await page.getByTestId("boot").getAttribute("aria-busy")).toBe("true");
    expect(await page.getByTestId("toasts").count()).toBe(1);
    await attachScreenshot(page, test, "connecting screen");
  });
});

describe("the lock rule", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["only the files key locked", { locks: { wallet: false, root_key: true } }, "lock"],
    ["the wallet locked", { locks: { wallet: true, root_key: false } }, "lock"],
    ["both flags but no wallet", { wallet: null, locks: { wallet: true, root_key: true } }, "frame"],
    ["locked before set-up is done", { onboarded: false, locks: { wallet: true, root_key: true } }, "lock"],
  ])("%s: %s", async (_name, fields, shown) => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status(fields)) });
    expect(await presentation(page)).toBe(shown);
    if (shown === "lock") {
      expect(await page.locator(".shell").count()).toBe(0);
      expect(await page.getByTestId("wallet-dialog").count()).toBe(0);
    }
  });

  it("a pushed lock replaces the whole window, and the unlock brings back a fresh page", async () => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status()) });
    await page.getByTestId("rent-page").waitFor();
    await page.getByTestId("rent-page").evaluate((element) => element.setAttribute("data-seen", "1"));
    await emit(page, "node://status", status({ locks: { wallet: true, root_key: true } }));
    await page.getByTestId("lock-screen").waitFor();
    expect(await page.locator(".shell").count()).toBe(0);
    await emit(page, "node://status", status());
    await page.getByTestId("rent-page").waitFor();
    expect(await page.getByTestId("rent-page").getAttribute("data-seen")).toBeNull();
  });

  it("a lock closes the wallet dialog, and unlocking does not open it again", async () => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status()) });
    await page.getByTestId("sidebar-wallet").click();
    const sheet = page.getByTestId("wallet-dialog").locator(".sheet");
    await sheet.waitFor();
    await emit(page, "node://status", status({ locks: { wallet: true, root_key: true } }));
    await page.getByTestId("lock-screen").waitFor();
    await emit(page, "node://status", status());
    await page.getByTestId("rent-page").waitFor();
    await page.waitForTimeout(200);
    expect(await page.locator("[data-testid=wallet-dialog] .sheet").count()).toBe(0);
  });
});

describe("the hosting store and the alert badge", () => {
  it.each<[number, string | null]>([
    [0, null],
    [3, "3"],
  ])("%i alerts give the badge %s", async (count, badge) => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status(), count) });
    await page.getByTestId("rent-page").waitFor();
    await expect.poll(async () => (await shellInvokes(page)).includes("list_host_contracts")).toBe(true);
    if (badge === null) {
      await page.waitForTimeout(100);
      expect(await hostBadge(page).count()).toBe(0);
    } else {
      await expect.poll(() => hostBadge(page).textContent()).toBe(badge);
    }
  });

  it("follows a pushed proof alert once loaded", async () => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status(), 3) });
    await expect.poll(() => hostBadge(page).textContent()).toBe("3");
    await setAnswer(page, "get_host_state", { alerts: alerts(1) });
    await emit(page, "node://proof-alert", ALERT);
    await expect.poll(() => hostBadge(page).textContent()).toBe("1");
  });

  it("is loaded once, and not while the node is locked or not onboarded", async () => {
    const page = await open(at(appUrl, "/onboarding"), { shell: shell(status({ onboarded: false, locks: { wallet: true, root_key: true } })) });
    await page.getByTestId("lock-screen").waitFor();
    await emit(page, "node://status", status({ onboarded: false }));
    await page.getByTestId("onboarding-done").waitFor();
    await emit(page, "node://status", status({ onboarded: false, locks: { wallet: true, root_key: false } }));
    await page.getByTestId("lock-screen").waitFor();
    expect(await shellInvokes(page)).not.toContain("get_host_state");
    for (let i = 0; i < 3; i += 1) await emit(page, "node://status", status());
    await expect.poll(async () => (await shellInvokes(page)).filter((command) => command === "get_host_state")).toEqual(["get_host_state"]);
    await emit(page, "node://status", status({ peers: 9 }));
    await page.waitForTimeout(100);
    expect((await shellInvokes(page)).filter((command) => command === "get_host_state")).toHaveLength(1);
  });
});

describe("the sidebar", () => {
  it("inside the shell: the wallet button and the network, never the mock line", async () => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status()) });
    const button = page.getByTestId("sidebar-wallet");
    await button.waitFor();
    expect(await button.innerText()).toBe("0x3a3a…3a3a\nIn-node wallet");
    expect(await button.getAttribute("title")).toBe("Open the wallet");
    expect(await page.locator(".foot .net").textContent()).toBe("Arbitrum devnode (local)");
    expect(await page.getByTestId("mock-badge").count()).toBe(0);
    expect(await page.getByTestId("toasts").count()).toBe(1);
    expect(await page.locator(".side-notices [data-testid=toasts].docked").count()).toBe(1);
  });

  it("without a wallet: no wallet button", async () => {
    const page = await open(at(appUrl, "/rent"), { shell: shell(status({ wallet: null })) });
    await page.getByTestId("rent-page").waitFor();
    expect(await page.getByTestId("sidebar-wallet").count()).toBe(0);
  });

  it.each<[string, string]>([
    ["default", "In-node wallet"],
    ["metamask", "MetaMask"],
  ])("against the simulated node (%s): the mock line and the wallet kind", async (scenario, kind) => {
    const page = await open(at(galleryUrl, "/rent"), { mock: scenario });
    await page.getByTestId("mock-badge").waitFor();
    expect(await page.getByTestId("mock-badge").textContent()).toBe("Mock node");
    expect(await page.getByTestId("mock-badge").getAttribute("title")).toBe("Running outside the desktop shell with simulated data.");
    expect(await page.locator("[data-testid=sidebar-wallet] .kind").textContent()).toBe(kind);
  });
});

const cardTexts = (page: Page) =>
  page.getByTestId("kpi-row").locator(".kpi").evaluateAll((cards) =>
    cards.map((card) => [
      card.getAttribute("data-testid"),
      card.querySelector(".label")?.textContent,
      card.querySelector(".value")?.textContent,
      card.querySelector(".sub")?.textContent ?? null,
    ]),
  );

describe("the key-figure cards against the simulated node", () => {
  it.each<[string, string, (string | null)[][]]>([
    ["default", "/rent", [
      ["kpi-node", "Node status", "Online", "23 peers connected · next check 09:03 UTC"],
      ["kpi-market", "24 h average price", "4.01923 USDG", "Volume-weighted · USDG / TB·30d"],
      ["kpi-active", "Active contracts", "33", "Provider slots across 4 files"],
      ["kpi-spent", "Total spent", "88.577587 USDG", "3.9029 USDG compensation received"],
    ]],
    ["quiet", "/rent", [
      ["kpi-node", "Node status", "Online", "23 peers connected · next check 09:03 UTC"],
      ["kpi-market", "Lowest offer", "3.20 USDG", "No matches in 24 h · USDG / TB·30d"],
      ["kpi-active", "Active contracts", "33", "Provider slots across 4 files"],
      ["kpi-spent", "Total spent", "88.577587 USDG", "3.9029 USDG compensation received"],
    ]],
    ["default", "/host", [
      ["kpi-node", "Node status", "Online", "23 peers connected · next check 09:03 UTC"],
      ["kpi-market", "24 h average price", "4.01923 USDG", "Volume-weighted · USDG / TB·30d"],
      ["kpi-active", "Active contracts", "4", "Shards you are holding"],
      ["kpi-earned", "Total earned", "2.94 USDG", "incl. 0.53 USDG speed rewards"],
    ]],
  ])("%s at %s", async (scenario, path, expected) => {
    const page = await open(at(galleryUrl, path), { mock: scenario, fixedTime: MOCK_NOW_MS });
    await expect.poll(() => page.getByTestId("kpi-node").locator(".value").textContent()).toBe("Online");
    expect(await cardTexts(page)).toEqual(expected);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["refuses for its rate", { online: false, endpoint: "refusing" }, "Chain endpoint refusing"],
    ["does not answer", { online: false, endpoint: "not_answering" }, "Chain endpoint not answering"],
    ["answers", { online: true, endpoint: "answering" }, "Online"],
  ])("the node card says so while the chain endpoint %s", async (_, figures, word) => {
    const script = shell(status());
    script.answers.get_kpis = { result: { ...KPIS, ...figures } };
    const page = await open(at(appUrl, "/rent"), { shell: script });
    await expect.poll(() => page.getByTestId("kpi-node").locator(".value").textContent()).toBe(word);
  });

  it("the renting and hosting frames", async (test) => {
    const page = await open(at(galleryUrl, "/rent"), { mock: "default", fixedTime: MOCK_NOW_MS });
    await expect.poll(() => page.getByTestId("kpi-node").locator(".value").textContent()).toBe("Online");
    await expect.poll(() => hostBadge(page).count()).toBe(1);
    await attachScreenshot(page, test, "renting frame");
    await page.getByRole("link", { name: "Host storage" }).click();
    await page.getByTestId("host-page").waitFor();
    await expect.poll(() => page.getByTestId("kpi-earned").locator(".value").textContent()).not.toBe("…");
    await attachScreenshot(page, test, "hosting frame");
  });
});
