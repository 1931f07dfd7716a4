// One wallet's money through every dialog that shows it, against the simulated node (gallery
// build): a balance, a total it locks and what it receives read the same figure everywhere, with
// every digit the amount has, so that no dialog shows more than is there.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { MOCK_NOW_MS, screenSession, world } from "./screens";

const galleryUrl = inject("galleryUrl");
const session = screenSession();

// 9,999,999 base units: a cent less one unit below 10 USDG.
const BALANCE = "9999999";
const SHOWN = "9.999999 USDG";

async function openRent(): Promise<Page> {
  const page = await session.open(new URL("rent", galleryUrl).href, { fixedTime: MOCK_NOW_MS, mock: "default" });
  await page.getByTestId("rent-page").locator("tbody tr[data-testid]").first().waitFor();
  await world(page, "balancesChange", BALANCE, "1000000000000000000");
  return page;
}

describe("one balance of 9.999999 USDG", () => {
  it("reads the same in the wallet, the send form and the upload dialog", async () => {
    const page = await openRent();
    await page.getByTestId("sidebar-wallet").click();
    await expect.poll(() => page.getByTestId("balance-usdg").textContent()).toBe(SHOWN);
    await page.getByTestId("open-send").click();
    const send = page.getByTestId("send-dialog");
    await expect.poll(() => send.getByText(/^Balance: /).textContent()).toBe(`Balance: ${SHOWN}`);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("wallet-dialog").locator(".sheet").count()).toBe(0);

    await page.getByTestId("upload-file").click();
    const dialog = page.getByTestId("upload-dialog");
    await expect.poll(() => dialog.getByTestId("upload-balance").textContent()).toBe(`Wallet balance: ${SHOWN}`);
    await dialog.getByTestId("pricing-mode").getByRole("radio", { name: "Set my price" }).click();
    await dialog.getByTestId("manual-price").fill("100000000");
    const short = dialog.getByTestId("upload-short");
    await short.waitFor();
    const total = await dialog.getByTestId("quote-total").textContent();
    expect(await short.locator(".title").textContent()).toBe(`Not enough USDG for this order: it locks ${total} and the wallet has ${SHOWN}.`);
    expect(total).not.toBe(SHOWN);
  });
});
