// The renting screen in Chromium: the files table, search, upload dialog, downloads, public links
// and compensation against the simulated node (gallery build), and the pushed progress events
// against a scripted shell bridge (embedded build).
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { encryptedSizeFor, formatDuration, formatUsdg, orderTerms, shardSizeFor } from "../../src/lib/format";
import type { FakeShellScript } from "../support/fake-shell";
import { MOCK_NOW_MS, attachScreenshot, emit, fieldError, mockCalls, rentShell, screenSession, setAnswer, shellInvokes, world, type ScreenOptions } from "./screens";
import { limit } from "./machine";

const appUrl = inject("appUrl");
const galleryUrl = inject("galleryUrl");

const session = screenSession();

async function openRent(options: ScreenOptions = { mock: "default" }, base = galleryUrl): Promise<Page> {
  const page = await session.open(new URL("rent", base).href, { fixedTime: MOCK_NOW_MS, ...options });
  await page.getByTestId("rent-page").locator("tbody tr[data-testid]").first().waitFor();
  return page;
}

const rowIds = (page: Page) =>
  page.getByTestId("rent-page").locator("tbody tr[data-testid]").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-testid")));

const rowSummary = (page: Page, testid: string) =>
  page.getByTestId(testid).evaluate((row) => ({
    status: row.querySelector(".badge")?.textContent ?? null,
    tone: row.className || null,
    actions: Array.from(row.querySelectorAll(".act"), (button) => button.getAttribute("data-testid")),
  }));

const toast = (page: Page, kind: "ok" | "error") => page.getByTestId(`toast-${kind}`).last().textContent();

describe("the files table", () => {
  it("lists uploads first, then orders, each with its status and actions", async (test) => {
    const page = await openRent({ mock: "uploads" });
    expect(await rowIds(page)).toEqual([
      "upload-u4", "upload-u3", "upload-u2", "upload-u1",
      "file-8712", "file-8650", "file-9033", "file-8801", "file-7420", "file-9002",
    ]);
    const expected: [string, string, string | null, string[]][] = [
      ["upload-u4", "Waiting", null, ["action-cancel_upload"]],
      ["upload-u3", "Preparing", null, ["action-cancel_upload"]],
      ["upload-u2", "Failed", "danger", ["action-retry", "action-remove"]],
      ["upload-u1", "Interrupted", null, ["action-retry", "action-remove"]],
      ["file-8712", "Stored", null, ["action-download", "action-public"]],
      ["file-8650", "Stored", null, ["action-download", "action-copy_link"]],
      ["file-9033", "Matching", null, ["action-download", "action-cancel", "action-public"]],
      ["file-8801", "At risk", "danger", ["action-download", "action-public"]],
      ["file-7420", "Expired", null, []],
      ["file-9002", "Cancelled", null, []],
    ];
    for (const [testid, status, tone, actions] of expected) {
      expect(await rowSummary(page, testid), testid).toEqual({ status, tone, actions });
    }
    const preparing = page.getByTestId("upload-u3");
    expect(await preparing.getByTestId("upload-percent").textContent()).toBe("42%");
    expect(await preparing.getByRole("progressbar").getAttribute("aria-label")).toBe("Preparing site-survey-2026.tar");
    expect(await page.getByTestId("upload-u2").getByTestId("upload-error").textContent()).toBe(
      "The file changed or was deleted while it was being prepared.",
    );
    const order = page.getByTestId("file-8801");
    expect(await order.getByTestId("file-expires").innerText()).toBe("04 Mar 2027\n09:00 UTC");
    expect(await order.locator(".two-lines").nth(1).innerText()).toBe("10.41\n+3.284");
    expect(await order.locator(".providers").getAttribute("title")).toBe("12 / 12");
    expect(await page.getByTestId("file-8650").getByTestId("public-mark").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Retry: tenant-ledger.xlsx" }).count()).toBe(1);
    expect(await page.getByTestId("retrieval-alert").locator(".title").textContent()).toBe("1 provider is answering a retrieval challenge");
    await attachScreenshot(page, test, "renting screen");
  });

  it("searches by name after a pause in typing, and says when nothing matches", async () => {
    const page = await openRent();
    const box = page.getByTestId("file-search");
    // Two edits 50 ms apart: only the second reaches the node.
    await box.evaluate(async (input: HTMLInputElement) => {
      for (const text of ["Rep", "Report"]) {
        input.value = text;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((done) => setTimeout(done, 50));
      }
    });
    await expect.poll(() => rowIds(page)).toEqual(["file-8712"]);
    const searches = (await mockCalls(page, "list_files")).slice(1).map((call) => call.req);
    expect(searches).toEqual([{ query: "Report" }]);
    await box.fill("zzz");
    await expect.poll(() => page.locator(".empty-row").textContent()).toBe("No file name contains “zzz”.");
    await box.fill("");
    await expect.poll(() => rowIds(page).then((ids) => ids.length)).toBe(6);
    const last = (await mockCalls(page, "list_files")).at(-1)!.req as Record<string, unknown>;
    expect(last.query).toBeUndefined();
  });

  it("cancels the unmatched part of an order after saying what it returns", async () => {
    const page = await openRent();
    await page.getByTestId("file-9033").getByTestId("action-cancel").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "3 unmatched slots will be cancelled and 3.3125 USDG returns to your wallet. Providers can no longer match them. The 9 matched slots keep storing your file.",
    );
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Unmatched part cancelled. 3.3125 USDG refunded.");
    await expect.poll(() => rowSummary(page, "file-9033")).toEqual({ status: "Stored", tone: null, actions: ["action-download", "action-public"] });
    expect(await page.getByTestId("confirm-dialog").locator(".sheet").count()).toBe(0);
  });

  it("names a slot taken by a provider that never got its shard, and checks that provider", async () => {
    const page = await openRent();
    const order = page.getByTestId("file-9033");
    const unsent = order.getByTestId("unsent-slot");
    expect(await unsent.count()).toBe(1);
    expect(await unsent.locator(".upload-error").textContent()).toMatch(
      /^Slot 5 was taken by 0x[0-9a-f]{40}, which never received its shard from this computer\.$/,
    );
    expect(await page.getByTestId("file-8712").getByTestId("unsent-slot").count()).toBe(0);
    await unsent.getByTestId("check-holder").click();
    await expect.poll(() => toast(page, "ok")).toBe(
      "The provider did not answer: a retrieval challenge is open on Arbitrum. Missing it counts against the slot.",
    );
    expect((await mockCalls(page, "check_slot_holder")).map((call) => call.req)).toEqual([{ order_id: "9033", slot: 4 }]);
  });
});

describe("uploads", () => {
  // The simulated node's picked file, as it inspects it: k 2, and shards for the k the terms choose.
  const FILE_BYTES = 48_200_000;
  const encrypted = encryptedSizeFor(FILE_BYTES);

  async function openUpload(page: Page, kind = "upload-file") {
    await page.getByTestId(kind).click();
    await page.getByTestId("quote-total").waitFor();
    return page.getByTestId("upload-dialog");
  }

  const lastQuote = async (page: Page) => (await mockCalls(page, "quote_order")).at(-1)!.req;

  it("shows the terms and the node's quote, and quotes again after every change", async (test) => {
    const page = await openRent();
    const dialog = await openUpload(page);
    expect(await dialog.getByTestId("upload-name").textContent()).toBe("board-minutes-2026.pdf");
    expect(await dialog.locator(".source .muted").textContent()).toBe("48.2 MB");
    // Three providers: k 1, and the shards of k 1 since the plan was made for k 2.
    const shard1 = shardSizeFor(encrypted, 1);
    expect(await lastQuote(page)).toEqual({ shard_bytes: shard1, k: 1, duration: 25_920, pricing: { mode: "market", slippage_bps: 300 } });
    // The third cheapest offer that fits, 3.60, raised by 3 %.
    const terms = orderTerms({ k: 1, duration: 25_920, periodLen: 300, price: 3_708_000, shardBytes: shard1 });
    expect(await dialog.getByTestId("quote-price").textContent()).toBe("3.708 USDG / TB·30d");
    expect(await dialog.getByTestId("quote-total").textContent()).toBe(formatUsdg(terms.total));
    expect(await dialog.getByTestId("quote-gas").textContent()).toBe("0.0000026 ETH");
    expect(await dialog.getByTestId("quote-checks").textContent()).toBe("30, every 3 days");
    expect(await dialog.getByTestId("shard-count").textContent()).toBe("3");
    expect(await dialog.locator(".help").first().textContent()).toBe("Any 1 of 3 rebuilds your file");
    expect(await page.getByTestId("place-order").isEnabled()).toBe(true);
    await attachScreenshot(page, test, "upload dialog");

    await dialog.getByTestId("providers").selectOption({ label: "6" });
    await expect.poll(() => lastQuote(page)).toMatchObject({ k: 2, shard_bytes: shardSizeFor(encrypted, 2) });
    expect(await dialog.locator(".help").first().textContent()).toBe("Any 2 of 6 rebuild your file");
    await dialog.getByTestId("duration").selectOption({ label: "1 hour · For fast demo" });
    await expect.poll(() => dialog.getByTestId("quote-checks").textContent()).toBe("12, every 5 min");
    expect(await dialog.getByTestId("quote-send-window").count()).toBe(0);
    await dialog.getByTestId("slippage").getByRole("radio", { name: "10%" }).click();
    await expect.poll(() => lastQuote(page)).toMatchObject({ duration: 12, pricing: { mode: "market", slippage_bps: 1_000 } });
  });

  it("shows the wallet's balance, refuses before the click a total beyond it, and keeps the duration chosen", async () => {
    const page = await openRent();
    const dialog = await openUpload(page);
    await expect.poll(() => dialog.getByTestId("upload-balance").textContent()).toBe("Wallet balance: 1,284.52 USDG");
    expect(await dialog.getByTestId("upload-short").count()).toBe(0);
    await dialog.getByTestId("pricing-mode").getByRole("radio", { name: "Set my price" }).click();
    await dialog.getByTestId("manual-price").fill("100000000");
    const short = dialog.getByTestId("upload-short");
    await short.waitFor();
    const total = await dialog.getByTestId("quote-total").textContent();
    expect(await short.locator(".title").textContent()).toBe(`Not enough USDG for this order: it locks ${total} and the wallet has 1,284.52 USDG.`);
    expect(await page.getByTestId("place-order").isEnabled()).toBe(false);
    await dialog.getByTestId("manual-price").fill("4");
    await expect.poll(() => short.count()).toBe(0);
    await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(true);

    await dialog.getByTestId("duration").selectOption({ label: "180 days" });
    await expect.poll(() => lastQuote(page)).toMatchObject({ duration: 51_840 });
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("upload-dialog").locator(".sheet").count()).toBe(0);
    const again = await openUpload(page);
    expect(await again.getByTestId("duration").locator("option:checked").textContent()).toBe("180 days");
    await expect.poll(() => lastQuote(page)).toMatchObject({ duration: 51_840 });
  });

  it("warns when a shard would take longer to send than its provider has, at the rate the node has sent at", async () => {
    // 200 KB/s: a shard of k 1 needs about 4 minutes, one of k 2 half that. An hour's order gives
    // a provider 3 minutes to take its shard; 90 days give it 30.
    const page = await openRent({ mock: { scenario: "default", send_rate: 200_000 } });
    const dialog = await openUpload(page);
    const warning = dialog.getByTestId("quote-send-window");
    expect(await warning.count()).toBe(0);
    await dialog.getByTestId("duration").selectOption({ label: "1 hour · For fast demo" });
    await expect.poll(() => warning.count()).toBe(1);
    const needed = formatDuration(shardSizeFor(encrypted, 1) / 200_000);
    expect(await warning.locator(".title").textContent()).toBe(
      `At the 200 KB/s this computer has sent shards at lately, each shard takes about ${needed} to send, longer than the 3 min a provider has to take it. Choose more providers for smaller shards, or a longer duration.`,
    );
    await dialog.getByTestId("providers").selectOption({ label: "6" });
    await expect.poll(() => warning.count()).toBe(0);
  });

  it.each<[string, string | null, boolean]>([
    ["0", "Enter a price above zero.", false],
    ["1.2345678", "Enter a price above zero.", false],
    ["1,5", null, true],
    // The simulated node quotes nothing to pay at a price of 0.
    ["", null, false],
  ])("a manual price of %j shows %j, Place order enabled %s", async (text, error, enabled) => {
    const page = await openRent();
    const dialog = await openUpload(page);
    await dialog.getByTestId("pricing-mode").getByRole("radio", { name: "Set my price" }).click();
    await dialog.getByTestId("manual-price").fill(text);
    await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(enabled);
    expect(await fieldError(page, "manual-price").count()).toBe(error === null ? 0 : 1);
    if (error !== null) expect(await fieldError(page, "manual-price").textContent()).toBe(error);
    const expectedPrice = text === "1,5" ? "15000000" : "0";
    await expect.poll(async () => ((await lastQuote(page)) as { pricing: unknown }).pricing).toEqual({ mode: "manual", price: expectedPrice });
  });

  // The window holds the total to the USDG balance itself; the network fee it leaves to the node.
  it("shows the node's refusal inside the dialog and keeps the terms", async () => {
    const page = await openRent();
    const dialog = await openUpload(page);
    await world(page, "balancesChange", "1284520000", "0");
    await dialog.getByTestId("pricing-mode").getByRole("radio", { name: "Set my price" }).click();
    await dialog.getByTestId("manual-price").fill("4");
    await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(true);
    await page.getByTestId("place-order").click();
    await expect
      .poll(() => dialog.getByTestId("upload-refused").locator(".title").textContent())
      .toMatch(/^Not enough ETH for the network fee: about [\d.]+ ETH is needed and the wallet has 0 ETH\.$/);
    expect(await page.getByTestId("toast-error").count()).toBe(0);
    expect(await dialog.getByTestId("manual-price").inputValue()).toBe("4");
    expect(await page.getByTestId("place-order").isEnabled()).toBe(true);
  });

  it("drops the refusal once the terms it was given for are no longer the ones shown", async () => {
    const page = await openRent();
    const dialog = await openUpload(page);
    await world(page, "balancesChange", "1284520000", "0");
    await dialog.getByTestId("pricing-mode").getByRole("radio", { name: "Set my price" }).click();
    await dialog.getByTestId("manual-price").fill("4");
    await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(true);
    await page.getByTestId("place-order").click();
    await dialog.getByTestId("upload-refused").waitFor();
    await dialog.getByTestId("manual-price").fill("0.5");
    await expect.poll(async () => ((await lastQuote(page)) as { pricing: unknown }).pricing).toEqual({ mode: "manual", price: "500000" });
    await expect.poll(() => page.getByTestId("place-order").isEnabled()).toBe(true);
    expect(await dialog.getByTestId("upload-refused").count()).toBe(0);
  });

  it("marks a folder's sizes as estimates", async () => {
    const page = await openRent();
    const dialog = await openUpload(page, "upload-folder");
    expect(await dialog.getByTestId("upload-name").textContent()).toBe("site-photos");
    expect(await dialog.locator(".source .muted").textContent()).toBe("3.14 GB, 214 files");
    expect(await dialog.getByTestId("shard-size").textContent()).toMatch(/^≈ .* each$/);
    expect(await dialog.getByTestId("quote-total").textContent()).toMatch(/^≈ [\d.,]+ USDG$/);
    expect(await dialog.getByTestId("quote-estimated").textContent()).toBe("Estimated: the exact size is known once the folder is packed.");
  });

  it("places the order, follows the upload's progress and announces the order", async () => {
    const page = await openRent({ mock: { scenario: "default", prepare_ms: 3_000 } });
    await openUpload(page);
    await page.getByTestId("place-order").click();
    await page.getByTestId("upload-dialog").locator(".sheet").waitFor({ state: "detached" });
    const placed = (await mockCalls(page, "start_upload")).at(-1)!.req;
    expect(placed).toEqual({ path: "C:\\Users\\me\\Documents\\board-minutes-2026.pdf", k: 1, price: "3708000", duration: 25_920 });
    const row = page.getByTestId("upload-u-1");
    await expect.poll(() => row.getByTestId("upload-percent").textContent()).toMatch(/^[1-9]\d%$/);
    await expect.poll(() => toast(page, "ok"), { timeout: limit(15_000) }).toMatch(/^Order #\d+ placed\. Shards are on their way to providers\.$/);
    await expect.poll(() => page.locator("tbody tr[data-testid^=upload-]").count()).toBe(0);
    await expect.poll(() => page.locator("tbody tr").first().locator(".badge").textContent()).toBe("Stored");
  });

  it.each<[string, ScreenOptions["mock"], string | null]>([
    ["waiting its turn", { scenario: "default", uploads_paused: true }, null],
    ["waiting in MetaMask", { scenario: "metamask", metamask_waits: true }, "Confirm in MetaMask"],
  ])("Cancel upload of an upload %s tells what became of it", async (_, mock, before) => {
    const page = await openRent({ mock });
    await openUpload(page);
    await page.getByTestId("place-order").click();
    await page.getByTestId("upload-dialog").locator(".sheet").waitFor({ state: "detached" });
    const row = page.getByTestId("upload-u-1");
    if (before) await expect.poll(() => row.locator(".badge").textContent()).toBe(before);
    await row.getByTestId("action-cancel_upload").click();
    if (!before) {
      await expect.poll(() => toast(page, "ok")).toBe(
        "board-minutes-2026.pdf: upload cancelled. Its temporary files are deleted and nothing was charged.",
      );
      await expect.poll(() => row.count()).toBe(0);
      return;
    }
    // The prompt open in MetaMask can still be confirmed and paid: the row stays MetaMask's, its
    // badge and its text agree, and so does the window, with no word of a cancel done.
    const why =
      "Cancel asked, but MetaMask still holds the request for this order. Reject it there and the upload is cancelled; confirm it there and the order is placed and paid, and the upload goes on.";
    await expect.poll(() => row.getByTestId("upload-error").textContent()).toBe(why);
    expect(await row.locator(".badge").textContent()).toBe("Confirm in MetaMask");
    await expect.poll(() => page.getByTestId("toast-info").last().textContent()).toBe(`board-minutes-2026.pdf: ${why}`);
    expect(await page.getByTestId("toast-ok").count()).toBe(0);
    expect(await rowSummary(page, "upload-u-1")).toMatchObject({ actions: ["action-cancel_upload"] });
  });

  it("opening again after Cancel starts a new pick", async () => {
    const page = await openRent();
    await openUpload(page);
    await page.getByTestId("upload-dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("upload-dialog").locator(".sheet").waitFor({ state: "detached" });
    await openUpload(page);
    await expect.poll(async () => (await mockCalls(page, "pick_upload_source")).length).toBe(2);
  });
});

describe("downloads and public links", () => {
  it("downloads a stored file and shows each provider's answer", async (test) => {
    const page = await openRent();
    await page.getByTestId("file-8712").getByTestId("action-download").click();
    const dialog = page.getByTestId("download-dialog");
    await dialog.getByTestId("download-done").waitFor();
    expect(await dialog.locator("h2").textContent()).toBe("Downloaded q3-2026-audit-report.pdf");
    expect(await dialog.locator(".head p").textContent()).toBe("2 of 2 shards needed");
    expect(await dialog.getByTestId("download-provider").evaluateAll((rows) => rows.map((row) => (row as HTMLElement).innerText.split("\n").slice(1)))).toEqual([
      ["180 ms", "Delivered"],
      ["225 ms", "Delivered"],
      ["Not needed"],
      ["Not needed"],
    ]);
    expect(await dialog.getByTestId("download-done").textContent()).toBe("Saved to C:\\Users\\me\\Downloads\\q3-2026-audit-report.pdf");
    expect((await mockCalls(page, "download_file")).map((call) => call.req)).toEqual([{ order_id: "8712", dest_dir: null }]);
    await attachScreenshot(page, test, "download dialog");
    await page.keyboard.press("Escape");
    await page.getByTestId("file-8712").getByTestId("action-download").click();
    await expect.poll(async () => (await mockCalls(page, "download_file")).length).toBe(2);
  });

  it("a download that fails says that it failed and has ended, with the node's reason", async (test) => {
    const page = await openRent();
    await world(page, "holdersSilent", "8712");
    await page.getByTestId("file-8712").getByTestId("action-download").click();
    const dialog = page.getByTestId("download-dialog");
    const failed = dialog.getByTestId("download-failed");
    await failed.waitFor();
    expect(await failed.locator(".title").textContent()).toBe("The download failed and has ended.");
    // No provider answered: the reason says that no shard came, beside a "No answer" for each.
    expect(await failed.locator(".text").textContent()).toBe("No provider sent a shard of this file, so it could not be rebuilt.");
    const badges = await dialog.getByTestId("download-provider").evaluateAll((rows) => rows.map((row) => (row as HTMLElement).innerText.split("\n").at(-1)));
    expect(badges.length).toBeGreaterThan(0);
    expect(new Set(badges)).toEqual(new Set(["No answer"]));
    expect(await dialog.locator("h2").textContent()).toBe("Could not download q3-2026-audit-report.pdf");
    // Nothing counts shards any more: the node's last word names no shard needed.
    expect(await dialog.locator(".download .head").count()).toBe(0);
    expect(await dialog.getByTestId("download-done").count()).toBe(0);
    expect(await dialog.getByTestId("download-provider").locator(".badge").allTextContents()).toEqual(["No answer", "No answer", "No answer", "No answer"]);
    await attachScreenshot(page, test, "failed download");
  });

  it("makes a file public and copies its link", async () => {
    const page = await openRent({ mock: "default", permissions: ["clipboard-read", "clipboard-write"] });
    await page.getByTestId("file-8712").getByTestId("action-public").click();
    expect(await page.getByTestId("confirm-dialog").locator("h2").textContent()).toBe("Make this file public?");
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("File is public. Link copied to clipboard.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/public/8712");
    await expect.poll(() => rowSummary(page, "file-8712")).toEqual({ status: "Stored", tone: null, actions: ["action-download", "action-copy_link"] });
    await page.evaluate(() => navigator.clipboard.writeText(""));
    await page.getByTestId("file-8650").getByTestId("action-copy_link").click();
    await expect.poll(() => toast(page, "ok")).toBe("Public link copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("/public/8650");
  });

  it("shows the link in the error when the clipboard refuses it", async () => {
    const page = await openRent({ mock: "default" });
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
    });
    await page.getByTestId("file-8650").getByTestId("action-copy_link").click();
    await expect.poll(() => toast(page, "error")).toBe("Could not copy the link. Copy it from here: /public/8650");
  });
});

describe("compensation", () => {
  it("claims once, then has nothing overdue; the warning opens the challenges", async (test) => {
    const page = await openRent();
    await page.getByTestId("open-compensation").click();
    const dialog = page.getByTestId("compensation-dialog");
    await expect.poll(() => dialog.getByTestId("compensation-row").count()).toBe(4);
    // A claim that may find nothing to report is not the dialog's main action.
    expect(await page.getByTestId("claim-compensation").getAttribute("class")).toBe("btn secondary m");
    await page.getByTestId("claim-compensation").click();
    await expect.poll(() => toast(page, "ok")).toBe("Reported 1 missed proof. 2.236 USDG received.");
    await expect.poll(() => dialog.getByTestId("compensation-row").count()).toBe(5);
    await attachScreenshot(page, test, "compensation dialog");
    await page.getByTestId("claim-compensation").click();
    await expect.poll(() => toast(page, "ok")).toBe("Nothing overdue to report.");
    await page.keyboard.press("Escape");
    await page.getByTestId("retrieval-alert").getByRole("button", { name: "View challenges" }).click();
    expect(await dialog.getByTestId("compensation-tabs").getByRole("radio", { checked: true }).textContent()).toBe("Retrieval challenges");
    expect(await dialog.locator("tbody tr").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-testid")))).toEqual([
      "challenge-open", "challenge-answered", "challenge-missed",
    ]);
    expect(await page.getByTestId("claim-compensation").count()).toBe(0);
  });

  it("tells the reports that wait for approval in MetaMask until a claim has asked again", async (test) => {
    const page = await openRent({ mock: "metamask_reports" });
    const alert = page.getByTestId("reports-alert");
    expect(await alert.locator(".title").textContent()).toBe("2 missed-proof reports wait for your approval");
    expect(await alert.innerText()).toContain(
      "MetaMask did not send them: the requests were rejected or timed out. The providers' penalties are paid to you only once they are sent. Claim compensation asks MetaMask again, once for each report.",
    );
    await attachScreenshot(page, test, "reports waiting for approval");
    await alert.getByRole("button", { name: "Claim compensation" }).click();
    const dialog = page.getByTestId("compensation-dialog");
    await dialog.getByTestId("claim-compensation").click();
    await expect.poll(() => toast(page, "ok")).toBe("Reported 3 missed proofs. 2.236 USDG received.");
    await page.keyboard.press("Escape");
    await expect.poll(() => alert.count()).toBe(0);
  });

  it("keeps telling them while MetaMask turns the reports down again, and the claim says it sent none of them", async (test) => {
    const page = await openRent({ mock: { scenario: "metamask_reports", metamask_reject: true, reports_awaiting_approval: 1 } });
    const alert = page.getByTestId("reports-alert");
    expect(await alert.locator(".title").textContent()).toBe("A missed-proof report waits for your approval");
    await alert.getByRole("button", { name: "Claim compensation" }).click();
    const claim = page.getByTestId("compensation-dialog").getByTestId("claim-compensation");
    await claim.click();
    await expect.poll(() => toast(page, "error")).toBe(
      "Reported 1 missed proof. 2.236 USDG received. Not every report could be sent. User rejected the request. " +
        "Reports not sent are kept, and Claim compensation tries them again.",
    );
    await attachScreenshot(page, test, "a claim that sent only some reports");
    await claim.click();
    await expect.poll(() => toast(page, "error")).toBe(
      "No missed-proof report could be sent. User rejected the request. " +
        "Reports not sent are kept, and Claim compensation tries them again.",
    );
    expect(await page.getByTestId("toast-ok").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(await alert.locator(".title").textContent()).toBe("A missed-proof report waits for your approval");
  });
});

describe("the claim with nothing to claim", () => {
  const challenge = (status: string) => ({
    challenge_id: "1", order_id: "42", file_name: "ledger.pdf", slot: 0, provider: null, leaf_start: 0, leaf_count: 4,
    opened_at: 1_790_931_600, deadline: 1_790_935_200, status, refund: "0",
  });
  // What the node holds, whether Claim compensation can be pressed, and the reason told beside it.
  const cases: [string, { files: string[]; challenges: string[]; waiting: number }, boolean][] = [
    ["stored files, answered and missed challenges", { files: ["stored", "expired"], challenges: ["answered", "missed"], waiting: 0 }, false],
    ["no file at all", { files: [], challenges: [], waiting: 0 }, false],
    ["a file at risk", { files: ["stored", "at_risk"], challenges: [], waiting: 0 }, true],
    ["an open retrieval challenge", { files: ["stored"], challenges: ["open"], waiting: 0 }, true],
    ["reports waiting for approval", { files: ["stored"], challenges: [], waiting: 1 }, true],
  ];
  it.each(cases)("%s", async (_name, held, enabled) => {
    const files = held.files.map((status, index) => ({ ...ORDER, order_id: String(42 + index), name: `file-${index}.pdf`, status }));
    const script = rentShell(files);
    script.answers.list_retrieval_challenges = { result: held.challenges.map(challenge) };
    script.answers.list_compensations = { result: [] };
    const status = (script.answers.get_status as { result: Record<string, unknown> }).result;
    status.reports_awaiting_approval = held.waiting;
    const page = await session.open(new URL("rent", appUrl).href, { fixedTime: MOCK_NOW_MS, shell: script });
    await page.getByTestId("rent-page").waitFor();
    await page.getByTestId("open-compensation").click();
    const dialog = page.getByTestId("compensation-dialog");
    const claim = dialog.getByTestId("claim-compensation");
    if (enabled) {
      await expect.poll(() => claim.isDisabled()).toBe(false);
      expect(await dialog.getByTestId("claim-none").count()).toBe(0);
    } else {
      await dialog.getByTestId("claim-none").waitFor();
      expect(await claim.isDisabled()).toBe(true);
      const reason = "Nothing to claim: no proof is overdue on your files and no retrieval challenge is open.";
      expect(await dialog.getByTestId("claim-none").textContent()).toBe(reason);
      const described = await claim.getAttribute("aria-describedby");
      expect(await page.locator(`[id="${described}"]`).textContent()).toBe(reason);
    }
  });

  // The node's status and claim answers as they come while a report waits: for gas, of an order
  // that has ended (no file at risk any more), or in the hands of the node's own watch.
  const opened = async (status: Record<string, unknown>, claimAnswer?: Record<string, unknown>) => {
    const script = rentShell([{ ...ORDER, status: "expired" }]);
    script.answers.list_retrieval_challenges = { result: [] };
    script.answers.list_compensations = { result: [] };
    Object.assign((script.answers.get_status as { result: Record<string, unknown> }).result, status);
    if (claimAnswer) script.answers.claim_compensation = { result: claimAnswer };
    const page = await session.open(new URL("rent", appUrl).href, { fixedTime: MOCK_NOW_MS, shell: script });
    await page.getByTestId("rent-page").waitFor();
    await page.getByTestId("open-compensation").click();
    return page;
  };

  it("says a report of an ended order waits for gas, and lets the claim send it again", async (test) => {
    const page = await opened({ reports_unsent: 1, report_unsent_reason: "Not enough ETH to pay the network fee." });
    const dialog = page.getByTestId("compensation-dialog");
    const claim = dialog.getByTestId("claim-compensation");
    await expect.poll(() => claim.isDisabled()).toBe(false);
    const waiting = "A missed-proof report waits to be sent. Not enough ETH to pay the network fee.";
    expect(await dialog.getByTestId("claim-waiting").textContent()).toBe(waiting);
    expect(await dialog.getByTestId("claim-none").count()).toBe(0);
    const described = await claim.getAttribute("aria-describedby");
    expect(await page.locator(`[id="${described}"]`).textContent()).toBe(waiting);
    await attachScreenshot(page, test, "a report waiting for gas");
  });

  it("says the report the watch is sending is being sent now, not that nothing is overdue", async () => {
    const answer = { reported: 0, received: "0", sending: 1, tx_hashes: [], failure: null };
    const page = await opened({ reports_awaiting_approval: 1 }, answer);
    await page.getByTestId("compensation-dialog").getByTestId("claim-compensation").click();
    await expect
      .poll(() => toast(page, "ok"))
      .toBe("A missed-proof report is being sent now; its payment shows in the history once it is mined.");
  });
});

// A scripted node: one order and one upload, whose list the test replaces before each push.
const ORDER = {
  order_id: "42", name: "ledger.pdf", size_bytes: 1_000_000, created_at: 1_790_931_600, expires_at: null, price: "4000000",
  duration: 25_920, step: 864, checks: 30, k: 1, total_slots: 3, matched_slots: 0, open_slots: 3, paid: "0", refunded: "0", proofs_accepted: 0, proofs_missed: 0,
  locked: "3000", status: "matching", is_public: false, public_url: null, unsent_slots: [], stalled_slots: [],
};
const UPLOAD = {
  order_id: null, upload_id: "7", name: "photos.tar", kind: "folder", size_bytes: 2_000_000, created_at: 1_790_931_600,
  status: "preparing", percent: 40, error: null, price: "4000000", duration: 25_920, k: 1, total_slots: 3,
};

function shell(files: unknown[]): FakeShellScript {
  const script = rentShell(files);
  script.answers.download_file = { result: { job_id: "job-mine", order_id: "42" } };
  return script;
}

const listFilesCount = async (page: Page) => (await shellInvokes(page)).filter((command) => command === "list_files").length;

describe("a file list that cannot be had", () => {
  it("says the node's reason instead of there being no files, until a list comes", async () => {
    const script = rentShell([]);
    script.queued = { list_files: [{ reject: { code: "DATABASE", message: "The database is busy. Try again." } }] };
    // No row comes at first, so the page is opened without waiting for one.
    const page = await session.open(new URL("rent", appUrl).href, { fixedTime: MOCK_NOW_MS, shell: script });
    await page.getByTestId("rent-page").waitFor();
    const shown = (text: string) => page.getByText(text, { exact: true }).count();
    await expect.poll(() => shown("The database is busy. Try again.")).toBe(1);
    expect(await shown("No files yet. Upload a file or folder to place your first storage order.")).toBe(0);
    await page.getByTestId("file-search").fill("x");
    await page.getByTestId("file-search").fill("");
    await expect.poll(() => shown("No files yet. Upload a file or folder to place your first storage order.")).toBe(1);
    expect(await shown("The database is busy. Try again.")).toBe(0);
  });
});

describe("an order no provider takes", () => {
  // Slots 1 to 3 open, every send refused long after the placement: one provider is to be asked
  // again, so the node keeps trying.
  const STALLED = {
    ...ORDER, locked: "30000000",
    stalled_slots: [{ slot: 0, providers: 2, retrying: true }, { slot: 1, providers: 1, retrying: false }, { slot: 2, providers: 1, retrying: false }],
  };

  it("says the refund of the unmatched part to its last digit", async () => {
    const script = shell([{ ...STALLED, locked: "12345678" }]);
    script.answers.cancel_order = { result: { tx_hash: `0x${"ab".repeat(32)}`, gas_paid: "1000", cancelled_slots: 3, refunded: "12345678" } };
    const page = await openRent({ shell: script }, appUrl);
    await page.getByTestId("file-42").getByTestId("stalled-cancel").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "3 unmatched slots will be cancelled and 12.345678 USDG returns to your wallet. Providers can no longer match them. Nothing of this file stays stored.",
    );
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Unmatched part cancelled. 12.345678 USDG refunded.");
  });

  it("says why under its status and offers the cancellation that returns its payment", async (test) => {
    const script = shell([STALLED]);
    script.answers.cancel_order = { result: { tx_hash: `0x${"ab".repeat(32)}`, gas_paid: "1000", cancelled_slots: 3, refunded: "30000000" } };
    const page = await openRent({ shell: script }, appUrl);
    const row = page.getByTestId("file-42");
    const stalled = row.getByTestId("stalled-slots");
    expect(await stalled.locator(".upload-error").textContent()).toBe(
      "3 slots not taken: every provider tried refused their shards or could not be reached. This computer keeps trying; cancelling the unmatched part returns its payment to your wallet.",
    );
    expect(await rowSummary(page, "file-42")).toEqual({ status: "Matching", tone: null, actions: ["action-cancel"] });
    await attachScreenshot(page, test, "an order no provider takes");

    await setAnswer(page, "list_files", [{ ...STALLED, stalled_slots: [{ slot: 1, providers: 1, retrying: false }] }]);
    await emit(page, "node://order-progress", { order_id: "42", stage: "matching", matched_slots: 0, total_slots: 3 });
    await expect.poll(() => stalled.locator(".upload-error").textContent()).toBe(
      "1 slot not taken: every provider tried refused its shard or could not be reached, and this computer has stopped sending it there. Cancelling the unmatched part returns its payment to your wallet.",
    );

    await stalled.getByTestId("stalled-cancel").click();
    expect(await page.getByTestId("confirm-consequence").textContent()).toBe(
      "3 unmatched slots will be cancelled and 30.00 USDG returns to your wallet. Providers can no longer match them. Nothing of this file stays stored.",
    );
    await setAnswer(page, "list_files", [{ ...STALLED, status: "cancelled", open_slots: 0, total_slots: 0, refunded: "30000000", stalled_slots: [] }]);
    await page.getByTestId("confirm-action").click();
    await expect.poll(() => toast(page, "ok")).toBe("Unmatched part cancelled. 30.00 USDG refunded.");
    const cancels = (await page.evaluate(() =>
      (window as unknown as { __fakeShell: { invokes: { command: string; args: unknown }[] } }).__fakeShell.invokes,
    )).filter((entry) => entry.command === "cancel_order");
    expect(cancels).toHaveLength(1);
    expect(JSON.stringify(cancels[0]!.args)).toContain(`"order_id":"42"`);
    await expect.poll(() => rowSummary(page, "file-42")).toEqual({ status: "Cancelled", tone: null, actions: [] });
    expect(await row.getByTestId("stalled-slots").count()).toBe(0);
  });
});

describe("an order's money and risk", () => {
  const STORED = { ...ORDER, status: "stored", matched_slots: 3, open_slots: 0, locked: "30000000" };
  const money = async (page: Page) => {
    const row = page.getByTestId("file-42");
    return [await row.getByTestId("file-paid").textContent(), await row.getByTestId("file-refunded").textContent()];
  };

  it("tells what was paid and refunded to the last base unit, and the risk once the node reports it", async (test) => {
    const page = await openRent({ shell: shell([{ ...STORED, paid: "1234567", refunded: "0" }]) }, appUrl);
    expect(await money(page)).toEqual(["1.234567", "+0.00"]);
    expect(await rowSummary(page, "file-42")).toMatchObject({ status: "Stored", tone: null });

    // Its providers stopped proving: a penalty came back, and the row is reloaded on the node's word.
    await setAnswer(page, "list_files", [{ ...STORED, status: "at_risk", paid: "15000", refunded: "24" }]);
    await emit(page, "node://order-progress", { order_id: "42", stage: "matched", matched_slots: 3, total_slots: 3 });
    await expect.poll(() => money(page)).toEqual(["0.015", "+0.000024"]);
    expect(await rowSummary(page, "file-42")).toMatchObject({ status: "At risk", tone: "danger" });
    await attachScreenshot(page, test, "an order at risk with its small sums");
  });

  it("tells each file's checks, the proofs accepted and the checks missed, whatever the proofs paid", async () => {
    const page = await openRent({ shell: shell([{ ...STORED, proofs_accepted: 0, proofs_missed: 0 }]) }, appUrl);
    const checks = () => page.getByTestId("file-42").getByTestId("file-checks");
    await expect.poll(() => rowSummary(page, "file-42")).toMatchObject({ status: "Stored" });
    expect(await checks().count()).toBe(0);

    // Nine proofs of a small file whose share for the provider is nothing yet.
    await setAnswer(page, "list_files", [{ ...STORED, paid: "0", proofs_accepted: 9, proofs_missed: 0 }]);
    await emit(page, "node://order-progress", { order_id: "42", stage: "matched", matched_slots: 3, total_slots: 3 });
    await expect.poll(() => checks().textContent()).toBe("9 proofs accepted");
    expect(await money(page)).toEqual(["0.00", "+0.00"]);

    await setAnswer(page, "list_files", [{ ...STORED, status: "at_risk", proofs_accepted: 9, proofs_missed: 1 }]);
    await emit(page, "node://order-progress", { order_id: "42", stage: "matched", matched_slots: 3, total_slots: 3 });
    await expect.poll(() => checks().textContent()).toBe("9 proofs accepted · 1 missed");
    expect(await checks().getAttribute("title")).toBe(
      "Proofs of this file the market accepted, and checks that passed their window without one.",
    );
  });
});

describe("pushed progress", () => {
  it("reloads on order progress, moves an upload in place within its status, and announces a placed order", async () => {
    const page = await openRent({ shell: shell([UPLOAD, ORDER]) }, appUrl);
    const listens = () => page.evaluate(() => (window as unknown as { __fakeShell: { listens: string[] } }).__fakeShell.listens);
    await expect.poll(listens).toEqual(expect.arrayContaining(["node://order-progress", "node://upload-progress"]));
    let loads = await listFilesCount(page);

    await setAnswer(page, "list_files", [UPLOAD, { ...ORDER, matched_slots: 2, open_slots: 1 }]);
    await emit(page, "node://order-progress", { order_id: "42", stage: "matching", matched_slots: 2, total_slots: 3 });
    await expect.poll(() => page.getByTestId("file-42").locator(".providers").getAttribute("title")).toBe("2 / 3");
    expect(await listFilesCount(page)).toBe((loads += 1));

    for (const percent of [60, 55]) {
      await emit(page, "node://upload-progress", { upload_id: "7", status: "preparing", percent, order_id: null, error: null });
    }
    await expect.poll(() => page.getByTestId("upload-7").getByTestId("upload-percent").textContent()).toBe("60%");
    await page.waitForTimeout(100);
    expect(await listFilesCount(page)).toBe(loads);

    await setAnswer(page, "list_files", [{ ...UPLOAD, status: "placing", percent: 100 }, ORDER]);
    await emit(page, "node://upload-progress", { upload_id: "7", status: "placing", percent: 100, order_id: null, error: null });
    await expect.poll(() => page.getByTestId("upload-7").locator(".badge").textContent()).toBe("Placing order");
    expect(await listFilesCount(page)).toBe((loads += 1));

    await setAnswer(page, "list_files", [{ ...ORDER, order_id: "43", name: "photos.tar" }, ORDER]);
    await emit(page, "node://upload-progress", { upload_id: "7", status: null, percent: 100, order_id: "43", error: null });
    await expect.poll(() => toast(page, "ok")).toBe("Order #43 placed. Shards are on their way to providers.");
    await expect.poll(() => rowIds(page)).toEqual(["file-43", "file-42"]);
  });

  it("a download follows its own job only: another job's end does not end it", async () => {
    const stored = { ...ORDER, status: "stored", matched_slots: 3, open_slots: 0 };
    const page = await openRent({ shell: shell([stored]) }, appUrl);
    await page.getByTestId("file-42").getByTestId("action-download").click();
    const listeners = () =>
      page.evaluate(() => (window as unknown as { __fakeShell: { listenerCount(e: string): number } }).__fakeShell.listenerCount("node://download-progress"));
    await expect.poll(async () => (await shellInvokes(page)).includes("download_file")).toBe(true);
    await expect.poll(listeners).toBe(1);
    const progress = (job: string, received: number, done: boolean) => ({
      job_id: job, order_id: "42", shards_received: received, shards_needed: 1, done, saved_to: done ? `C:\\out\\${job}` : null,
      providers: [{ provider: `0x${"5e".repeat(20)}`, slot: 0, state: done ? "delivered" : "requested", ms: done ? 90 : null }],
    });
    await emit(page, "node://download-progress", progress("job-other", 1, true));
    await page.waitForTimeout(100);
    expect(await listeners()).toBe(1);
    expect(await page.getByTestId("download-provider").count()).toBe(0);
    expect(await page.getByTestId("download-done").count()).toBe(0);
    await emit(page, "node://download-progress", progress("job-mine", 0, false));
    await expect.poll(() => page.getByTestId("download-provider").locator(".badge").textContent()).toBe("Requested");
    expect(await listeners()).toBe(1);
    await emit(page, "node://download-progress", progress("job-mine", 1, true));
    await expect.poll(() => page.getByTestId("download-done").textContent()).toBe("Saved to C:\\out\\job-mine");
    expect(await listeners()).toBe(0);
  });

  it("a download that cannot start closes its dialog and ends its subscription", async () => {
    const script = shell([{ ...ORDER, status: "stored", matched_slots: 3, open_slots: 0 }]);
    script.answers.download_file = { reject: { code: "NOT_FOUND", message: "Order not found." } };
    const page = await openRent({ shell: script }, appUrl);
    await page.getByTestId("file-42").getByTestId("action-download").click();
    await expect.poll(() => toast(page, "error")).toBe("Order not found.");
    expect(await page.getByTestId("download-dialog").locator(".sheet").count()).toBe(0);
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __fakeShell: { listenerCount(e: string): number } }).__fakeShell.listenerCount("node://download-progress")))
      .toBe(0);
  });
});
