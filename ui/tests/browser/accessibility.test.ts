// Every screen and dialog of the window against WCAG 2.1 AA (axe-core, colour contrast included,
// measured on the drawn page where axe cannot decide), with the simulated node's market small,
// large and empty.
import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import type { MarketSize } from "../../src/lib/mock/sample";
import type { FakeShellScript } from "../support/fake-shell";
import { audit } from "./accessibility";
import { MOCK_NOW_MS, type ScreenOptions, attachScreenshot, screenSession, setSwitch, world } from "./screens";

const galleryUrl = inject("galleryUrl");
const appUrl = inject("appUrl");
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

// The states a user meets once, whatever the market: every question asked before a step that
// cannot be undone, the onboarding's every step, the lock screen's restore form, the frame's
// connecting, waiting and error pages, the compensation's challenges, a failed upload and download,
// and a toast. Against the simulated node (the gallery) or a scripted shell (the embedded build).
interface StateCase {
  name: string;
  path: string;
  options: ScreenOptions;
  // Brings the window to the state that is checked.
  open(page: Page): Promise<void>;
  // The embedded build, for the states only a shell's answers bring.
  embedded?: boolean;
}

const RECIPIENT = `0x${"c0ffee".repeat(6)}abcd`;
const ADDRESS = `0x${"3a".repeat(20)}`;
const PASSWORD = "correct horse battery";

const statusView = (fields: Record<string, unknown> = {}) => ({
  onboarded: true, network_name: "Arbitrum devnode (local)", next_check: null, wallet: { kind: "in_node", address: ADDRESS },
  locks: { wallet: false, root_key: false }, backup: { confirmed: true, confirm_indices: null }, ...fields,
});

const KPIS = {
  online: true, peers: 2, market_price: null, market_price_source: "none", active_contracts_renter: 0, active_files: 0,
  active_contracts_provider: 0, total_spent: "0", total_compensated: "0", total_earned: "0", total_speed_reward: "0",
};

// A shell whose node holds `status`, with every other answer the frame asks for at its start.
function frameShell(status: Record<string, unknown>, answers: FakeShellScript["answers"] = {}): FakeShellScript {
  return {
    answers: {
      get_status: { result: statusView(status) },
      get_network_params: { result: { period_len: 300, testnet: true } },
      get_kpis: { result: KPIS },
      get_host_state: { result: { alerts: [] } },
      list_host_contracts: { result: [] },
      list_files: { result: [] },
      ...answers,
    },
  };
}

// A MetaMask wallet that has not finished its onboarding.
const unfinished = (fields: Record<string, unknown> = {}) =>
  frameShell(
    { onboarded: false, wallet: { kind: "metamask", address: `0x${"5c".repeat(20)}` }, backup: { confirmed: false, confirm_indices: null }, ...fields },
    { finish_onboarding: { reject: { code: "NOT_ONBOARDED", message: "Confirm your 12 words (type the 3 words you are asked for)." } } },
  );

const asked = (page: Page) => page.getByTestId("confirm-dialog").getByTestId("confirm-consequence").waitFor();

const gallery = (scenario: string): ScreenOptions => ({ mock: { scenario }, fixedTime: MOCK_NOW_MS });

const createWallet = async (page: Page) => {
  await click(page, "choose-create");
  await page.getByTestId("password").fill(PASSWORD);
  await page.getByTestId("password2").fill(PASSWORD);
  await click(page, "create-wallet");
  await page.getByTestId("recovery-phrase").waitFor();
};

const openHostWithContracts = async (page: Page) => {
  await page.getByTestId("storage-panel").waitFor();
  // The switch asks only once the contracts held are known.
  await page.getByTestId("contract-8537-5").waitFor();
};

const STATES: StateCase[] = [
  {
    name: "question before a send", path: "/rent", options: gallery("default"),
    open: async (page) => {
      await click(page, "sidebar-wallet", "open-send");
      const send = page.getByTestId("send-dialog");
      await send.getByTestId("send-to").fill(RECIPIENT);
      await send.getByTestId("send-amount").fill("1.5");
      await send.getByTestId("send-review").click();
      await asked(page);
    },
  },
  {
    name: "question before cancelling an order's unmatched part", path: "/rent", options: gallery("default"),
    open: async (page) => {
      await page.getByTestId("file-9033").getByTestId("action-cancel").click();
      await asked(page);
    },
  },
  {
    name: "question before making a file public", path: "/rent", options: gallery("default"),
    open: async (page) => {
      await page.getByTestId("file-8712").getByTestId("action-public").click();
      await asked(page);
    },
  },
  {
    name: "question before withdrawing the offer", path: "/host", options: gallery("default"),
    open: async (page) => {
      await click(page, "withdraw-offer");
      await asked(page);
    },
  },
  {
    name: "question before withdrawing collateral", path: "/host", options: gallery("default"),
    open: async (page) => {
      await page.getByTestId("contract-8685-1").getByTestId("withdraw-collateral").click();
      await asked(page);
    },
  },
  {
    name: "question before removing the storage folder", path: "/host", options: gallery("default"),
    open: async (page) => {
      await openHostWithContracts(page);
      await click(page, "remove-storage");
      await asked(page);
    },
  },
  {
    name: "question before switching hosting off", path: "/host", options: gallery("default"),
    open: async (page) => {
      await openHostWithContracts(page);
      await expect.poll(() => page.getByTestId("hosting-toggle").isChecked()).toBe(true);
      await setSwitch(page, "hosting-toggle", false);
      await asked(page);
    },
  },
  {
    name: "storage folder refused, with its toast in the dialog", path: "/host", options: gallery("default"),
    open: async (page) => {
      await click(page, "change-storage");
      await page.getByTestId("storage-dialog").getByTestId("storage-folder").fill("shards");
      await click(page, "save-storage");
      await page.getByTestId("toast-error").waitFor();
    },
  },
  {
    name: "offer kept out of matching, with why the Auto-match waits", path: "/host", options: gallery("host_idle"),
    open: async (page) => {
      await page.getByTestId("offer-panel").waitFor();
      await click(page, "post-offer");
      await page.getByTestId("withdraw-offer").waitFor();
      await page.getByTestId("auto-match-held").waitFor();
    },
  },
  {
    name: "onboarding's new wallet form", path: "/onboarding", options: gallery("fresh"),
    open: async (page) => {
      await click(page, "choose-create");
      await page.getByTestId("create-wallet").waitFor();
    },
  },
  {
    name: "onboarding's wallet import form", path: "/onboarding", options: gallery("fresh"),
    open: async (page) => {
      await click(page, "choose-import");
      await page.getByTestId("import-secret").waitFor();
    },
  },
  { name: "onboarding's recovery words", path: "/onboarding", options: gallery("fresh"), open: createWallet },
  {
    name: "onboarding's words quiz", path: "/onboarding", options: gallery("fresh"),
    open: async (page) => {
      await createWallet(page);
      await page.getByTestId("phrase-saved").check();
      await click(page, "next");
      await page.getByTestId("backup-quiz").waitFor();
    },
  },
  {
    name: "start-over dialog", path: "/onboarding", options: { mock: { scenario: "resume", locked: false }, fixedTime: MOCK_NOW_MS },
    open: async (page) => {
      await click(page, "lost-words");
      await page.getByTestId("start-over-dialog").getByTestId("start-over-warning").waitFor();
    },
  },
  { name: "onboarding's files phrase", path: "/onboarding", options: { shell: unfinished() }, embedded: true, open: (page) => page.getByTestId("wallet-ready").waitFor() },
  {
    name: "onboarding's files phrase restore form", path: "/onboarding", options: { shell: unfinished() }, embedded: true,
    open: async (page) => {
      await click(page, "toggle-restore-files");
      await page.getByTestId("files-phrase").waitFor();
    },
  },
  {
    name: "onboarding's last step refused, with its toast", path: "/onboarding",
    options: { shell: unfinished({ backup: { confirmed: true, confirm_indices: null } }) }, embedded: true,
    open: async (page) => {
      await click(page, "finish-onboarding");
      await page.getByTestId("toast-error").waitFor();
    },
  },
  {
    name: "lock screen's restore form", path: "/rent", options: gallery("locked"),
    open: async (page) => {
      await click(page, "forgot-password");
      await page.getByTestId("restore-secret").waitFor();
    },
  },
  {
    name: "page waiting in MetaMask", path: "/rent", embedded: true,
    options: {
      shell: frameShell(
        { wallet: { kind: "metamask", address: ADDRESS }, bridge_pages: [{ kind: "metamask_tx", url: `http://localhost:47615/bridge/${"5e".repeat(32)}` }] },
        { get_host_state: { reject: { code: "HOSTING_REQUIRES_NODE_WALLET", message: "MetaMask can only rent." } } },
      ),
    },
    open: (page) => page.getByTestId("bridge-page").waitFor(),
  },
  { name: "connecting screen", path: "/", options: {}, embedded: true, open: (page) => page.getByTestId("boot").waitFor() },
  { name: "page not found", path: "/nowhere", options: { shell: frameShell({}) }, embedded: true, open: (page) => page.getByTestId("error-page").waitFor() },
  {
    name: "page that failed", path: "/rent", embedded: true,
    // Key figures without their amounts: the renting cards cannot be drawn.
    options: { shell: frameShell({}, { get_kpis: { result: { online: true, peers: 1 } } }) },
    open: (page) => page.getByTestId("error-page").waitFor(),
  },
  {
    name: "compensation's challenges", path: "/rent", options: gallery("default"),
    open: async (page) => {
      await click(page, "open-compensation");
      const dialog = page.getByTestId("compensation-dialog");
      const challenges = dialog.getByTestId("compensation-tabs").getByRole("radio").nth(1);
      await challenges.click();
      await expect.poll(() => challenges.getAttribute("aria-checked")).toBe("true");
      await dialog.locator("tbody tr[data-testid^=challenge-]").first().waitFor();
    },
  },
  { name: "failed and interrupted uploads", path: "/rent", options: gallery("uploads"), open: (page) => page.getByTestId("upload-u2").getByTestId("upload-error").waitFor() },
  {
    name: "failed download", path: "/rent", options: gallery("default"),
    open: async (page) => {
      await page.getByTestId("rent-page").locator("tbody tr").first().waitFor();
      await world(page, "holdersSilent", "8712");
      await page.getByTestId("file-8712").getByTestId("action-download").click();
      await page.getByTestId("download-dialog").getByTestId("download-failed").waitFor();
    },
  },
];

describe("every other state", () => {
  it.for(STATES)("the $name passes WCAG 2.1 AA", async (state, test) => {
    const page = await session.open(new URL(state.path, state.embedded ? appUrl : galleryUrl).href, state.options);
    await state.open(page);
    const findings = await audit(page);
    if (findings.length > 0) await attachScreenshot(page, test, state.name);
    expect(findings.map((finding) => `${finding.rule} ${finding.target}: ${finding.detail}`)).toEqual([]);
  });
});
