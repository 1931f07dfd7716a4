// The hosting screen in Chromium against the simulated node (gallery build): the notices and
// blockers, the storage folder and its dialog, the hosting switch, the offer panel with its
// preview, posting and withdrawal, and the contract history.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { MarketSize } from "../../src/lib/mock/sample";
import type { FakeShellScript } from "../support/fake-shell";
import { MOCK_NOW_MS, attachScreenshot, emit, fieldError, mockCalls, release, screenSession, setAnswer, setSwitch, shellInvokes, unanswered, world, type ScreenOptions } from "./screens";

const galleryUrl = inject("galleryUrl");
const appUrl = inject("appUrl");
const session = screenSession();

async function openHost(mock: ScreenOptions["mock"] = "default"): Promise<Page> {
  const page = await session.open(new URL("host", galleryUrl).href, { mock, fixedTime: MOCK_NOW_MS });
  await page.getByTestId("storage-panel").waitFor();
  // The first host state has arrived once the offer form is enabled or its status names a reason.
  await expect.poll(() => mockCalls(page, "get_host_state").then((calls) => calls.length)).toBeGreaterThan(0);
  await expect.poll(() => page.getByTestId("hosting-toggle").evaluate((input) => input.closest(".toggle") !== null)).toBe(true);
  return page;
}

const toast = (page: Page, kind: "ok" | "error") => page.getByTestId(`toast-${kind}`).last().textContent();
const enabled = (page: Page, testid: string) => page.getByTestId(testid).isEnabled();

describe("the hosting screen", () => {
  it("shows the storage folder, the proof alert, the offer and the contracts", async (test) => {
    const page = await openHost();
    await expect.poll(() => page.getByTestId("storage-path").textContent()).toBe("D:\\VortanStorage\\vortan-storage");
    expect(await page.getByTestId("storage-used").textContent()).toBe("312 GB used");
    expect(await page.getByTestId("storage-allocated").textContent()).toBe("800 GB allocated");
    expect(await page.getByTestId("storage-free").textContent()).toBe("1.41 TB free on disk");
    expect(await page.getByTestId("proof-alert").locator(".title").textContent()).toBe("A proof has a problem");
    expect(await page.getByTestId("proof-alert").locator(".when").textContent()).toBe("30 Sep, 09:00 UTC");
    expect(await page.getByTestId("hosting-toggle").isChecked()).toBe(true);
    expect(await page.getByTestId("last-proof").textContent()).toBe("Last proof accepted 02 Oct, 08:59 UTC.");
    await expect.poll(() => page.getByTestId("offer-price").inputValue()).toBe("4.40");
    expect(await page.getByTestId("offer-capacity").inputValue()).toBe("488");
    expect(await page.getByTestId("offer-duration").locator("option:checked").textContent()).toBe("365 days");
    expect(await page.getByTestId("offer-tolerance").locator("option:checked").textContent()).toBe("5%");
    expect(await page.getByTestId("post-offer").textContent()).toBe("Update offer");
    expect(await page.getByTestId("metamask-notice").count()).toBe(0);
    await expect.poll(() => page.locator("[data-testid^=contract-8]").count()).toBe(7);
    await attachScreenshot(page, test, "hosting screen");
  });

  it("previews one contract of the typed offer and checks its fields", async () => {
    const page = await openHost();
    await expect.poll(() => page.getByTestId("offer-price").inputValue()).toBe("4.40");
    await page.getByTestId("offer-price").fill("4");
    await page.getByTestId("offer-capacity").fill("500");
    await page.getByTestId("offer-tolerance").selectOption({ label: "3%" });
    // The answer to the last of the three changes: price 4, 500 GB, 3 % below the price.
    await expect.poll(() => page.getByTestId("preview-revenue").textContent()).toBe("17.751 to 36.60 USDG");
    expect(await page.getByTestId("preview-collateral").textContent()).toBe("24.40 USDG");
    expect(await page.getByTestId("preview-gas").textContent()).toBe("0.0000026 ETH");
    expect((await mockCalls(page, "preview_offer")).at(-1)!.req).toEqual({
      price: "4000000", capacity_bytes: 500_000_000_000, max_duration: 105_120, tolerance_bps: 300,
    });
    // The offer may stand for the folder's free storage, its 800 GB less the 312 GB it holds: 488 GB
    // is fine, 500 GB is not, and then the preview is still asked for while the posting is not offered.
    expect(await fieldError(page, "offer-capacity").textContent()).toBe("At most 488 GB, the free space of your storage folder.");
    expect(await enabled(page, "post-offer")).toBe(false);
    await page.getByTestId("offer-capacity").fill("488");
    expect(await fieldError(page, "offer-capacity").count()).toBe(0);
    expect(await enabled(page, "post-offer")).toBe(true);
    await page.getByTestId("offer-capacity").fill("489");
    expect(await fieldError(page, "offer-capacity").textContent()).toBe("At most 488 GB, the free space of your storage folder.");
    await page.getByTestId("offer-capacity").fill("600");
    await expect.poll(async () => (await mockCalls(page, "preview_offer")).at(-1)!.req).toMatchObject({ capacity_bytes: 600_000_000_000 });

    const cases: [string, string, string | null, string | null][] = [
      ["0", "400", "Enter a price above zero.", null],
      ["1.1234567", "400", "Enter a price above zero.", null],
      ["", "400", null, null],
      ["4.40", "0", null, "Enter a capacity above zero."],
      ["4.40", "abc", null, "Enter a capacity above zero."],
      ["1,000.5", "400", null, null],
    ];
    for (const [price, capacity, priceError, capacityError] of cases) {
      await page.getByTestId("offer-price").fill(price);
      await page.getByTestId("offer-capacity").fill(capacity);
      const label = `${price} / ${capacity}`;
      expect(await fieldError(page, "offer-price").count(), label).toBe(priceError === null ? 0 : 1);
      if (priceError) expect(await fieldError(page, "offer-price").textContent(), label).toBe(priceError);
      expect(await fieldError(page, "offer-capacity").count(), label).toBe(capacityError === null ? 0 : 1);
      if (capacityError) expect(await fieldError(page, "offer-capacity").textContent(), label).toBe(capacityError);
      const valid = price !== "" && priceError === null && capacityError === null;
      expect(await enabled(page, "post-offer"), label).toBe(valid);
      if (!valid) await expect.poll(() => page.getByTestId("preview-collateral").textContent(), { message: label }).toBe("—");
    }
    await expect.poll(async () => ((await mockCalls(page, "preview_offer")).at(-1)!.req as { price: string }).price).toBe("1000500000");
  });

  it("keeps the offer's capacity, in a form left open and on the update of the price alone, once a shard has come in", async () => {
    const page = await openHost();
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("488");
    // 800 GB allocated and 313 GB held: less is free than the 488 GB offer, which still stands.
    await world(page, "shardStored", 1e9);
    await page.locator("[data-testid^=contract-97]").waitFor();
    await expect.poll(() => page.getByTestId("storage-used").textContent()).toBe("313 GB used");
    expect(await page.getByTestId("offer-capacity").inputValue()).toBe("488");
    expect(await fieldError(page, "offer-capacity").count(), "the form's own figure").toBe(0);
    expect(await enabled(page, "post-offer")).toBe(true);
    // Opened again, the form holds the offer as it stands.
    await page.locator(".shell .nav a[href='/rent']").click();
    await page.getByTestId("rent-page").waitFor();
    await page.locator(".shell .nav a[href='/host']").click();
    await page.getByTestId("offer-panel").waitFor();
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("488");
    expect(await fieldError(page, "offer-capacity").count()).toBe(0);
    // More than stands is held to the free storage, told rounded down.
    await page.getByTestId("offer-capacity").fill("489");
    expect(await fieldError(page, "offer-capacity").textContent()).toBe("At most 488 GB, the capacity your offer stands for now.");
    await page.getByTestId("offer-capacity").fill("488");
    await page.getByTestId("offer-price").fill("4.50");
    await page.getByTestId("post-offer").click();
    await expect.poll(() => toast(page, "ok")).toBe("Offer posted on the order book.");
    expect((await mockCalls(page, "post_offer")).at(-1)!.req).toMatchObject({ price: "4500000", capacity_bytes: 488_000_000_000 });
  });

  it("prefills the posted price to its last digit, so posting it again sends the same price", async () => {
    const page = await openHost("host_idle");
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("488");
    await page.getByTestId("offer-price").fill("4.405");
    await page.getByTestId("post-offer").click();
    await expect.poll(() => page.getByTestId("post-offer").textContent()).toBe("Update offer");
    await expect.poll(() => page.getByTestId("offer-price").inputValue()).toBe("4.405");
    await page.getByTestId("post-offer").click();
    await expect.poll(() => mockCalls(page, "post_offer").then((calls) => calls.length)).toBe(2);
    expect((await mockCalls(page, "post_offer")).map((call) => (call.req as { price: string }).price)).toEqual([
      "4405000",
      "4405000",
    ]);
  });

  it("posts an offer, updates it and withdraws it", async () => {
    const page = await openHost("host_idle");
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("488");
    // A first offer starts at the market's 24 h average.
    await expect.poll(() => page.getByTestId("offer-price").inputValue()).toBe("4.01923");
    expect(await page.getByTestId("offer-status").textContent()).toBe("Not on the order book yet.");
    expect(await page.getByTestId("post-offer").textContent()).toBe("Post offer");
    // Without an offer the switch only changes what the next posting sends.
    await setSwitch(page, "auto-match-toggle", false);
    expect(await mockCalls(page, "set_auto_match")).toEqual([]);
    await page.getByTestId("post-offer").click();
    await expect.poll(() => toast(page, "ok")).toBe("Offer posted on the order book.");
    expect((await mockCalls(page, "post_offer"))[0]!.req).toEqual({
      price: "4019230", capacity_bytes: 488_000_000_000, max_duration: 105_120, tolerance_bps: 500, auto_match: false,
    });
    await expect.poll(() => page.getByTestId("post-offer").textContent()).toBe("Update offer");
    await setSwitch(page, "auto-match-toggle", true);
    // Hosting is off here: the node keeps the offer out of matching, keeps the choice, and says why.
    await expect
      .poll(() => page.getByTestId("auto-match-held").textContent())
      .toBe("Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.");
    expect((await mockCalls(page, "set_auto_match"))[0]!.req).toEqual({ enabled: true });
    expect(await page.getByTestId("auto-match-toggle").isChecked()).toBe(true);
    await page.getByTestId("withdraw-offer").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "Your offer leaves the order book and no new orders will match you. Contracts you already hold keep running and keep their collateral locked.",
    );
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Offer withdrawn. Existing contracts keep running.");
    await expect.poll(() => page.getByTestId("post-offer").textContent()).toBe("Post offer");
    expect(await page.getByTestId("withdraw-offer").count()).toBe(0);
  });
});

describe("the offer and the room its storage has", () => {
  it("lowers the offer with the allocation, and proposes no more than the disk has free", async () => {
    const page = await openHost();
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("488");
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-alloc").waitFor();
    await dialog.getByTestId("storage-alloc").fill("400");
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "ok")).toBe("Storage location saved.");
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("88");
    await world(page, "diskFills", "D:\\", 61e9);
    await page.getByTestId("withdraw-offer").click();
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => page.getByTestId("post-offer").textContent()).toBe("Post offer");
    await expect.poll(() => page.getByTestId("offer-capacity").inputValue()).toBe("61");
  });
});

describe("a first offer", () => {
  // The market's price as the key figures give it: the 24 h average, or the lowest offer.
  it.each<[string, MarketSize, string]>([
    ["a small market's 24 h average", "small", "0.00103"],
    ["a large market's 24 h average", "large", "714,285.714285"],
    ["the lowest offer without matches", "sample", "3.20"],
  ])("starts at %s", async (_name, market, price) => {
    const page = await openHost({ scenario: "host_idle", market, matches: market !== "sample" });
    await expect.poll(() => page.getByTestId("offer-price").inputValue()).toBe(price);
    // A price the user typed stays, whatever the market does.
    await page.getByTestId("offer-price").fill("2.5");
    await page.getByTestId("offer-capacity").fill("100");
    expect(await page.getByTestId("offer-price").inputValue()).toBe("2.5");
  });
});

describe("blockers and the hosting switch", () => {
  it.each<[string, string[], boolean, boolean]>([
    ["metamask", ["metamask-notice"], false, false],
    ["no_wsl", ["wsl-notice"], false, true],
    ["host_idle", [], true, true],
  ])("%s: notices %j, switch enabled %s, offer fields enabled %s", async (scenario, notices, switchEnabled, fields) => {
    const page = await openHost(scenario);
    await expect.poll(() => enabled(page, "hosting-toggle")).toBe(switchEnabled);
    for (const notice of ["metamask-notice", "wsl-notice"]) {
      expect(await page.getByTestId(notice).count(), notice).toBe(notices.includes(notice) ? 1 : 0);
    }
    expect(await enabled(page, "offer-price")).toBe(fields === true && scenario !== "no_wsl");
    expect(await enabled(page, "offer-duration")).toBe(true);
  });

  it("metamask and missing WSL together: both notices, MetaMask first, nothing to choose", async () => {
    const page = await openHost({ scenario: "metamask", wsl_installed: false });
    await page.getByTestId("wsl-notice").waitFor();
    expect(await page.locator("[data-testid$=-notice]").evaluateAll((nodes) => nodes.map((node) => node.getAttribute("data-testid")))).toEqual([
      "metamask-notice", "wsl-notice",
    ]);
    expect(await enabled(page, "choose-storage")).toBe(false);
    expect(await enabled(page, "hosting-toggle")).toBe(false);
    expect(await page.getByTestId("offer-status").textContent()).toBe("Not on the order book yet.");
  });

  it("opens the WSL guide through the node", async () => {
    const page = await openHost("no_wsl");
    await page.getByTestId("wsl-guide").click();
    await expect.poll(() => mockCalls(page, "open_url")).toEqual([{ cmd: "open_url", req: { url: "https://learn.microsoft.com/windows/wsl/install" } }]);
  });

  // What the frame that first shows the folder shows of the switch and the offer: a click or a
  // figure typed in the frame after it acts on that, and nothing replaces it a moment later.
  type FolderFrame = { hosting: boolean | null; capacity: string | null };
  async function firstFolderFrame(mock: ScreenOptions["mock"]): Promise<FolderFrame> {
    const page = await session.open(new URL("host", galleryUrl).href, {
      mock,
      fixedTime: MOCK_NOW_MS,
      init: () => {
        const watched = window as unknown as { __folderFrame?: FolderFrame };
        new MutationObserver((_, observer) => {
          if (!document.querySelector('[data-testid="storage-path"]')) return;
          watched.__folderFrame = {
            hosting: document.querySelector<HTMLInputElement>('[data-testid="hosting-toggle"]')?.checked ?? null,
            capacity: document.querySelector<HTMLInputElement>('[data-testid="offer-capacity"]')?.value ?? null,
          };
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      },
    });
    const frame = () => page.evaluate(() => (window as unknown as { __folderFrame?: FolderFrame }).__folderFrame ?? null);
    await expect.poll(frame).not.toBeNull();
    return (await frame())!;
  }

  it("shows hosting on in the very frame that first shows the folder, when the node has it on", async () => {
    expect((await firstFolderFrame("default")).hosting).toBe(true);
  });

  it("fills the offer's capacity in the very frame that first shows the folder", async () => {
    expect((await firstFolderFrame("host_idle")).capacity).toBe("488");
  });

  it("switches hosting on and off, then reads the host state and status again", async () => {
    const page = await openHost("host_idle");
    const toggle = page.getByTestId("hosting-toggle");
    await expect.poll(() => toggle.isEnabled()).toBe(true);
    expect(await toggle.isChecked()).toBe(false);
    const statusReads = (await mockCalls(page, "get_status")).length;
    await setSwitch(page, "hosting-toggle", true);
    await expect.poll(() => toast(page, "ok")).toBe("Hosting is on.");
    await expect.poll(async () => (await mockCalls(page, "get_status")).length).toBe(statusReads + 1);
    await expect.poll(() => toggle.isChecked()).toBe(true);
    await setSwitch(page, "hosting-toggle", false);
    await expect.poll(() => toast(page, "ok")).toBe("Hosting is off.");
    // The switch follows the host state that is read again after the toast.
    await expect.poll(() => toggle.isChecked()).toBe(false);
  });

  it("asks before switching off while contracts are held, naming them", async () => {
    const page = await openHost();
    const toggle = page.getByTestId("hosting-toggle");
    await expect.poll(() => toggle.isChecked()).toBe(true);
    await setSwitch(page, "hosting-toggle", false);
    const consequence = page.getByTestId("confirm-consequence");
    await expect
      .poll(() => consequence.textContent())
      .toMatch(/^No new contract will come to you: your offer leaves automatic matching\. These 4 contracts keep being proven and served until they end: order \d+ slot \d+(, order \d+ slot \d+){3}\.$/);
    expect(await toggle.isChecked()).toBe(true);
    expect(await mockCalls(page, "set_hosting_enabled")).toEqual([]);
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Hosting is off. The contracts you hold are still proven until they end.");
    expect((await mockCalls(page, "set_hosting_enabled")).map((call) => call.req)).toEqual([{ enabled: false }]);
  });
});

describe("the storage folder", () => {
  it("warns before removal, then chooses a new folder on the disk with the most space", async (test) => {
    const page = await openHost();
    await expect.poll(() => page.locator("[data-testid^=contract-8]").count()).toBe(7);
    await page.getByTestId("remove-storage").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "4 active contracts keep shards in this folder. Without them your node misses the next proofs: the first miss sends 30% of collateral to the data owner, the second sends all of it (8.006 USDG at risk). Hosting is switched off.",
    );
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Storage location removed. Hosting is off.");
    await page.getByTestId("choose-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-folder").waitFor();
    expect(await dialog.locator(".disk.on .name").textContent()).toBe("Backup (E:)");
    expect(await dialog.getByTestId("storage-folder").inputValue()).toBe("E:\\VortanStorage");
    expect(await dialog.getByTestId("storage-alloc").inputValue()).toBe("500");
    expect(await dialog.locator(".disk .space").allTextContents()).toEqual(["118 GB free of 512 GB", "1.41 TB free of 2.00 TB", "3.65 TB free of 4.00 TB"]);
    await attachScreenshot(page, test, "storage dialog");
    await dialog.getByTestId("storage-folder").fill("E:\\Somewhere");
    await dialog.getByTestId("storage-alloc").fill("1.5");
    await dialog.getByText("Data (D:)").click();
    expect(await dialog.getByTestId("storage-folder").inputValue()).toBe("D:\\VortanStorage");
    expect(await dialog.getByTestId("storage-alloc").inputValue()).toBe("1.5");
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "ok")).toBe("Storage location saved.");
    expect((await mockCalls(page, "set_storage_location")).at(-1)!.req).toEqual({ path: "D:\\VortanStorage", allocated_bytes: 1_500_000_000 });
    await expect.poll(() => page.getByTestId("storage-path").textContent()).toBe("D:\\VortanStorage\\vortan-storage");
  });

  it("browses for the folder with the system's picker, and chooses the disk that holds it", async () => {
    const page = await openHost();
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-folder").waitFor();
    await dialog.getByTestId("browse-storage").click();
    await expect.poll(() => dialog.getByTestId("storage-folder").inputValue()).toBe("C:\\Users\\me\\Pictures\\site-photos");
    expect(await dialog.locator(".disk.on .name").textContent()).toBe("System (C:)");
    expect(await dialog.getByTestId("storage-shard-folder").textContent()).toBe(
      "Shards are kept in C:\\Users\\me\\Pictures\\site-photos\\vortan-storage",
    );
    expect((await mockCalls(page, "pick_upload_source")).map((call) => call.req)).toEqual([{ kind: "folder" }]);
  });

  it("keeps the dialog open with the node's refusal", async () => {
    const page = await openHost();
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    expect(await dialog.getByTestId("storage-folder").inputValue()).toBe("D:\\VortanStorage\\vortan-storage");
    // The folder set is where its shards already are, not a folder inside it.
    expect(await dialog.getByTestId("storage-shard-folder").textContent()).toBe("Shards are kept in D:\\VortanStorage\\vortan-storage");
    expect(await dialog.getByTestId("storage-alloc").inputValue()).toBe("800");
    expect(await dialog.locator(".disk.on .name").textContent()).toBe("Data (D:)");
    await dialog.getByTestId("storage-alloc").fill("300");
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "error")).toBe("Allocate at least the 312 GB already holding shards.");
    expect(await dialog.getByTestId("storage-alloc").inputValue()).toBe("300");
    await dialog.getByTestId("storage-alloc").fill("400");
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "ok")).toBe("Storage location saved.");
    expect(await page.getByTestId("toast-error").count()).toBe(0);
  });

  it("changes the room of the folder set in place, and keeps it where its contracts' shards are", async () => {
    const page = await openHost();
    await expect.poll(() => page.getByTestId("storage-allocated").textContent()).toBe("800 GB allocated");
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-alloc").fill("900");
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "ok")).toBe("Storage location saved.");
    expect((await mockCalls(page, "set_storage_location")).at(-1)!.req).toEqual({ path: "D:\\VortanStorage\\vortan-storage", allocated_bytes: 900e9 });
    await expect.poll(() => page.getByTestId("storage-allocated").textContent()).toBe("900 GB allocated");
    expect(await page.getByTestId("storage-used").textContent()).toBe("312 GB used");

    await page.getByTestId("change-storage").click();
    await dialog.getByText("Backup (E:)").click();
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "error")).toBe(
      "The shards of the contracts you hold are kept in D:\\VortanStorage\\vortan-storage, so the storage folder stays there until they have ended. You can change how much space it may fill: choose that folder again with another size.",
    );
    expect(await page.getByTestId("storage-path").textContent()).toBe("D:\\VortanStorage\\vortan-storage");
  });

  it("shows the node's refusal above the dialog's backdrop, where it can be read and dismissed", async () => {
    const page = await openHost();
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-alloc").fill("0");
    await page.getByTestId("save-storage").click();
    const error = page.getByTestId("toast-error").last();
    await error.waitFor();
    // What a pointer finds at the toast's middle is the toast, not the backdrop that blurs the page.
    const onTop = () =>
      error.evaluate((toast) => {
        const box = toast.getBoundingClientRect();
        const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
        return hit !== null && toast.contains(hit);
      });
    expect(await onTop()).toBe(true);
    expect(await page.getByTestId("toasts").count()).toBe(1);
    await error.getByRole("button").click();
    await expect.poll(() => page.getByTestId("toast-error").count()).toBe(0);
    expect(await dialog.evaluate((element) => (element as HTMLDialogElement).open)).toBe(true);

    // Closed, the dialog gives the toasts back to the frame.
    await dialog.getByTestId("storage-alloc").fill("0");
    await page.getByTestId("save-storage").click();
    await error.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".shell [data-testid=toasts] [data-testid=toast-error]").count()).toBe(1);
    expect(await page.getByTestId("toasts").count()).toBe(1);
  });

  it("shows the whole folder the node keeps shards in and takes only a full path", async () => {
    const page = await openHost();
    await page.getByTestId("change-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    await dialog.getByTestId("storage-folder").fill("D:\\Vortan");
    expect(await dialog.getByTestId("storage-shard-folder").textContent()).toBe("Shards are kept in D:\\Vortan\\vortan-storage");
    await dialog.getByTestId("storage-folder").fill("shards");
    const calls = (await mockCalls(page, "set_storage_location")).length;
    await page.getByTestId("save-storage").click();
    await expect.poll(() => toast(page, "error")).toBe("Enter a full path, starting at the root of a disk.");
    expect((await mockCalls(page, "set_storage_location")).length).toBe(calls);
  });
});

const cells = (page: Page, testid: string) =>
  page.getByTestId(testid).evaluate((row) => ({
    tone: row.className || null,
    cells: Array.from(row.querySelectorAll("td"), (cell) => (cell as HTMLElement).innerText),
  }));

describe("the contract history", () => {
  it("shows each contract's state and takes back an ended contract's collateral", async () => {
    const page = await openHost();
    await expect.poll(() => page.locator("[data-testid^=contract-8]").count()).toBe(7);
    expect(await cells(page, "contract-8537-5")).toEqual({
      tone: null,
      cells: ["#8537 / 5", "96.0 GB", "Active", "2.53 / 2.53", "0.84", "0.31", "1", "0", "30 Jan 2027\n09:00 UTC", ""],
    });
    expect(await cells(page, "contract-8574-10")).toEqual({
      tone: "warn",
      cells: ["#8574 / 10", "60.0 GB", "Missed once", "1.106 / 1.58", "0.39", "0.00", "—", "1", "30 Jan 2027\n09:00 UTC", ""],
    });
    expect((await cells(page, "contract-8722-6")).tone).toBe("danger");
    expect(await page.getByTestId("contract-8574-10").locator(".misses").count()).toBe(1);
    expect(await page.getByTestId("contract-8537-5").locator(".misses").count()).toBe(0);
    expect(await page.getByTestId("contract-8537-5").locator("strong").getAttribute("title")).toMatch(/^Data owner 0x[0-9a-f]{40}$/);
    expect(await page.getByTestId("withdraw-collateral").count()).toBe(1);

    await page.getByTestId("contract-8685-1").getByTestId("withdraw-collateral").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "0.24 USDG of collateral for order #8685, slot 1 returns to your wallet. The contract is closed for good and its shard can be deleted.",
    );
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("0.24 USDG returned to your wallet.");
    await expect.poll(() => page.getByTestId("contract-8685-1").locator(".badge").textContent()).toBe("Withdrawn");
    expect(await page.getByTestId("withdraw-collateral").count()).toBe(0);
  });

  it("hides its narrow columns when the order book takes room", async () => {
    const page = await openHost();
    await expect.poll(() => page.locator("[data-testid^=contract-8]").count()).toBe(7);
    const headers = () => page.getByTestId("contract-history").locator("th").allTextContents();
    expect(await headers()).toContain("Speed rank");
    await page.getByTestId("toggle-book").click();
    await page.getByTestId("order-ladder").waitFor();
    const width = await page.getByTestId("contract-history").evaluate((element) => element.getBoundingClientRect().width);
    const shown = await headers();
    expect(shown.includes("Speed rank"), `at ${width} px`).toBe(width > 860);
    expect(shown.includes("Speed reward"), `at ${width} px`).toBe(width > 770);
    expect(shown.includes("Shard"), `at ${width} px`).toBe(width > 670);
  });
});

// The embedded build against a scripted shell, whose answers the test changes before it sends the
// event that tells of the change, as the node does.
describe("the hosting screen follows the node", () => {
  const OWNER = `0x${"1a".repeat(20)}`;
  const status = (fields: Record<string, unknown> = {}) => ({
    onboarded: true, network_name: "Arbitrum devnode (local)", next_check: null, wallet: { kind: "in_node", address: OWNER },
    locks: { wallet: false, root_key: false }, backup: { confirmed: true, confirm_indices: null }, hosting_enabled: true,
    hosting_paused: null, ...fields,
  });
  const hostState = (fields: Record<string, unknown> = {}) => ({
    enabled: true, paused: null, blockers: [], offer: null, collateral_locked: "0", earned_total: "0", speed_reward_total: "0",
    alerts: [], last_proof: null,
    storage: { path: "/mnt/data/VortanStorage/vortan-storage", allocated_bytes: 400e9, used_bytes: 0, disk_free_bytes: 900e9 },
    ...fields,
  });
  const contract = {
    order_id: "7", slot: 0, owner: OWNER, shard_bytes: 2e9, price: "4400000", first_period: 10, duration: 12, step: 1, checks: 12,
    started_at: 1_790_931_600, expires_at: 1_790_935_200, status: "active", collateral: "1580000", collateral_remaining: "1580000",
    earned: "0", speed_reward: "0", speed_rank: null, speed_points: 0, miss_count: 0, withdrawable: false,
  };
  const shell = (): FakeShellScript => ({
    answers: {
      get_status: { result: status() },
      get_network_params: { result: { period_len: 300, testnet: true } },
      get_kpis: {
        result: {
          online: true, endpoint: "answering", peers: 1, market_price: null, market_price_source: "none", active_contracts_renter: 0, active_files: 0,
          active_contracts_provider: 0, total_spent: "0", total_compensated: "0", total_earned: "0", total_speed_reward: "0",
        },
      },
      get_host_state: { result: hostState() },
      list_host_contracts: { result: [] },
    },
  });

  // On Linux a user cannot make a folder at the top of the root disk: the node proposes one in the
  // home there, and the top of every other disk.
  it("proposes the node's folder for each disk: in the home on the root disk", async () => {
    const script = shell();
    script.answers.get_host_state = { result: hostState({ storage: null, blockers: ["no_storage"], enabled: false }) };
    script.answers.list_disks = {
      result: [
        { path: "/", label: "System", total_bytes: 500e9, free_bytes: 300e9, suggested_folder: "/home/ann/VortanStorage" },
        { path: "/mnt/data", label: "Data", total_bytes: 2e12, free_bytes: 100e9, suggested_folder: "/mnt/data/VortanStorage" },
      ],
    };
    const page = await session.open(new URL("host", appUrl).href, { shell: script, fixedTime: MOCK_NOW_MS });
    await page.getByTestId("choose-storage").click();
    const dialog = page.getByTestId("storage-dialog");
    const folder = dialog.getByTestId("storage-folder");
    await folder.waitFor();
    expect(await dialog.locator(".disk.on .name").textContent()).toBe("System");
    expect(await folder.inputValue()).toBe("/home/ann/VortanStorage");
    await dialog.getByText("Data", { exact: true }).click();
    expect(await folder.inputValue()).toBe("/mnt/data/VortanStorage");
    await dialog.getByText("System", { exact: true }).click();
    expect(await folder.inputValue()).toBe("/home/ann/VortanStorage");
  });

  // The market's price comes a moment after the host state. A user already in the price field,
  // who has selected the starting price to type over it, keeps what they type.
  it("leaves the price field to the user who is in it when the market's price comes", async () => {
    const script = shell();
    const kpis = script.answers.get_kpis as { result: Record<string, unknown> };
    script.answers.get_kpis = { result: { ...kpis.result, market_price: "4020000", market_price_source: "matched_24h" }, held: true };
    const page = await session.open(new URL("host", appUrl).href, { shell: script, fixedTime: MOCK_NOW_MS });
    const price = page.getByTestId("offer-price");
    await expect.poll(() => price.isEnabled()).toBe(true);
    await price.selectText();
    await expect.poll(() => release(page, "get_kpis")).toBe(true);
    await expect.poll(() => page.getByTestId("kpi-market").locator(".value").textContent()).toBe("4.02 USDG");
    // What the page does after painting the figures has run once two more frames have been drawn.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done)))));
    await page.keyboard.type("4.405");
    expect(await price.inputValue()).toBe("4.405");
  });

  // A switch turned off before the contracts have come waits for them and warns of those held,
  // however long the node takes to list them.
  it("asks before hosting goes off even when the contracts held come after the click", async () => {
    const script = shell();
    script.answers.list_host_contracts = { result: [contract], held: true };
    const page = await session.open(new URL("host", appUrl).href, { shell: script, fixedTime: MOCK_NOW_MS });
    const toggle = page.getByTestId("hosting-toggle");
    await expect.poll(() => toggle.isEnabled()).toBe(true);
    await expect.poll(() => toggle.isChecked()).toBe(true);
    await setSwitch(page, "hosting-toggle", false);
    // Every list asked for so far comes now.
    await expect.poll(async () => (await release(page, "list_host_contracts")) || (await unanswered(page, "list_host_contracts")) > 0).toBe(false);
    await expect.poll(() => page.getByTestId("confirm-consequence").textContent()).toContain("order 7 slot 0");
    expect((await shellInvokes(page)).includes("set_hosting_enabled")).toBe(false);
    expect(await toggle.isChecked()).toBe(true);
  });

  it("shows a new contract with the space it takes, and a pause, without being opened again", async () => {
    const page = await session.open(new URL("host", appUrl).href, { shell: shell(), fixedTime: MOCK_NOW_MS });
    await expect.poll(() => page.getByTestId("storage-used").textContent()).toBe("0 B used");

    // A shard came in and its slot was matched: the contract and the space it takes.
    const used = { storage: { path: "/mnt/data/VortanStorage/vortan-storage", allocated_bytes: 400e9, used_bytes: 2e9, disk_free_bytes: 898e9 } };
    await setAnswer(page, "get_host_state", hostState(used));
    await setAnswer(page, "list_host_contracts", [contract]);
    await emit(page, "node://host-contract-updated", contract);
    await expect.poll(() => page.getByTestId("contract-7-0").count()).toBe(1);
    await expect.poll(() => page.getByTestId("storage-used").textContent()).toBe("2.00 GB used");

    // Restarted with the wallet locked: the node says so in its status, and the page follows.
    const paused = "Hosting is paused until you unlock your wallet.";
    await setAnswer(page, "get_host_state", hostState({ ...used, paused }));
    await emit(page, "node://status", status({ hosting_paused: paused }));
    await expect.poll(() => page.getByTestId("hosting-paused").count()).toBe(1);
    // Unlocked: hosting runs again.
    await setAnswer(page, "get_host_state", hostState(used));
    await emit(page, "node://status", status());
    await expect.poll(() => page.getByTestId("hosting-paused").count()).toBe(0);
  });
});
