// The lock screen in Chromium, against the simulated node (gallery build) and a scripted shell
// bridge (embedded build) for the node's own wording of its refusals.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { sentence } from "../../src/lib/mock/sentences";
import type { FakeShellScript } from "../support/fake-shell";
import { attachScreenshot, fieldError, mockCalls, screenSession, type ScreenOptions } from "./screens";

const appUrl = inject("appUrl");
const galleryUrl = inject("galleryUrl");

// The simulated node's password, its in-node wallet's words and a MetaMask wallet's files phrase.
const MOCK_PASSWORD = "bishop walnut";
const WALLET_WORDS = "crispy badge tundra lemur pepper gravel cinder musket shrub toucan wedge zephyrs".split(" ");
const FILES_WORDS = "brook quilt sprout walrus comet timber spruce nozzle puffin goblet mural ferny".split(" ");
const NEW_PASSWORD = "new password 1";

const session = screenSession();

async function open(url: string, options: ScreenOptions): Promise<Page> {
  const page = await session.open(url, options);
  await page.getByTestId("lock-screen").waitFor();
  return page;
}


describe("unlocking with the password", () => {
  it("is refused while empty, says a wrong password its own way, and opens the frame", async (test) => {
    const page = await open(galleryUrl, { mock: "locked" });
    expect(await page.locator("h1").textContent()).toBe("Unlock Vortan Node");
    expect(await page.locator(".intro").textContent()).toBe("Enter your password to unlock your wallet and your files.");
    expect(await page.getByTestId("unlock").isDisabled()).toBe(true);
    await attachScreenshot(page, test, "lock screen");
    await page.getByTestId("unlock-password").fill("not it");
    await page.getByTestId("unlock").click();
    await expect.poll(() => fieldError(page, "unlock-password").textContent()).toBe("Wrong password. Try again.");
    expect(await page.getByTestId("unlock-password").inputValue()).toBe("not it");
    await attachScreenshot(page, test, "lock screen: wrong password");
    await page.getByTestId("unlock-password").fill(MOCK_PASSWORD);
    await page.getByTestId("unlock-password").press("Enter");
    await page.getByTestId("rent-page").waitFor();
    expect((await mockCalls(page, "unlock_wallet")).map((call) => call.req)).toEqual([
      { password: "not it" },
      { password: MOCK_PASSWORD },
    ]);
  });

  const refusing = (reject: unknown): FakeShellScript => ({
    answers: {
      get_status: {
        result: {
          onboarded: true, wallet: { kind: "in_node", address: `0x${"7d".repeat(20)}` }, locks: { wallet: true, root_key: true },
          backup: { confirmed: true, confirm_indices: null }, network_name: "Arbitrum One", next_check: null,
        },
      },
      get_network_params: { result: { period_len: 300, testnet: false } },
      unlock_wallet: { reject },
    },
  });

  it.each<[string, unknown, string]>([
    ["WALLET_LOCKED", { code: "WALLET_LOCKED", message: "Wrong password." }, "Wrong password. Try again."],
    ["another code", { code: "NOT_FOUND", message: "The wallet key file is missing." }, "The wallet key file is missing."],
    ["a fault of the IPC layer", "ipc channel closed", "ipc channel closed"],
  ])("%s: %s", async (_name, reject, shown) => {
    const page = await open(appUrl, { shell: refusing(reject) });
    await page.getByTestId("unlock-password").fill("whatever");
    await page.getByTestId("unlock").click();
    await expect.poll(() => fieldError(page, "unlock-password").textContent()).toBe(shown);
  });
});

describe("restoring with the wallet's secret", () => {
  it("checks its fields as they are typed, and keeps them across a mode switch", async () => {
    const page = await open(galleryUrl, { mock: "locked" });
    await page.getByTestId("unlock-password").fill("typed");
    await page.getByTestId("forgot-password").click();
    expect(await page.locator("h1").textContent()).toBe("Choose a new password");
    const restore = page.getByTestId("restore");
    const cases: [string, string, string, string | null, string | null, boolean][] = [
      ["", NEW_PASSWORD, NEW_PASSWORD, null, null, false],
      ["   ", NEW_PASSWORD, NEW_PASSWORD, null, null, false],
      [WALLET_WORDS.join(" "), "1234567", "1234567", "Use at least 8 characters.", null, false],
      [WALLET_WORDS.join(" "), "12345678", "", null, null, false],
      [WALLET_WORDS.join(" "), "12345678", "12345679", null, "Passwords do not match.", false],
      [WALLET_WORDS.join(" "), "12345678", "12345678", null, null, true],
    ];
    for (const [secret, password, repeat, passwordMessage, repeatMessage, enabled] of cases) {
      await page.getByTestId("restore-secret").fill(secret);
      await page.getByTestId("restore-password").fill(password);
      await page.getByTestId("restore-password2").fill(repeat);
      const shown = [
        await fieldError(page, "restore-password").allTextContents(),
        await fieldError(page, "restore-password2").allTextContents(),
        await restore.isEnabled(),
      ];
      expect(shown, JSON.stringify([secret, password, repeat])).toEqual([
        passwordMessage ? [passwordMessage] : [], repeatMessage ? [repeatMessage] : [], enabled,
      ]);
    }
    await page.getByTestId("back-to-password").click();
    expect(await page.getByTestId("unlock-password").inputValue()).toBe("typed");
    await page.getByTestId("forgot-password").click();
    expect(await page.getByTestId("restore-password2").inputValue()).toBe("12345678");
    expect(await page.getByTestId("lost-words-too").count()).toBe(0);
  });

  it("shows a refusal under the secret, then sets the new password with the right words", async (test) => {
    const page = await open(galleryUrl, { mock: "locked" });
    await page.getByTestId("forgot-password").click();
    const key = "ab".repeat(32);
    await page.getByTestId("restore-secret").fill(`  0x${key} `);
    await page.getByTestId("restore-password").fill(NEW_PASSWORD);
    await page.getByTestId("restore-password2").fill(NEW_PASSWORD);
    await page.getByTestId("restore").click();
    await expect.poll(() => fieldError(page, "restore-secret").count()).toBe(1);
    expect(await fieldError(page, "restore-secret").textContent()).toBe(sentence.another_wallet);
    await attachScreenshot(page, test, "lock screen: restore");
    await page.getByTestId("restore-secret").fill(`\t${WALLET_WORDS.slice(0, 4).join("   ")} ${WALLET_WORDS.slice(4).join(" ")}  `);
    await page.getByTestId("restore").click();
    await page.getByTestId("rent-page").waitFor();
    expect((await mockCalls(page, "import_wallet")).map((call) => call.req)).toEqual([
      { private_key: `0x${key}`, password: NEW_PASSWORD },
      { recovery_phrase: WALLET_WORDS, password: NEW_PASSWORD },
    ]);
    // Raised on the lock screen, still shown in the frame.
    expect(await page.locator(".side-notices [data-testid=toast-ok]").textContent()).toBe("New password set.");
  });

  it("a MetaMask node restores its files phrase as a list of words", async () => {
    const page = await open(galleryUrl, { mock: "locked_metamask" });
    expect(await page.locator(".intro").textContent()).toBe("Enter your password to unlock your files.");
    await page.getByTestId("forgot-password").click();
    expect(await page.locator(".intro").textContent()).toBe(
      "Type the 12 words of your Vortan files to prove they are yours, then choose a new password.",
    );
    expect(await page.getByText("Your 12 words", { exact: true }).count()).toBe(1);
    await page.getByTestId("restore-secret").fill(FILES_WORDS.join("  "));
    await page.getByTestId("restore-password").fill(NEW_PASSWORD);
    await page.getByTestId("restore-password2").fill(NEW_PASSWORD);
    await page.getByTestId("restore").click();
    await page.getByTestId("rent-page").waitFor();
    expect((await mockCalls(page, "import_files_key")).map((call) => call.req)).toEqual([
      { recovery_phrase: FILES_WORDS, password: NEW_PASSWORD },
    ]);
  });
});

describe("during an unfinished set-up", () => {
  it("offers to start over, which leads to the onboarding page with new words", async () => {
    const page = await open(galleryUrl, { mock: "resume" });
    await page.getByTestId("forgot-password").click();
    await page.getByTestId("lost-words-too").click();
    const dialog = page.getByTestId("start-over-dialog");
    await dialog.getByTestId("start-over-password").fill(NEW_PASSWORD);
    await dialog.getByTestId("start-over-password2").fill(NEW_PASSWORD);
    await dialog.getByTestId("start-over-confirm").click();
    await page.getByTestId("recovery-phrase").waitFor();
    expect(new URL(page.url()).pathname).toBe("/onboarding");
    expect(await page.getByTestId("lock-screen").count()).toBe(0);
    expect(await page.getByTestId("recovery-phrase").locator(".w").first().textContent()).toBe("plank");
  });
});
