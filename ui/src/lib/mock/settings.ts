// Which situation the simulated node plays: its settings, the named scenarios that overlay them, and
// how the page chooses (the window property, the `mock` query parameter, or local storage).
import type { WalletKind } from "../node/views";
import type { MarketSize } from "./sample";

export interface MockSettings {
  onboarded: boolean;
  wallet: WalletKind | null;
  platform: string;
  wsl_installed: boolean;
  hosting_enabled: boolean;
  alerts: boolean;
  locked: boolean;
  backup_pending: boolean;
  testnet: boolean;
  matches: boolean;
  latency_ms: number;
  prepare_ms: number;
  pending_uploads: boolean;
  uploads_paused: boolean;
  metamask_reject: boolean;
  // Missed-proof reports turned down or left unanswered in MetaMask earlier.
  reports_awaiting_approval: number;
  // Missed-proof reports of ended orders whose send failed for want of ETH for gas.
  reports_unsent: number;
  // MetaMask holds the order's request without an answer, as a prompt left open there.
  metamask_waits: boolean;
  // Blocks wait, as on a busy chain: an order sent waits this long in the pool before it is mined.
  pool_ms: number;
  // Bytes a second that the node's last sends reached; null for a node that has sent nothing yet.
  send_rate: number | null;
  // The size of the market on the order book.
  market: MarketSize;
}

export const DEFAULT_SETTINGS: Readonly<MockSettings> = {
  onboarded: true,
  wallet: "in_node",
  platform: "windows",
  wsl_installed: true,
  hosting_enabled: true,
  alerts: true,
  locked: false,
  backup_pending: false,
  testnet: true,
  matches: true,
  latency_ms: 60,
  prepare_ms: 1500,
  pending_uploads: false,
  uploads_paused: false,
  metamask_reject: false,
  reports_awaiting_approval: 0,
  reports_unsent: 0,
  metamask_waits: false,
  pool_ms: 0,
  send_rate: null,
  market: "sample",
};

const quietHost = { hosting_enabled: false, alerts: false } as const;

export const SCENARIOS: Readonly<Record<string, Partial<MockSettings>>> = {
  default: {},
  fresh: { onboarded: false, wallet: null, ...quietHost },
  metamask: { wallet: "metamask", ...quietHost },
  metamask_reports: { wallet: "metamask", ...quietHost, reports_awaiting_approval: 2 },
  no_wsl: { wsl_installed: false, ...quietHost },
  linux: { platform: "linux" },
  calm: { alerts: false },
  locked: { locked: true },
  locked_metamask: { locked: true, wallet: "metamask", ...quietHost },
  resume: { onboarded: false, wallet: "in_node", ...quietHost, locked: true, backup_pending: true },
  mainnet: { testnet: false },
  host_idle: { ...quietHost },
  quiet: { matches: false },
  uploads: { pending_uploads: true, uploads_paused: true },
  slow_upload: { prepare_ms: 8000 },
};

// A scenario name, or a settings record whose `scenario` names the overlay under its other fields.
export type MockSelection = string | (Partial<MockSettings> & { scenario?: string });

function scenario(name: unknown): Partial<MockSettings> {
  return typeof name === "string" && Object.hasOwn(SCENARIOS, name) ? SCENARIOS[name]! : {};
}

export function resolveSettings(selection?: MockSelection): MockSettings {
  const settings: MockSettings = { ...DEFAULT_SETTINGS };
  if (selection === undefined) return settings;
  if (typeof selection === "string") return { ...settings, ...scenario(selection) };
  Object.assign(settings, scenario(selection.scenario));
  for (const key of Object.keys(DEFAULT_SETTINGS) as (keyof MockSettings)[]) {
    if (Object.hasOwn(selection, key)) (settings as unknown as Record<string, unknown>)[key] = selection[key];
  }
  return settings;
}

// What the page offers for the choice; null outside a browser page.
export interface PageSources {
  windowValue: unknown;
  search: string;
  readStorage(): string | null;
}

export const MOCK_STORAGE_KEY = "vortan.mock";

export function pageSources(): PageSources | null {
  if (typeof window === "undefined") return null;
  return {
    windowValue: (window as { __VORTAN_MOCK__?: unknown }).__VORTAN_MOCK__,
    search: window.location.search,
    readStorage: () => window.localStorage.getItem(MOCK_STORAGE_KEY),
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function fromStorage(page: PageSources): MockSelection | undefined {
  let text: string | null;
  try {
    text = page.readStorage();
  } catch {
    return undefined;
  }
  if (!text) return undefined;
  if (!text.startsWith("{")) return text;
  try {
    const parsed: unknown = JSON.parse(text);
    return isRecord(parsed) ? (parsed as MockSelection) : undefined;
  } catch {
    return undefined;
  }
}

// The first source that gives something wins; nothing at all means the defaults.
export function readSelection(page: PageSources | null): MockSelection | undefined {
  if (page === null) return undefined;
  const { windowValue } = page;
  if ((typeof windowValue === "string" && windowValue !== "") || isRecord(windowValue)) {
    return windowValue as MockSelection;
  }
  const query = new URLSearchParams(page.search).get("mock");
  if (query) return query;
  return fromStorage(page);
}
