// Opening the interface's screens in Chromium: a fresh browser context per test, with the page
// started against the simulated node (the gallery build) or a scripted shell bridge (either build),
// and screenshots at the window's size attached to the test's report.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, type TestContext } from "vitest";
import type { MockSelection } from "../../src/lib/mock";
import type { MockWorld } from "../../src/lib/mock/world";
import { installFakeShell, type FakeShellControl, type FakeShellScript } from "../support/fake-shell";
import { launchChromium } from "./chromium";
import { limit } from "./machine";

export const WINDOW = { width: 1200, height: 720 };
// The simulated node's clock; pages that show times relative to now are pinned to it.
export const MOCK_NOW_MS = 1_790_931_600_000;

export interface ScreenOptions {
  mock?: MockSelection;
  shell?: FakeShellScript;
  fixedTime?: number;
  permissions?: string[];
  // Runs in the page before its own scripts, as a watcher of what the first frames show.
  init?: () => void;
}

export interface Screen {
  context: BrowserContext;
  page: Page;
}

export async function openScreen(browser: Browser, url: string, options: ScreenOptions = {}): Promise<Screen> {
  const context = await browser.newContext({ viewport: WINDOW, permissions: options.permissions });
  // Playwright's own waits (an element to click, a load) stretch with the machine as the case does.
  context.setDefaultTimeout(limit(30_000));
  if (options.fixedTime !== undefined) await context.clock.setFixedTime(options.fixedTime);
  if (options.shell) await context.addInitScript(installFakeShell, options.shell);
  if (options.init) await context.addInitScript(options.init);
  if (options.mock !== undefined) {
    await context.addInitScript((selection) => {
      (window as unknown as { __VORTAN_MOCK__: unknown }).__VORTAN_MOCK__ = selection;
    }, options.mock);
  }
  const page = await context.newPage();
  await page.goto(url);
  return { context, page };
}

// One browser for a test file and a fresh context for each test, closed after it.
export function screenSession(): { open(url: string, options?: ScreenOptions): Promise<Page> } {
  let browser: Browser;
  let context: BrowserContext | undefined;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterEach(async () => {
    await context?.close();
    context = undefined;
  });
  afterAll(async () => {
    await browser.close();
  });
  return {
    async open(url, options) {
      const screen = await openScreen(browser, url, options);
      context = screen.context;
      return screen.page;
    },
  };
}

// A switch set as a user sets it, by a click on its track when it shows the other state. The
// checkbox lies hidden under the track, so a click on it has to be forced, and a forced click lands
// where the switch was when it was aimed: on the hosting screen the key figures arrive a moment after
// the host state and push everything below them down a line. Unforced, the click waits until the
// track is the element under the pointer.
export async function setSwitch(page: Page, testid: string, on: boolean): Promise<void> {
  const input = page.getByTestId(testid);
  if ((await input.isChecked()) === on) return;
  await page.locator(".toggle", { has: input }).locator(".track").click();
}

// The error line under the field that holds the element with that test id.
export const fieldError = (page: Page, testid: string) =>
  page.locator(".field", { has: page.getByTestId(testid) }).locator(".help.err");

type ShellWindow = Window & { __fakeShell: FakeShellControl; __vortanMockCalls?: { cmd: string; req: unknown }[] };

// How many invokes of the command the scripted shell has not answered yet.
export const unanswered = (page: Page, command: string) =>
  page.evaluate((name) => {
    const shell = (window as unknown as ShellWindow).__fakeShell;
    const count = (commands: string[]) => commands.filter((entry) => entry === name).length;
    return count(shell.invokes.map((entry) => entry.command)) - count(shell.answered);
  }, command);

// Gives the page the oldest held-back answer of the command; false when none is held.
export const release = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as ShellWindow).__fakeShell.release(name), command);

export const shellInvokes = (page: Page) =>
  page.evaluate(() => (window as unknown as ShellWindow).__fakeShell.invokes.map((entry) => entry.command));

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, body]) => (window as unknown as ShellWindow).__fakeShell.emit(name as string, body), [event, payload] as const);

export const setAnswer = (page: Page, command: string, result: unknown) =>
  page.evaluate(([name, body]) => {
    (window as unknown as ShellWindow).__fakeShell.answers[name as string] = { result: body };
  }, [command, result] as const);

// The simulated node's call log, from a command on.
export const mockCalls = (page: Page, command?: string) =>
  page.evaluate(
    (name) => ((window as unknown as ShellWindow).__vortanMockCalls ?? []).filter((call) => name === undefined || call.cmd === name),
    command,
  );

type WorldStep = { [K in keyof MockWorld]: MockWorld[K] extends (...args: infer A) => void ? [K, ...A] : never }[keyof MockWorld];

// One change of the simulated chain or disk, made through the page's `__vortanMockWorld`.
export const world = (page: Page, ...step: WorldStep) =>
  page.evaluate(([name, ...args]) => {
    const driver = (window as unknown as { __vortanMockWorld: Record<string, (...values: unknown[]) => void> }).__vortanMockWorld;
    driver[name as string]!(...args);
  }, step as unknown as [string, ...unknown[]]);

const shots = mkdtempSync(join(tmpdir(), "vortan-screens-"));

// Vitest copies the file into the report's attachments (ui/.vitest-attachments).
export async function attachScreenshot(page: Page, context: TestContext, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  const path = join(shots, `${name.replace(/[^a-z0-9]+/gi, "-")}.png`);
  await page.screenshot({ path, animations: "disabled" });
  await context.annotate(name, "screenshot", { path, contentType: "image/png" });
}

// A node with one wallet, onboarded and unlocked, no hosting, and these files: what the renting
// screen needs from a scripted shell.
export function rentShell(files: unknown[]): FakeShellScript {
  return {
    answers: {
      get_status: {
        result: {
          onboarded: true, wallet: { kind: "in_node", address: `0x${"1a".repeat(20)}` }, locks: { wallet: false, root_key: false },
          backup: { confirmed: true, confirm_indices: null }, network_name: "Arbitrum devnode (local)", next_check: null,
        },
      },
      get_network_params: { result: { period_len: 300, testnet: true } },
      get_kpis: {
        result: {
          online: true, endpoint: "answering", peers: 1, market_price: null, market_price_source: "none", active_contracts_renter: 0, active_files: 0,
          active_contracts_provider: 0, total_spent: "0", total_compensated: "0", total_earned: "0", total_speed_reward: "0",
        },
      },
      get_host_state: { result: { enabled: false, paused: null, blockers: ["no_storage"], storage: null, offer: null, alerts: [], last_proof: null } },
      list_host_contracts: { result: [] },
      list_files: { result: files },
      list_retrieval_challenges: { result: [] },
    },
  };
}
