// The onboarding page in Chromium, against the simulated node (gallery build) and, where the case
// needs an answer the simulated node does not give, a scripted shell bridge (embedded build).
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { FakeShellScript } from "../support/fake-shell";
import { attachScreenshot, fieldError, mockCalls, screenSession, shellInvokes } from "./screens";

const appUrl = inject("appUrl");
const galleryUrl = inject("galleryUrl");

// The simulated node's first generated phrase, its quiz positions 3, 7 and 11, and its password rule.
const WORDS = "crispy badge tundra lemur pepper gravel cinder musket shrub toucan wedge zephyrs".split(" ");
const REPLACEMENT = "plank cobra tassel ginger hermit velour basalt pellet skiff raven sorrel dusky".split(" ");
const PASSWORD = "correct horse";
const HEX = "0123456789abcdef".repeat(4);

const session = screenSession();

const open = session.open;


describe("set-up with a new wallet", () => {
  it("runs from the wallet to the renting screen, with no way back", async (test) => {
    const page = await open(galleryUrl, { mock: "fresh" });
    await page.getByTestId("onboarding-wallet").waitFor();
    expect(new URL(page.url()).pathname).toBe("/onboarding");
    expect(await page.title()).toBe("Set up Vortan Node | Vortan Node");
    expect(await page.getByTestId("step-wallet").getAttribute("aria-current")).toBe("step");
    expect([await page.getByTestId("step-backup").isDisabled(), await page.getByTestId("step-done").isDisabled()]).toEqual([true, true]);
    expect(await page.locator("[role=radio][aria-checked=true]").count()).toBe(0);
    expect(await page.getByTestId("create-wallet").count()).toBe(0);
    expect(await page.locator(".shell").count()).toBe(0);
    await attachScreenshot(page, test, "onboarding: wallet choice");

    await page.getByTestId("choose-create").click();
    expect(await page.getByTestId("choose-create").getAttribute("aria-checked")).toBe("true");
    const create = page.getByTestId("create-wallet");
    await page.getByTestId("password").fill("1234567");
    expect(await fieldError(page, "password").textContent()).toBe("Use at least 8 characters.");
    expect(await create.isDisabled()).toBe(true);
    await page.getByTestId("password").fill("12345678");
    await page.getByTestId("password2").fill("12345679");
    expect(await fieldError(page, "password").count()).toBe(0);
    expect(await fieldError(page, "password2").textContent()).toBe("Passwords do not match.");
    expect(await create.isDisabled()).toBe(true);
    await page.getByTestId("password").fill("");
    await page.getByTestId("password2").fill("");
    expect(await page.locator(".help.err").count()).toBe(0);
    await page.getByTestId("password").fill(PASSWORD);
    await page.getByTestId("password2").fill(PASSWORD);
    await attachScreenshot(page, test, "onboarding: create a wallet");
    await create.click();

    await page.getByTestId("onboarding-backup").waitFor();
    const listed = await page.getByTestId("recovery-phrase").locator("li").allInnerTexts();
    expect(listed).toEqual(WORDS.map((word, i) => `${i + 1}\n${word}`));
    // The check offers the words again until they are confirmed; the page says the same.
    expect(await page.getByTestId("onboarding-backup").textContent()).toContain("Once you have confirmed them, they are never shown again.");
    expect(await page.getByTestId("next").isDisabled()).toBe(true);
    await attachScreenshot(page, test, "onboarding: the 12 words");
    await page.getByTestId("phrase-saved").check();
    await page.getByTestId("next").click();

    await page.getByTestId("backup-quiz").waitFor();
    expect(await page.getByTestId("backup-quiz").locator("label").allTextContents()).toEqual(["Word #3", "Word #7", "Word #11"]);
    const confirm = page.getByTestId("confirm-backup");
    await page.getByTestId("confirm-word-0").fill("tundra");
    await page.getByTestId("confirm-word-1").fill("   ");
    await page.getByTestId("confirm-word-2").fill("wedge");
    expect(await confirm.isDisabled()).toBe(true);
    await page.getByTestId("confirm-word-1").fill("musket");
    await confirm.click();
    // Word #3 (tundra) and word #11 (wedge) are right; the message names the one that is not.
    await expect.poll(() => page.getByTestId("quiz-error").textContent()).toBe(
      "Word #7 does not match your list. Check it and try again.",
    );
    expect(await page.getByTestId("confirm-word-1").inputValue()).toBe("musket");
    await attachScreenshot(page, test, "onboarding: a wrong answer");
    await page.getByTestId("confirm-word-0").fill("  Tundra ");
    await page.getByTestId("confirm-word-1").fill("cinder");
    await page.getByTestId("confirm-word-2").press("Enter");

    await page.getByTestId("onboarding-done").waitFor();
    expect((await mockCalls(page, "confirm_backup")).map((call) => call.req)).toEqual([
      { words: ["tundra", "musket", "wedge"] },
      { words: ["Tundra", "cinder", "wedge"] },
    ]);
    expect(await page.locator(".summary li").allInnerTexts()).toEqual([
      "Wallet: 0x8388…efb9 (In-node wallet)",
      "12 words written down and checked",
    ]);
    await attachScreenshot(page, test, "onboarding: done");
    await page.getByTestId("finish-onboarding").click();
    await page.getByTestId("rent-page").waitFor();
    expect(new URL(page.url()).pathname).toBe("/rent");
    await page.goBack();
    expect(page.url()).toBe("about:blank");
  });

  it("the words can be shown again from the quiz, and the step list follows", async () => {
    const page = await open(galleryUrl, { mock: "fresh" });
    await page.getByTestId("choose-create").click();
    await page.getByTestId("password").fill(PASSWORD);
    await page.getByTestId("password2").fill(PASSWORD);
    await page.getByTestId("create-wallet").click();
    await page.getByTestId("phrase-saved").check();
    await page.getByTestId("next").click();
    await page.getByTestId("show-again").click();
    expect(await page.getByTestId("phrase-saved").isChecked()).toBe(true);
    await page.getByTestId("step-wallet").click();
    await page.getByTestId("wallet-ready").waitFor();
    expect(await page.getByTestId("wallet-ready").textContent()).toBe("Wallet ready: 0x8388…efb9");
    expect(await page.getByTestId("step-done").isDisabled()).toBe(true);
    await page.getByTestId("next").click();
    await page.getByTestId("onboarding-backup").waitFor();
  });
});

describe("importing a wallet", () => {
  it.each<[string, string, Record<string, unknown>]>([
    ["64 hex digits", HEX, { private_key: HEX }],
    ["0x and upper-case digits, with spaces around", `  0x${HEX.toUpperCase()}  `, { private_key: `0x${HEX.toUpperCase()}` }],
    ["63 hex digits", HEX.slice(1), { recovery_phrase: [HEX.slice(1)] }],
    ["a leading 0X", `0X${HEX}`, { recovery_phrase: [`0X${HEX}`] }],
    ["words with runs of blanks", ` ${WORDS.slice(0, 6).join("  ")}\t${WORDS.slice(6).join(" ")} `, { recovery_phrase: WORDS }],
  ])("%s", async (_name, secret, sent) => {
    const page = await open(galleryUrl, { mock: "fresh" });
    await page.getByTestId("choose-import").click();
    const button = page.getByTestId("import-wallet");
    await page.getByTestId("import-secret").fill(secret);
    expect(await button.isDisabled()).toBe(true);
    await page.getByTestId("password").fill(PASSWORD);
    await button.click();
    await expect.poll(async () => (await mockCalls(page, "import_wallet")).map((call) => call.req)).toEqual([{ ...sent, password: PASSWORD }]);
    if ("private_key" in sent || (sent.recovery_phrase as string[]).length === 12) {
      await page.getByTestId("onboarding-done").waitFor();
      expect(await page.locator(".summary li").nth(1).innerText()).toBe("Your 12 words or key are your backup");
      // A successful import clears what was typed.
      await page.getByTestId("step-wallet").click();
      expect(await page.getByTestId("import-secret").count()).toBe(0);
    } else {
      await page.getByTestId("toast-error").waitFor();
      expect(await page.getByTestId("onboarding-wallet").count()).toBe(1);
      expect(await page.getByTestId("import-secret").inputValue()).toBe(secret);
    }
  });
});

describe("a set-up resumed after a reload", () => {
  it("opens at the quiz, and starting over shows new words", async (test) => {
    const page = await open(galleryUrl, { mock: { scenario: "resume", locked: false } });
    await page.getByTestId("backup-quiz").waitFor();
    expect(await page.locator(".lead").textContent()).toBe("Welcome back. Type these words from the list you wrote down to finish setup.");
    expect(await page.getByTestId("show-again").count()).toBe(0);
    expect(await page.getByTestId("backup-quiz").locator("label").allTextContents()).toEqual(["Word #2", "Word #5", "Word #9"]);
    await page.getByTestId("confirm-word-0").fill("left over");
    await attachScreenshot(page, test, "onboarding: quiz after a reload");
    await page.getByTestId("lost-words").click();

    const dialog = page.getByTestId("start-over-dialog");
    await dialog.getByTestId("start-over-warning").waitFor();
    expect(await dialog.getByRole("heading").textContent()).toBe("Start over with a new wallet?");
    expect(await dialog.getByTestId("start-over-warning").textContent()).toBe(
      "The wallet 0x8388…efb9 will be abandoned. Anything sent to it can only be recovered with its 12 words. A new wallet with new 12 words takes its place.",
    );
    const confirm = dialog.getByTestId("start-over-confirm");
    await dialog.getByTestId("start-over-password").fill(PASSWORD);
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.getByTestId("start-over-password2").fill(PASSWORD);
    await attachScreenshot(page, test, "start-over dialog");
    await confirm.click();

    await page.getByTestId("recovery-phrase").waitFor();
    expect(await dialog.isVisible()).toBe(false);
    expect((await mockCalls(page, "create_wallet")).map((call) => call.req)).toEqual([{ password: PASSWORD, replace: true }]);
    expect(await page.getByTestId("recovery-phrase").locator(".w").allTextContents()).toEqual(REPLACEMENT);
    expect(await page.getByTestId("phrase-saved").isChecked()).toBe(false);
    await page.getByTestId("phrase-saved").check();
    await page.getByTestId("next").click();
    expect(await page.getByTestId("confirm-word-0").inputValue()).toBe("");
  });
});

const unfinished = (fields: Record<string, unknown>): FakeShellScript => ({
  answers: {
    get_status: {
      result: {
        onboarded: false, wallet: { kind: "metamask", address: `0x${"5c".repeat(20)}` }, locks: { wallet: false, root_key: false },
        backup: { confirmed: false, confirm_indices: null }, network_name: "Arbitrum Sepolia", next_check: null, ...fields,
      },
    },
    get_network_params: { result: { period_len: 300, testnet: true } },
    import_files_key: { result: { ok: true } },
    finish_onboarding: { reject: { code: "NOT_ONBOARDED", message: "Confirm your 12 words (type the 3 words you are asked for)." } },
  },
});

describe("through the shell", () => {
  it("a MetaMask wallet restores its files phrase as a list of words", async (test) => {
    const page = await open(new URL("onboarding", appUrl).href, { shell: unfinished({}) });
    await page.getByTestId("wallet-ready").waitFor();
    expect(await page.locator("h1").textContent()).toBe("Protect your files");
    expect(await page.getByTestId("wallet-ready").textContent()).toBe("MetaMask connected: 0x5c5c…5c5c");
    await attachScreenshot(page, test, "onboarding: files phrase");
    const toggle = page.getByTestId("toggle-restore-files");
    expect(await toggle.textContent()).toBe("I already have 12 words for my Vortan files");
    await toggle.click();
    expect(await toggle.textContent()).toBe("Create new 12 words instead");
    await page.getByTestId("files-phrase").fill(`  ${WORDS.join("   ")} `);
    await page.getByTestId("password").fill(PASSWORD);
    await page.getByTestId("restore-files").click();
    await page.getByTestId("onboarding-done").waitFor();
    const sent = await page.evaluate(() =>
      (window as unknown as { __fakeShell: { invokes: { command: string; args: unknown }[] } }).__fakeShell.invokes.find(
        (entry) => entry.command === "import_files_key",
      ),
    );
    expect(sent?.args).toEqual({ req: { recovery_phrase: WORDS, password: PASSWORD } });
    expect(await page.locator(".lead").textContent()).toBe("Your node is set up. Rent storage right away.");
    expect(await page.locator(".summary li").first().innerText()).toBe("Wallet: 0x5c5c…5c5c (MetaMask)");
  });

  it("a refused finish shows the node's message and stays on Done", async () => {
    const page = await open(new URL("onboarding", appUrl).href, { shell: unfinished({ backup: { confirmed: true, confirm_indices: null } }) });
    await page.getByTestId("onboarding-done").waitFor();
    expect(await page.locator(".summary li").nth(1).innerText()).toBe("Backup confirmed");
    await page.getByTestId("finish-onboarding").click();
    await expect.poll(() => page.getByTestId("toast-error").textContent()).toBe(
      "Confirm your 12 words (type the 3 words you are asked for).",
    );
    expect(await page.getByTestId("onboarding-done").count()).toBe(1);
    expect(new URL(page.url()).pathname).toBe("/onboarding");
    expect(await shellInvokes(page)).toContain("finish_onboarding");
  });
});
