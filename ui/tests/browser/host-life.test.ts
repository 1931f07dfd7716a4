// A provider's life through the hosting screen in Chromium, against the simulated node whose chain
// and disks the test changes (`__vortanMockWorld`): hosting off and the offer's matching, a folder
// chosen again on a disk that filled up, a proof accepted, the storage folder gone and back, a
// retrieval check opened, a check missed while the wallet stayed locked. The page is opened once
// and never left: every figure must follow on its own.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { formatDateTime } from "../../src/lib/format";
import { MOCK_NOW_MS, attachScreenshot, mockCalls, screenSession, setSwitch, world } from "./screens";

const galleryUrl = inject("galleryUrl");
const session = screenSession();

const toast = (page: Page, kind: "ok" | "error") => page.getByTestId(`toast-${kind}`).last().textContent();
const checked = (page: Page, testid: string) => page.getByTestId(testid).isChecked();
const alertItems = (page: Page) => page.getByTestId("proof-alert").locator("li > span:first-child").allTextContents();
const alertTitle = (page: Page) => page.getByTestId("proof-alert").locator(".title").textContent();
const alertTimes = (page: Page) => page.getByTestId("proof-alert").locator("li > span.when").allTextContents();

async function openHost(mock = "default"): Promise<Page> {
  const page = await session.open(new URL("host", galleryUrl).href, { mock, fixedTime: MOCK_NOW_MS });
  await page.getByTestId("storage-panel").waitFor();
  await expect.poll(() => page.getByTestId("storage-path").count()).toBe(1);
  return page;
}

describe("the hosting screen through a provider's life", () => {
  it("keeps the user's Auto-match with hosting off, says why it waits, and lets it be set", async (test) => {
    const page = await openHost();
    const held = () => page.getByTestId("auto-match-held").count();
    const heldText = () => page.getByTestId("auto-match-held").textContent();
    const needsHosting = "Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.";
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(true);
    expect(await held()).toBe(0);
    // The switch asks first only once it knows the contracts held: before their list is in, a click
    // would switch off without the question.
    await expect.poll(() => page.getByTestId("contract-8537-5").count()).toBe(1);

    // Off with contracts held: the node takes the offer out of automatic matching, and the switch
    // still shows the user's "on", with the reason it waits, for as long as it waits.
    await setSwitch(page, "hosting-toggle", false);
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Hosting is off. The contracts you hold are still proven until they end.");
    await expect.poll(heldText).toBe(needsHosting);
    expect(await checked(page, "auto-match-toggle")).toBe(true);
    // The contracts held are still proven: their last proof stays in sight.
    expect(await page.getByTestId("last-proof").textContent()).toBe("Last proof accepted 02 Oct, 08:59 UTC.");
    await attachScreenshot(page, test, "hosting off");

    // Off can be chosen meanwhile: the line goes, nothing waits any more.
    await setSwitch(page, "auto-match-toggle", false);
    await expect.poll(() => toast(page, "ok")).toBe("Auto-match is off. You will not receive new contracts.");
    await expect.poll(held).toBe(0);
    expect(await checked(page, "auto-match-toggle")).toBe(false);
    expect((await mockCalls(page, "set_auto_match")).at(-1)!.req).toEqual({ enabled: false });

    // And on again, kept for later with the reason, the offer still out of matching.
    await setSwitch(page, "auto-match-toggle", true);
    await expect.poll(heldText).toBe(needsHosting);
    expect(await checked(page, "auto-match-toggle")).toBe(true);

    // Updating the offer keeps the choice and keeps the offer out of matching.
    await page.getByTestId("offer-price").fill("4.50");
    await page.getByTestId("post-offer").click();
    await expect.poll(() => toast(page, "ok")).toBe(`Offer posted on the order book. ${needsHosting}`);
    expect((await mockCalls(page, "post_offer")).at(-1)!.req).toMatchObject({ price: "4500000", auto_match: true });
    await expect.poll(heldText).toBe(needsHosting);

    // On again: matching comes back with it, and the word that hosting is off goes.
    await setSwitch(page, "hosting-toggle", true);
    await expect.poll(() => toast(page, "ok")).toBe("Hosting is on.");
    await expect.poll(held).toBe(0);
    expect(await checked(page, "auto-match-toggle")).toBe(true);
    await expect.poll(() => page.getByTestId("toast-error").count()).toBe(0);
  });

  it("follows the offer's matching as the chain changes it, with no command of the page", async () => {
    const page = await openHost();
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(true);
    await world(page, "autoMatchChanges", false);
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(false);
    await world(page, "autoMatchChanges", true);
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(true);
  });

  it("proposes an allocation the fuller disk can hold, and saves it", async () => {
    const page = await openHost();
    await world(page, "diskFills", "C:\\", 0.2e9);
    await world(page, "diskFills", "D:\\", 0.3e9);
    for (const [free, proposed, bytes] of [[69.6e9, "69", 69e9], [0.657e9, "0.65", 0.65e9]] as const) {
      await world(page, "diskFills", "E:\\", free);
      await page.getByTestId("remove-storage").click();
      await page.getByTestId("confirm-action").click();
      await expect.poll(() => toast(page, "ok")).toBe("Storage location removed. Hosting is off.");
      await page.getByTestId("choose-storage").click();
      const dialog = page.getByTestId("storage-dialog");
      await dialog.getByTestId("storage-folder").waitFor();
      expect(await dialog.getByTestId("storage-folder").inputValue()).toBe("E:\\VortanStorage");
      expect(await dialog.getByTestId("storage-alloc").inputValue()).toBe(proposed);
      await page.getByTestId("save-storage").click();
      await expect.poll(() => toast(page, "ok")).toBe("Storage location saved.");
      expect((await mockCalls(page, "set_storage_location")).at(-1)!.req).toEqual({ path: "E:\\VortanStorage", allocated_bytes: bytes });
      await expect.poll(() => page.getByTestId("storage-path").textContent()).toBe("E:\\VortanStorage\\vortan-storage");
    }
  });

  it("follows a newly accepted proof that changes no contract row", async () => {
    const page = await openHost();
    const line = () => page.getByTestId("last-proof").textContent();
    await expect.poll(line).toBe("Last proof accepted 02 Oct, 08:59 UTC.");
    // The frame's load and the page's own have both read the state: the next read is the event's.
    await expect.poll(() => mockCalls(page, "get_host_state").then((calls) => calls.length)).toBeGreaterThanOrEqual(2);
    const rows = (await mockCalls(page, "list_host_contracts")).length;
    await world(page, "proofAccepted");
    await expect.poll(line).toBe("Last proof accepted 02 Oct, 09:00 UTC.");
    expect((await mockCalls(page, "list_host_contracts")).length).toBe(rows);
  });

  it("follows the storage folder going and coming back, and a retrieval check", async (test) => {
    const page = await openHost();
    await expect.poll(() => alertTitle(page)).toBe("A proof has a problem");
    await expect.poll(() => page.getByTestId("storage-used").textContent()).toBe("312 GB used");

    await world(page, "folderGone");
    await expect.poll(() => alertTitle(page)).toBe("A proof has a problem · The storage folder cannot be used");
    expect((await alertItems(page)).at(-1)).toMatch(/^The storage folder D:\\VortanStorage\\vortan-storage is missing .* Put the folder back where it was, or reconnect its disk, and the node goes on by itself\.$/);
    await expect.poll(() => page.getByTestId("storage-used").count()).toBe(0);
    expect(await page.getByTestId("storage-free").count()).toBe(0);
    expect(await page.getByTestId("storage-unusable").textContent()).toBe("The figures of this folder come back once the node can read it again.");
    // Every shard would be refused meanwhile: the node keeps the offer out of matching, and the
    // switch keeps the user's "on" with the reason it waits.
    const waits =
      /^The storage folder D:\\VortanStorage\\vortan-storage is missing .* Your offer stays out of automatic matching until the node can use the folder again: put it back where it was, or reconnect its disk, and the offer is matched again by itself\.$/;
    await expect.poll(() => page.getByTestId("auto-match-held").textContent()).toMatch(waits);
    expect(await checked(page, "auto-match-toggle")).toBe(true);
    expect(await page.getByTestId("auto-match-toggle").isDisabled()).toBe(false);
    await page.getByTestId("offer-price").fill("4.50");
    await page.getByTestId("post-offer").click();
    await expect
      .poll(() => toast(page, "ok"))
      .toBe("Offer posted on the order book. Your offer stays out of automatic matching while the storage folder cannot be used. Put the folder back where it was, or reconnect its disk, and the offer is matched again by itself.");
    expect((await mockCalls(page, "post_offer")).at(-1)!.req).toMatchObject({ price: "4500000", auto_match: true });
    await expect.poll(() => page.getByTestId("auto-match-held").textContent()).toMatch(waits);
    expect(await checked(page, "auto-match-toggle")).toBe(true);
    await attachScreenshot(page, test, "storage folder missing");

    // A retrieval check opened meanwhile cannot be answered, and the alert says so and by when.
    await world(page, "challengeOpens", "8537", 5);
    await expect.poll(async () => (await alertItems(page)).at(-1)).toMatch(
      /^The data owner asked for part of the shard of order 8537 slot 5\. The node cannot answer it: The storage folder D:\\VortanStorage\\vortan-storage is missing .*\. Put the folder and its files back before the deadline; an answer missing at the deadline counts as a miss\.$/,
    );
    expect((await alertTimes(page)).at(-1)).toBe(`Deadline ${formatDateTime(MOCK_NOW_MS / 1000 + 180)}`);

    await world(page, "folderBack");
    await expect.poll(() => alertTitle(page)).toBe("A proof has a problem · A retrieval check is open");
    // The folder is back: the check can be answered, and the alert says that now.
    await expect
      .poll(async () => (await alertItems(page)).at(-1))
      .toBe("The data owner asked for part of the shard of order 8537 slot 5. The node answers on chain by itself; an answer missing at the deadline counts as a miss.");
    await expect.poll(() => page.getByTestId("storage-used").textContent()).toBe("312 GB used");
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(true);
    expect(await page.getByTestId("auto-match-toggle").isDisabled()).toBe(false);
    expect(await page.getByTestId("auto-match-held").count()).toBe(0);

    await world(page, "challengeOpens", "8537", 5);
    await expect.poll(() => alertTitle(page)).toBe("A proof has a problem · 2 retrieval checks are open");
    expect((await alertItems(page)).at(-1)).toBe(
      "The data owner asked for part of the shard of order 8537 slot 5. The node answers on chain by itself; an answer missing at the deadline counts as a miss.",
    );
    await attachScreenshot(page, test, "retrieval check open");
  });

  it("tells a check missed while the wallet stayed locked, on the lock screen and after the unlock", async (test) => {
    const page = await openHost();
    await world(page, "restartLocked");
    const due = page.getByTestId("lock-proofs-due");
    await expect
      .poll(() => due.textContent())
      .toBe("Hosting is paused until you unlock your wallet. Proofs are due for the contracts you host: unlock so that your node can sign them before their window closes.");

    await world(page, "checkMissedWhileLocked", "8537", 5);
    await expect
      .poll(() => due.textContent())
      .toBe("Hosting is paused until you unlock your wallet. A check was missed at 02 Oct, 09:00 UTC: no proof could be signed while the wallet was locked, and the market counted it against your contracts. Unlock now so that the next proofs are signed in time.");
    await attachScreenshot(page, test, "lock screen after a missed check");

    await page.getByTestId("unlock-password").fill("bishop walnut");
    await page.getByTestId("unlock").click();
    await page.locator('nav a[href="/host"]').click();
    await page.getByTestId("host-page").waitFor();
    await expect.poll(() => alertTitle(page)).toBe("2 proofs have problems");
    expect((await alertItems(page)).at(-1)).toMatch(
      /^The market counted a missed check at period \d+ for order 8537 slot 5: no proof of it was accepted before its window closed\. It cost 30% of that contract's collateral, paid to the data owner\. Another miss soon after ends the contract and pays the data owner all of the collateral left\. /,
    );
    await expect.poll(() => page.getByTestId("last-proof").textContent()).toBe("Check missed 02 Oct, 09:00 UTC: no proof was sent for it.");
    await expect.poll(() => page.getByTestId("contract-8537-5").locator(".badge").textContent()).toBe("Missed once");
    // The first miss sent 30 % of the 2.53 USDG locked to the data owner: the figures show what is left.
    const collateralCell = () => page.getByTestId("contract-8537-5").locator("td").nth(3).innerText();
    await expect.poll(collateralCell).toBe("1.771 / 2.53");
    await page.getByTestId("remove-storage").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "4 active contracts keep shards in this folder. Without them your node misses the next proofs: the first miss sends 30% of collateral to the data owner, the second sends all of it (7.247 USDG at risk). Hosting is switched off.",
    );
    await page.keyboard.press("Escape");
    await attachScreenshot(page, test, "hosting after a missed check");

    // The next check is proven: the miss's alert goes, and the last check is that proof.
    await world(page, "proofAccepted");
    await expect.poll(() => page.getByTestId("last-proof").textContent()).toBe("Last proof accepted 02 Oct, 09:00 UTC.");
    await expect.poll(() => page.getByTestId("proof-alert").count()).toBe(0);
  });

  it("tells a proof the market refused as the miss it counted, naming the contract and what it cost", async () => {
    const page = await openHost();
    await world(page, "proofRefused", "8537", 5);
    await expect.poll(() => alertTitle(page)).toBe("2 proofs have problems");
    expect((await alertItems(page)).at(-1)).toMatch(
      /^The market counted a missed check at period \d+ for order 8537 slot 5: the storage proof of that check failed\. The market refused the storage proof as invalid: the shard files it was made from could not be read as they were stored \(missing or changed\)\. Check that the storage folder and its files are in place\. It cost 30% of that contract's collateral, paid to the data owner\. Another miss soon after ends the contract and pays the data owner all of the collateral left\.$/,
    );
    // No deadline: the time it was counted.
    expect((await alertTimes(page)).at(-1)).toBe(formatDateTime(MOCK_NOW_MS / 1000));
  });

  it("says why an offer posted with Auto-match on while hosting is off went on chain without it", async () => {
    const page = await openHost("host_idle");
    await expect.poll(() => checked(page, "auto-match-toggle")).toBe(true);
    await page.getByTestId("offer-price").fill("4.50");
    await page.getByTestId("post-offer").click();
    await expect
      .poll(() => toast(page, "ok"))
      .toBe("Offer posted on the order book. Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.");
    expect((await mockCalls(page, "post_offer")).at(-1)!.req).toMatchObject({ auto_match: true });
    // The choice stays the user's, and the line under the switch keeps saying why it waits.
    await expect
      .poll(() => page.getByTestId("auto-match-held").textContent())
      .toBe("Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.");
    expect(await checked(page, "auto-match-toggle")).toBe(true);
  });
});
