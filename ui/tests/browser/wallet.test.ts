// The wallet panel in Chromium: against the simulated node (gallery build) for the send flows, and
// a scripted shell bridge (embedded build) for exact activity rows and a pushed balance.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { sentence } from "../../src/lib/mock/sentences";
import type { FakeShellScript } from "../support/fake-shell";
import { WINDOW, attachScreenshot, emit, fieldError, mockCalls, screenSession, setAnswer, shellInvokes, world, type ScreenOptions } from "./screens";

const appUrl = inject("appUrl");
const galleryUrl = inject("galleryUrl");

const RECIPIENT = `0x${"c0ffee".repeat(6)}abcd`;
const WALLET = `0x${"1f".repeat(20)}`;

const session = screenSession();

async function openWallet(url: string, options: ScreenOptions): Promise<Page> {
  const page = await session.open(new URL("rent", url).href, options);
  await page.getByTestId("sidebar-wallet").click();
  await page.getByTestId("balance-usdg").waitFor();
  return page;
}


const activity = (page: Page) =>
  page.getByTestId("wallet-dialog").locator("tbody tr").evaluateAll((rows) =>
    rows.map((row) => Array.from(row.querySelectorAll("td"), (cell) => cell.textContent)),
  );

describe("the wallet dialog", () => {
  it("shows the account and its activity against the simulated node", async (test) => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    const dialog = page.getByTestId("wallet-dialog");
    expect(await dialog.getByRole("heading", { level: 2 }).first().textContent()).toBe("Wallet");
    expect(await page.getByTestId("wallet-address").textContent()).toMatch(/^0x[0-9a-f]{40}$/);
    expect(await page.getByTestId("balance-usdg").textContent()).toBe("1,284.52 USDG");
    expect(await page.getByTestId("balance-eth").textContent()).toBe("0.0421 ETH");
    expect(await dialog.locator(".badge").textContent()).toBe("In-node wallet");
    expect((await activity(page)).map((row) => row[1])).toEqual([
      "Compensation", "Storage payment", "Order locked", "Received", "Sent", "Received",
    ]);
    await attachScreenshot(page, test, "wallet dialog");
  });

  it("never shows a balance above what the wallet holds, so the balance shown can be sent", async () => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    await world(page, "balancesChange", "999999999892", "99999999999999999999");
    await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe("999,999.999892 USDG");
    expect(await page.getByTestId("balance-eth").textContent()).toBe("99.999999 ETH");
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await send.getByTestId("send-to").fill(RECIPIENT);
    await send.getByTestId("send-amount").fill("999,999.99");
    await send.getByTestId("send-review").click();
    await page.getByTestId("confirm-dialog").getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("999,999.99 USDG sent.");
    await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe("0.009892 USDG");
  });

  it("lists a transfer that reached the wallet while the dialog is open", async () => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    const before = await activity(page);
    await world(page, "balancesChange", "1287020000", "42100000000000000");
    await expect.poll(async () => (await activity(page)).length).toBe(before.length + 1);
    const [row] = await activity(page);
    expect(row![1]).toBe("Received");
    expect(row!.join(" ")).toContain("2.50 USDG");
  });

  it("copies the address and says so", async () => {
    const page = await openWallet(galleryUrl, { mock: "default", permissions: ["clipboard-read", "clipboard-write"] });
    const address = await page.getByTestId("wallet-address").textContent();
    await page.getByRole("button", { name: "Copy address" }).click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("Address copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(address);
  });

  const shell = (): FakeShellScript => ({
    answers: {
      get_status: {
        result: {
          onboarded: true, wallet: { kind: "metamask", address: WALLET }, locks: { wallet: false, root_key: false },
          backup: { confirmed: true, confirm_indices: null }, network_name: "Arbitrum One", next_check: null,
        },
      },
      get_network_params: { result: { period_len: 300, testnet: false } },
      get_kpis: { result: null },
      get_host_state: { reject: { code: "HOSTING_REQUIRES_NODE_WALLET", message: "MetaMask can only rent." } },
      list_host_contracts: { result: [] },
      get_wallet: { result: { kind: "metamask", address: WALLET, chain_id: 42161, usdg: "0", eth: "0" } },
      list_wallet_activity: {
        result: [
          { tx_hash: `0x${"ab".repeat(32)}`, kind: "received", token: "USDG", amount: "2500000", counterparty: null, at: 1_790_931_600 },
          { tx_hash: `0x${"cd".repeat(32)}`, kind: "order_locked", token: "USDG", amount: "1500000", counterparty: RECIPIENT, at: 1_790_845_200 },
          { tx_hash: `0x${"ef".repeat(32)}`, kind: "collateral_locked", token: "USDG", amount: "10000", counterparty: RECIPIENT, at: 1_790_845_100 },
        ],
      },
    },
  });

  it("draws each activity row by its direction, and reads the activity again with a pushed balance", async () => {
    const page = await openWallet(appUrl, { shell: shell() });
    expect(await page.getByTestId("wallet-dialog").locator(".badge").textContent()).toBe("MetaMask");
    expect(await page.getByTestId("balance-eth").textContent()).toBe("0 ETH");
    await expect.poll(() => activity(page)).toEqual([
      ["02 Oct, 09:00 UTC", "Received", "+2.50 USDG", "—", "0xabababab…ababab"],
      ["01 Oct, 09:00 UTC", "Order locked", "\u22121.50 USDG", "0xc0ff…abcd", "0xcdcdcdcd…cdcdcd"],
      ["01 Oct, 08:58 UTC", "Collateral locked", "\u22120.01 USDG", "0xc0ff…abcd", "0xefefefef…efefef"],
    ]);
    const colours = await page.getByTestId("wallet-dialog").locator(".amt").evaluateAll((cells) => cells.map((cell) => getComputedStyle(cell).color));
    expect(colours).toEqual(["rgb(7, 114, 83)", "rgb(11, 30, 59)", "rgb(11, 30, 59)"]);

    await setAnswer(page, "list_wallet_activity", []);
    await emit(page, "node://wallet-updated", { kind: "metamask", address: WALLET, chain_id: 42161, usdg: "7000000", eth: "1000000000000000000" });
    await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe("7.00 USDG");
    expect(await page.getByTestId("balance-eth").textContent()).toBe("1 ETH");
    await expect.poll(async () => (await activity(page)).some((row) => row[1] === "Received")).toBe(false);
    expect((await shellInvokes(page)).filter((command) => command === "list_wallet_activity")).toHaveLength(2);
  });
});

type Box = { left: number; top: number; right: number; bottom: number };

// Where each balance's text and the Send button are drawn, with the boxes the text must stay in:
// its own cell, and every ancestor that clips what overflows it.
const accountBoxes = (page: Page) =>
  page.getByTestId("wallet-dialog").evaluate((dialog) => {
    const box = (rect: DOMRect) => ({ left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom });
    const value = (testid: string) => {
      const element = dialog.querySelector(`[data-testid="${testid}"]`)!;
      const range = document.createRange();
      range.selectNodeContents(element);
      const clips: Box[] = [];
      for (let up = element.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(box(up.getBoundingClientRect()));
      }
      clips.push({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight });
      return { text: box(range.getBoundingClientRect()), cell: box(element.closest(".bal")!.getBoundingClientRect()), clips };
    };
    return {
      usdg: value("balance-usdg"),
      eth: value("balance-eth"),
      send: box(dialog.querySelector('[data-testid="open-send"]')!.getBoundingClientRect()),
    };
  });

const inside = (inner: Box, outer: Box) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
const overlap = (a: Box, b: Box) =>
  Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

describe("the wallet dialog as its data arrives", () => {
  it("keeps its size and its Send button's place from the first frame to the loaded activity", async () => {
    // A node that answers after 1.5 s: the dialog is drawn well before its figures arrive.
    const page = await session.open(new URL("rent", galleryUrl).href, { mock: { scenario: "default", latency_ms: 1_500 } });
    await page.getByTestId("sidebar-wallet").click();
    const sheet = page.getByTestId("wallet-dialog").locator(".sheet");
    await sheet.waitFor();
    const place = () =>
      page.getByTestId("wallet-dialog").evaluate((dialog) => {
        const box = (element: Element | null) => {
          const rect = element?.getBoundingClientRect();
          return rect ? [rect.left, rect.top, rect.width, rect.height].map(Math.round) : null;
        };
        return { sheet: box(dialog.querySelector(".sheet")), send: box(dialog.querySelector('[data-testid="open-send"]')) };
      });
    await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
    const before = await place();
    expect(await page.getByTestId("balance-usdg").count()).toBe(0);
    await page.getByTestId("balance-usdg").waitFor();
    await expect.poll(async () => (await activity(page)).length).toBe(6);
    expect(await place()).toEqual(before);
  });
});

describe("large balances in the wallet dialog", () => {
  const ETH = "99997378000000000000";
  // A balance of up to a thousand million USDG reads on one line; only a figure no token holds wraps.
  const cases = [
    { usdg: "1000000050000", shown: "1,000,000.05 USDG", lines: 1 },
    { usdg: "123456789123456", shown: "123,456,789.123456 USDG", lines: 1 },
    // No token holds that much, but the figure is the chain endpoint's.
    { usdg: "123456789012345678901234", shown: "123,456,789,012,345,678.901234 USDG", lines: null },
  ];
  // The window is never narrower than 1100 × 619; it opens at 1200 × 720.
  const windows = [{ width: 1100, height: 619 }, WINDOW];

  for (const { usdg, shown, lines } of cases) {
    for (const size of windows) {
      it(`shows ${shown} beside the ETH balance and the Send button, each whole, at ${size.width} px`, async (test) => {
        const page = await openWallet(galleryUrl, { mock: "default" });
        await page.setViewportSize(size);
        await world(page, "balancesChange", usdg, ETH);
        await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe(shown);
        expect(await page.getByTestId("balance-eth").textContent()).toBe("99.997378 ETH");
        await page.evaluate(() => document.fonts.ready);
        await attachScreenshot(page, test, `wallet ${shown} at ${size.width}`);

        if (lines !== null) {
          const drawn = await page.getByTestId("balance-usdg").evaluate((element) => {
            const range = document.createRange();
            range.selectNodeContents(element);
            return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size;
          });
          expect(drawn, "lines of the USDG balance").toBe(lines);
        }
        const boxes = await accountBoxes(page);
        expect(overlap(boxes.usdg.text, boxes.eth.text), "USDG over ETH").toBe(false);
        expect(overlap(boxes.usdg.text, boxes.send), "USDG over Send").toBe(false);
        expect(overlap(boxes.eth.text, boxes.send), "ETH over Send").toBe(false);
        for (const [name, value] of [["USDG", boxes.usdg], ["ETH", boxes.eth]] as const) {
          expect(inside(value.text, value.cell), `${name} within its cell`).toBe(true);
          for (const clip of value.clips) expect(inside(value.text, clip), `${name} not clipped`).toBe(true);
        }
      });
    }
  }
});

describe("a request that waits in MetaMask", () => {
  const PAGE_URL = `http://localhost:47615/bridge/${"5e".repeat(32)}`;
  const status = (pages: unknown[]) => ({
    onboarded: true, wallet: { kind: "metamask", address: WALLET }, locks: { wallet: false, root_key: false },
    backup: { confirmed: true, confirm_indices: null }, network_name: "Arbitrum One", next_check: null,
    bridge_pages: pages,
  });
  const script = (): FakeShellScript => ({
    answers: {
      get_status: { result: status([{ kind: "metamask_tx", url: PAGE_URL }]) },
      get_network_params: { result: { period_len: 300, testnet: false } },
      get_kpis: { result: null },
      get_host_state: { reject: { code: "HOSTING_REQUIRES_NODE_WALLET", message: "MetaMask can only rent." } },
      list_host_contracts: { result: [] },
    },
  });

  it("shows the page's address in full while it waits, copies it, and goes once the page is answered", async (test) => {
    const page = await session.open(new URL("rent", appUrl).href, {
      shell: script(), permissions: ["clipboard-read", "clipboard-write"],
    });
    const notice = page.getByTestId("bridge-page");
    await notice.waitFor();
    expect(await notice.locator(".title").textContent()).toBe("Confirm the transaction in MetaMask");
    expect(await notice.locator(".text p").textContent()).toBe(
      "Vortan opened this page in your browser. If no browser window opened, open this address in the browser where MetaMask is installed:",
    );
    expect(await page.getByTestId("bridge-url").inputValue()).toBe(PAGE_URL);
    await attachScreenshot(page, test, "waiting for MetaMask");
    await page.getByTestId("copy-bridge-url").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("Address copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(PAGE_URL);

    // A signature asked meanwhile is listed after it; once both are answered nothing is left.
    const signature = `http://localhost:47615/bridge/${"6f".repeat(32)}`;
    await emit(page, "node://status", status([{ kind: "metamask_tx", url: PAGE_URL }, { kind: "metamask_sign", url: signature }]));
    await expect.poll(() => page.getByTestId("bridge-url").evaluateAll((inputs) => inputs.map((input) => (input as HTMLInputElement).value)))
      .toEqual([PAGE_URL, signature]);
    expect(await page.getByTestId("bridge-page").nth(1).locator(".title").textContent()).toBe("Sign in MetaMask");
    await emit(page, "node://status", status([]));
    await expect.poll(() => page.getByTestId("bridge-page").count()).toBe(0);
  });
});

describe("sending", () => {
  it("checks the form, shows what will happen and sends USDG in base units", async (test) => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await send.getByTestId("send-review").waitFor();
    expect(await fieldError(page, "send-to").count()).toBe(0);
    await send.getByTestId("send-review").click();
    expect(await fieldError(page, "send-to").textContent()).toBe("Enter a 0x address with 40 hex characters.");
    expect(await fieldError(page, "send-amount").textContent()).toBe("Enter an amount above zero.");
    await send.getByTestId("send-to").fill(`  ${RECIPIENT.toUpperCase().replace("0X", "0x")} `);
    expect(await fieldError(page, "send-to").count()).toBe(0);
    for (const amount of ["0", "0.000000", "1.0000001", "abc"]) {
      await send.getByTestId("send-amount").fill(amount);
      expect(await fieldError(page, "send-amount").textContent(), amount).toBe("Enter an amount above zero.");
    }
    await send.getByTestId("send-amount").fill("1.5");
    expect(await fieldError(page, "send-amount").count()).toBe(0);
    await attachScreenshot(page, test, "send dialog");
    await send.getByTestId("send-review").click();

    const confirm = page.getByTestId("confirm-dialog");
    await confirm.getByTestId("confirm-consequence").waitFor();
    expect(await confirm.getByTestId("confirm-consequence").textContent()).toBe(
      "1.50 USDG goes to 0xC0FF…ABCD. Transfers on Arbitrum cannot be reversed. Network fee about 0.0000014 ETH.",
    );
    await attachScreenshot(page, test, "send confirmation");
    await confirm.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("1.50 USDG sent.");
    const record = { token: "USDG", to: RECIPIENT.toUpperCase().replace("0X", "0x"), amount: "1500000" };
    expect((await mockCalls(page, "estimate_send")).map((call) => call.req)).toEqual([record]);
    expect((await mockCalls(page, "send_token")).map((call) => call.req)).toEqual([record]);
    // The toast comes as the send succeeds; the dialogs close once the action has returned.
    await expect.poll(() => send.isVisible()).toBe(false);
    await expect.poll(() => confirm.isVisible()).toBe(false);
    await expect.poll(async () => (await activity(page))[0]?.slice(1, 3)).toEqual(["Sent", "\u22121.50 USDG"]);
    expect(await page.getByTestId("balance-usdg").textContent()).toBe("1,283.02 USDG");
    // The form starts empty again, with the chosen token kept.
    await page.getByTestId("open-send").click();
    expect(await send.getByTestId("send-to").inputValue()).toBe("");
    expect(await fieldError(page, "send-to").count()).toBe(0);
  });

  it("sends ETH in wei, reading the same amount again when the token changes", async () => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await send.getByTestId("send-to").fill(RECIPIENT);
    await send.getByTestId("send-amount").fill("0.0000001");
    await send.getByTestId("send-review").click();
    expect(await fieldError(page, "send-amount").textContent()).toBe("Enter an amount above zero.");
    await send.getByRole("radio", { name: "ETH" }).click();
    expect(await fieldError(page, "send-amount").count()).toBe(0);
    await send.getByTestId("send-amount").fill("1,000.5");
    await send.getByRole("radio", { name: "USDG" }).click();
    await send.getByRole("radio", { name: "ETH" }).click();
    await send.getByTestId("send-amount").fill("0.015");
    await send.getByTestId("send-review").click();
    const confirm = page.getByTestId("confirm-dialog");
    await confirm.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("0.015 ETH sent.");
    expect((await mockCalls(page, "send_token")).map((call) => call.req)).toEqual([
      { token: "ETH", to: RECIPIENT, amount: "15000000000000000" },
    ]);
  });

  it("a refused send leaves the confirmation open and the form filled, and its refusal goes once the form changes", async () => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await send.getByTestId("send-to").fill(RECIPIENT);
    await send.getByTestId("send-amount").fill("1,000");
    await send.getByTestId("send-review").click();
    const confirm = page.getByTestId("confirm-dialog");
    await confirm.getByTestId("confirm-action").waitFor();
    // The balance falls below the amount while the confirmation is open.
    await world(page, "balancesChange", "999000000", "42100000000000000");
    await expect.poll(() => fieldError(page, "send-amount").textContent()).toBe("More than the wallet holds.");
    await confirm.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-error").textContent()).toBe(sentence.not_enough_usdg);
    expect(await confirm.isVisible()).toBe(true);
    expect(await confirm.getByTestId("confirm-action").isEnabled()).toBe(true);
    await confirm.getByRole("button", { name: "Cancel" }).click();
    expect(await send.getByTestId("send-amount").inputValue()).toBe("1,000");
    await send.getByTestId("send-amount").fill("900");
    await expect.poll(() => page.getByTestId("toast-error").count()).toBe(0);
    await send.getByTestId("send-review").click();
    await confirm.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("900.00 USDG sent.");
  });

  it("shows the balance with a Max, refuses more before Review and says every digit it sends", async () => {
    const page = await openWallet(galleryUrl, { mock: "default" });
    await world(page, "balancesChange", "12345678", "42100000000000000");
    await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe("12.345678 USDG");
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await send.getByTestId("send-to").fill(RECIPIENT);
    expect(await send.locator(".help").textContent()).toBe("Balance: 12.345678 USDG");
    await send.getByTestId("send-amount").fill("12.345679");
    expect(await fieldError(page, "send-amount").textContent()).toBe("More than the wallet holds.");
    await send.getByTestId("send-review").click();
    expect(await page.getByTestId("confirm-dialog").isVisible()).toBe(false);
    expect(await mockCalls(page, "estimate_send")).toEqual([]);
    await send.getByTestId("send-max").click();
    expect(await send.getByTestId("send-amount").inputValue()).toBe("12.345678");
    expect(await fieldError(page, "send-amount").count()).toBe(0);
    await send.getByTestId("send-review").click();
    const confirm = page.getByTestId("confirm-dialog");
    await confirm.getByTestId("confirm-consequence").waitFor();
    expect(await confirm.getByTestId("confirm-consequence").textContent()).toMatch(/^12\.345678 USDG goes to 0xc0ff…abcd\./);
    await confirm.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("toast-ok").textContent()).toBe("12.345678 USDG sent.");
    expect((await mockCalls(page, "send_token")).map((call) => call.req)).toEqual([
      { token: "USDG", to: RECIPIENT, amount: "12345678" },
    ]);
    // ETH: the balance to the last wei.
    await page.getByTestId("open-send").click();
    await send.getByRole("radio", { name: "ETH" }).click();
    await expect.poll(() => send.locator(".help").textContent()).toMatch(/^Balance: 0\.0420\d* ETH$/);
  });
});
