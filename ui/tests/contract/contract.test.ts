// The simulated node held to the node: every command the window calls, run in the same order
// against the desktop program on the dev chain (through its control port, as a local program
// drives it) and against the simulated node of ui/src/lib/mock, each from a new user's start. A
// refusal must carry the same code and the same sentence on both; an answer the same keys with the
// same types, statuses and sentences, down to the rows of its lists; the events a case waits for
// (an upload's, a download's progress) the same, as the program's window receives them. A value
// both sides must agree on (`{ok: false}` for wrong words) is compared whole.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect, test } from "vitest";

import {
  call,
  eventually,
  startDisplay,
  startDesktop,
  startProvider,
  startWorld,
  stopProcess,
  writeConfig,
  type ControlledNode,
  type Deployment,
  type Desktop,
} from "../../../desktop/tests/window/world.mjs";
import { createMockNode, type MockHandle } from "../../src/lib/mock";
import { MockWorld } from "../../src/lib/mock/world";
import { sentence } from "../../src/lib/mock/sentences";
import { isApiError } from "../../src/lib/node/errors";
import { shapeDifferences } from "./shapes";

const binary = process.env.VORTAN_DESKTOP_BINARY;
const relayBinary = process.env.VORTAN_RELAY_BINARY;
const PASSWORD = "a long enough password";
const OTHER_ADDRESS = "0x000000000000000000000000000000000000dEaD";
const ONE_USDG = 1_000_000n;
// The dev chain's base period is short, so that its shortest order is a few periods.
const DURATION = 3;
const SETTLED_MS = 120_000;
// The browser wallet's account on the bridge's page.
const BROWSER_WALLET_KEY = `0x${"42".repeat(32)}`;

type Outcome = { ok: true; value: unknown } | { ok: false; code: string; message: string };
type Received = { event: string; payload: unknown };

// The events the window listens to, which the suite records on both sides.
const EVENT_NAMES = [
  "node://status",
  "node://wallet-updated",
  "node://order-progress",
  "node://proof-alert",
  "node://host-contract-updated",
  "node://upload-progress",
  "node://download-progress",
  "node://metamask-connected",
];

// One of the two nodes the suite drives: how it runs a command, and the answers it gave so far,
// by case name, so that a later request can be built from an earlier answer (the words to confirm).
interface Side {
  name: "node" | "simulated node";
  run(cmd: string, req: unknown): Promise<Outcome>;
  answers: Map<string, unknown>;
  // Every event received so far, in order; `receive` takes in those not yet read.
  events: Received[];
  receive(): Promise<void>;
  // Where the side's files are: the node's are on this machine's disk, the simulated node's on a
  // sample Windows disk.
  file: string;
  // A second file to upload, behind the first.
  secondFile: string;
  // A file a provider keeps, downloaded again from it.
  keptFile: string;
  // Where a download is saved.
  downloads: string | null;
  folder: string;
  disk: string;
}

interface Case {
  name: string;
  cmd: string;
  req?: unknown | ((side: Side) => unknown);
  // What both must give: a refusal (code and sentence compared), or an answer (keys and types).
  // "value": the answer itself is compared.
  // "either": whichever the node gives.
  expect: "refusal" | "answer" | "value" | "either";
  // Figures that differ between the two worlds (amounts, sizes): refusals compare with every
  // number in their sentence read as one.
  figures?: boolean;
  // What the world does for the node before the case, where the simulated node does it itself.
  before?: () => Promise<void>;
  // Waits, on each side, for the state the case needs.
  settle?: (side: Side) => Promise<void>;
  // The events the case waits for on each side, each until the one its test says ends it; the
  // last of each name is then compared as an answer is.
  events?: Record<string, (payload: Record<string, unknown>) => boolean>;
  // What must hold of each side's answer once its events are in (the last of each name, by name).
  holds?: (side: Side, answer: unknown, events: Map<string, unknown>) => void;
}

let display: { stop: () => Promise<void>; display: string } | undefined;
let world: { stop: () => Promise<void> } | undefined;
let deployment: Deployment;
let root: string;
let program: ControlledNode | undefined;
let provider: ControlledNode | undefined;
let desktop: Desktop | undefined;
let launch: () => Promise<Desktop>;
let mock: MockHandle;
let node: Side;
let simulated: Side;

function outcomeOf(failure: unknown): Outcome {
  const answer = (failure as { answer?: unknown })?.answer ?? failure;
  if (isApiError(answer)) return { ok: false, code: answer.code, message: answer.message };
  throw failure;
}

async function rpc(method: string, params: unknown[]): Promise<unknown> {
  const response = await fetch(deployment.rpc_url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  const body = (await response.json()) as { result?: unknown; error?: { message: string } };
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

beforeAll(async () => {
  if (!binary || !relayBinary) throw new Error("VORTAN_DESKTOP_BINARY and VORTAN_RELAY_BINARY name the built programs");
  root = mkdtempSync(join(tmpdir(), "vortan-contract-"));
  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  deployment = JSON.parse(readFileSync(out, "utf8")) as Deployment;
  const dataDir = join(root, "data");
  const file = join(root, "contract-sample.bin");
  writeFileSync(file, Buffer.alloc(100_000, 7));
  const secondFile = join(root, "contract-second.bin");
  writeFileSync(secondFile, Buffer.alloc(70_000, 9));
  // Bytes that do not compress, so that the provider's shard carries the file's own content.
  const keptFile = join(root, "contract-kept.bin");
  writeFileSync(keptFile, Buffer.from(Array.from({ length: 50_000 }, (_, i) => (i * 7919 + (i >> 9)) & 0xff)));
  const downloads = join(root, "downloads");
  mkdirSync(downloads);
  const disk = join(root, "disk");
  mkdirSync(disk);
  writeConfig(dataDir, deployment);
  const shown = display.display;
  const artifacts = join(root, "artifacts");
  // The program opens the bridge's page with xdg-open: here a browser with a wallet that grants
  // every request.
  const bin = join(root, "bin");
  mkdirSync(bin);
  const walletPage = fileURLToPath(new URL("../bridge/fake-wallet-page.mjs", import.meta.url));
  const opener = [process.execPath, walletPage, "$1", "accept", deployment.rpc_url, BROWSER_WALLET_KEY].map((word) => `"${word}"`).join(" ");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nexec ${opener} > "${join(root, "wallet-page.out")}" 2>&1\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const env = { VORTAN_TEST_PICK: file, PATH: `${bin}:${process.env.PATH}` };
  launch = () => startDesktop({ binary, display: shown, dataDir, env, artifacts });
  desktop = await launch();
  program = { name: "node", dataDir, program: desktop.program };
  const real = program;
  node = {
    name: "node",
    answers: new Map(),
    events: [],
    receive: async () => {
      node.events.push(...(await windowEvents()));
    },
    file,
    secondFile,
    keptFile,
    downloads,
    folder: root,
    disk,
    run: async (cmd, req) => {
      try {
        return { ok: true, value: await call(real, cmd, req) };
      } catch (failure) {
        return outcomeOf(failure);
      }
    },
  };
  // A new user's simulated node on an empty market, as the dev chain starts: no offers, no trades.
  mock = createMockNode({ scenario: "fresh", market: "empty", matches: false, latency_ms: 0, prepare_ms: 50 });
  simulated = {
    name: "simulated node",
    answers: new Map(),
    events: [],
    receive: async () => undefined,
    file: "C:\\Users\\me\\Documents\\contract-sample.bin",
    secondFile: "C:\\Users\\me\\Documents\\contract-second.bin",
    keptFile: "C:\\Users\\me\\Documents\\contract-kept.bin",
    downloads: null,
    folder: "C:\\Users\\me\\Documents",
    disk: "C:\\Vortan",
    run: async (cmd, req) => {
      try {
        return { ok: true, value: await mock.call(cmd as never, req as never) };
      } catch (failure) {
        return outcomeOf(failure);
      }
    },
  };
  for (const event of EVENT_NAMES) await mock.on(event as never, (payload) => simulated.events.push({ event, payload }));
  await listening();
}, SETTLED_MS);

afterAll(async () => {
  await stopProcess(provider?.program);
  await desktop?.stop();
  await world?.stop();
  await display?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// The events the program's window has received since the last read. The window's page records
// them from its start; a page that started again (its web process replaced) records them afresh.
const RECORD_EVENTS = `(names) => {
  if (!window.__contractEvents) {
    window.__contractEvents = [];
    for (const name of names) window.__VORTAN_SHELL__.listen(name, ({ event, payload }) => window.__contractEvents.push({ event, payload }));
  }
  return window.__contractEvents.splice(0);
}`;

async function windowEvents(): Promise<Received[]> {
  return eventually(async () => (await desktop!.run(RECORD_EVENTS, EVENT_NAMES)) as Received[], SETTLED_MS, "the window's events");
}

// The window's page is the interface's screen, past the page that opens it, and records the events.
async function listening(): Promise<void> {
  await eventually(
    async () =>
      (await desktop!.run(`() => document.readyState === "complete" && !location.pathname.endsWith("/index.html")`))
        ? true
        : undefined,
    SETTLED_MS,
    "the interface in the program's window",
  );
  node.events.push(...(await windowEvents()));
}

// The events of `names` since `from`, once each side has received the one that ends it.
async function eventsOf(side: Side, from: number, ends: NonNullable<Case["events"]>): Promise<Map<string, unknown>> {
  return eventually(
    async () => {
      await side.receive();
      const since = side.events.slice(from);
      const last = new Map<string, unknown>();
      for (const [name, ended] of Object.entries(ends)) {
        const seen = since.filter((entry) => entry.event === name).map((entry) => entry.payload as Record<string, unknown>);
        if (!seen.some(ended)) return undefined;
        last.set(name, seen.filter(ended).at(-1));
      }
      return last;
    },
    SETTLED_MS,
    `${side.name}'s ${Object.keys(ends).join(", ")}`,
  );
}

const wordsAsked = (side: Side) => {
  const phrase = side.answers.get("create_wallet") as { recovery_phrase: string[]; confirm_indices: number[] };
  return phrase.confirm_indices.map((position) => phrase.recovery_phrase[position - 1]);
};

const uploadOf = (side: Side) => (side.answers.get("start_upload") as { upload_id: string }).upload_id;
const orderOf = (side: Side) => (side.answers.get("the upload placed") as { order_id: string }).order_id;

async function fundNode(): Promise<void> {
  const { address } = node.answers.get("create_wallet") as { address: string };
  await rpc("anvil_setBalance", [address, `0x${(100n * 10n ** 18n).toString(16)}`]);
  await node.run("faucet_usdg", { amount: String(1_000_000n * ONE_USDG) });
}

// The upload the case before queued, once it is an order: the row of list_files with its id.
async function placed(side: Side): Promise<void> {
  const id = uploadOf(side);
  const order = await eventually(
    async () => {
      const outcome = await side.run("list_files", {});
      if (!outcome.ok) throw new Error(`${side.name}: list_files: ${outcome.message}`);
      const rows = outcome.value as { order_id: string | null; upload_id?: string; name: string; status: string; error?: string }[];
      const row = rows.find((entry) => entry.upload_id === id);
      if (row?.status === "failed") throw new Error(`${side.name}: the upload failed: ${row.error}`);
      // Placed once its order is listed and its upload is not.
      return row ? undefined : rows.find((entry) => entry.order_id !== null && entry.name === "contract-sample.bin");
    },
    SETTLED_MS,
    `${side.name}'s upload placed`,
  );
  side.answers.set("the upload placed", order);
}

// The chain stops taking transactions in, or takes them in again: the dev chain stops mining as the
// simulated node's world does.
async function chainStalls(): Promise<void> {
  await rpc("evm_setAutomine", [false]);
  new MockWorld(mock.node).chainStalls();
}

async function chainMines(): Promise<void> {
  await rpc("evm_setAutomine", [true]);
  await rpc("evm_mine", []);
  new MockWorld(mock.node).chainMines();
}

const uploadNamed = (side: Side, name: string) => (side.answers.get(name) as { upload_id: string }).upload_id;
const STALLED = "an upload whose order the chain does not take in";
const BEHIND = "an upload behind it";
const THIRD = "another upload while the chain takes nothing in";

// Waits until list_files shows the side's uploads of `wanted` (case name: status) as they are.
function uploadsAre(wanted: Record<string, string>, ms = SETTLED_MS) {
  return async (side: Side) => {
    await eventually(
      async () => {
        const outcome = await side.run("list_files", {});
        if (!outcome.ok) throw new Error(`${side.name}: list_files: ${outcome.message}`);
        const rows = outcome.value as { upload_id?: string; status: string }[];
        const status = (name: string) => rows.find((row) => row.upload_id === uploadNamed(side, name))?.status;
        return Object.entries(wanted).every(([name, want]) => status(name) === want) ? true : undefined;
      },
      ms,
      `${side.name}'s uploads ${JSON.stringify(wanted)}`,
    );
  };
}

// The node gives up on an order that is not confirmed within two minutes; the simulated node's
// world makes it give up at once.
const UNCONFIRMED_MS = 240_000;
function unconfirmed(name: string) {
  return async (side: Side) => {
    if (side === simulated) {
      await uploadsAre({ [name]: "placing" })(side);
      new MockWorld(mock.node).placementUnconfirmed();
    }
    await uploadsAre({ [name]: "failed" }, UNCONFIRMED_MS)(side);
  };
}

// The endpoint loses the latest of the wallet's waiting transactions (the removed upload's order),
// so that only the retried upload's order is mined.
async function latestTransactionLost(): Promise<void> {
  const pool = (await rpc("txpool_content", [])) as { pending: Record<string, Record<string, { hash: string }>> };
  const waiting = Object.values(pool.pending).flatMap((byNonce) =>
    Object.entries(byNonce).map(([nonce, tx]) => ({ nonce: Number(nonce), hash: tx.hash })),
  );
  const latest = waiting.sort((a, b) => b.nonce - a.nonce)[0];
  if (!latest || waiting.length < 2) throw new Error(`the chain holds ${waiting.length} waiting transactions, not two`);
  await rpc("anvil_dropTransaction", [latest.hash]);
  new MockWorld(mock.node).transactionLost();
}

// The retried upload, once its order is listed and the upload is not, and the other one's order
// once the side knows it lost.
async function retriedPlaced(side: Side): Promise<void> {
  await eventually(
    async () => {
      const outcome = await side.run("list_files", {});
      if (!outcome.ok) throw new Error(`${side.name}: list_files: ${outcome.message}`);
      const rows = outcome.value as { order_id: string | null; upload_id?: string; error?: string | null }[];
      const other = rows.find((row) => row.upload_id === uploadNamed(side, THIRD));
      if (other?.error !== sentence.order_lost_by_network) return undefined;
      return rows.some((row) => row.upload_id === uploadNamed(side, STALLED)) ? undefined : true;
    },
    SETTLED_MS,
    `${side.name}'s retried upload placed`,
  );
}

// The offer of another provider, at the price of the suite's orders.
const PROVIDER_OFFER = { price: "1000", capacity_bytes: 64 * 1024 * 1024, max_duration: 200_000, tolerance_bps: 0, auto_match: true };
const KEPT = "an upload a provider takes";
// The kept upload's order, as the side's list_files gave it once its provider held it.
const KEPT_ORDER = "the kept order";
const keptOrderOf = (side: Side) => (side.answers.get(KEPT_ORDER) as { order_id: string }).order_id;

// Another provider's program posts its offer to the book, and the simulated node's world has one.
async function offerPosted(): Promise<void> {
  const folder = join(root, "provider");
  provider = await startProvider({ binary: binary!, deployment, display: display!.display, folder, name: "the provider", offer: PROVIDER_OFFER });
  new MockWorld(mock.node).offerPosted(PROVIDER_OFFER);
}

// The upload the case before queued, once it is an order and a provider took a slot of it with
// its shard, and the upload whose order the network lost is known never to be mined.
async function keptByProvider(side: Side): Promise<void> {
  const id = uploadNamed(side, KEPT);
  const order = await eventually(
    async () => {
      const outcome = await side.run("list_files", {});
      if (!outcome.ok) throw new Error(`${side.name}: list_files: ${outcome.message}`);
      const rows = outcome.value as { order_id: string | null; upload_id?: string; name: string; status: string; error?: string; matched_slots?: number }[];
      const row = rows.find((entry) => entry.upload_id === id);
      if (row?.status === "failed") throw new Error(`${side.name}: the upload failed: ${row.error}`);
      if (row) return undefined;
      // The upload whose order the network lost, once the side has seen its nonce taken.
      const lost = rows.find((entry) => entry.upload_id === uploadNamed(side, THIRD));
      if (lost?.error !== sentence.order_never_mined) return undefined;
      const kept = rows.find((entry) => entry.order_id !== null && entry.name === "contract-kept.bin");
      return kept && (kept.matched_slots ?? 0) >= 1 ? kept : undefined;
    },
    SETTLED_MS,
    `${side.name}'s order taken by its provider`,
  );
  side.answers.set(KEPT_ORDER, order);
}

// The download rebuilt the file: saved where the side was asked to save it, and on the node's
// disk the very bytes that were uploaded.
function rebuilt(side: Side, _answer: unknown, events: Map<string, unknown>): void {
  const progress = events.get("node://download-progress") as { saved_to: string | null; error?: string | null };
  expect(progress.error ?? null, `${side.name}: the download's error`).toBeNull();
  expect(progress.saved_to, `${side.name}: where the download is saved`).toEqual(expect.any(String));
  if (side.downloads === null) return;
  expect(progress.saved_to!.startsWith(side.downloads), `${progress.saved_to} in ${side.downloads}`).toBe(true);
  expect(readFileSync(progress.saved_to!).equals(readFileSync(side.keptFile)), "the downloaded file is the uploaded one").toBe(true);
}

// The cancelled order's refund, once the side has read it from the chain.
async function refunded(side: Side): Promise<void> {
  await eventually(
    async () => {
      const outcome = await side.run("list_compensations", {});
      if (!outcome.ok) throw new Error(`${side.name}: list_compensations: ${outcome.message}`);
      const rows = outcome.value as { kind: string; order_id: string }[];
      return rows.some((row) => row.kind === "cancel_refund" && row.order_id === orderOf(side)) ? true : undefined;
    },
    SETTLED_MS,
    `${side.name}'s refund of the cancelled order`,
  );
}

// The program stopped as the user closes it and started again on its data folder, its wallet
// locked; the simulated node's world does the same.
async function restartLocked(): Promise<void> {
  const real = program!;
  real.program.kill("SIGTERM");
  await real.program.ended;
  await desktop!.stop();
  rmSync(join(real.dataDir, "control.json"), { force: true });
  real.control = null;
  desktop = await launch();
  real.program = desktop.program;
  await listening();
  new MockWorld(mock.node).restartLocked();
}

const storageReq = (side: Side) => ({ path: side.disk, allocated_bytes: 64 * 1024 * 1024 });
const offer = { price: "1000", capacity_bytes: 16 * 1024 * 1024, max_duration: 200_000, tolerance_bps: 0, auto_match: true };

// What the node answers that the interface never reads, and the simulated node leaves out.
const UNREAD_KEYS = ["$.relay:"];

// The cases, in the order a new user meets them.
const CASES: Case[] = [
  { name: "the status of a new node", cmd: "get_status", expect: "answer" },
  { name: "the network's figures", cmd: "get_network_params", expect: "answer" },
  { name: "onboarding finished without a wallet", cmd: "finish_onboarding", expect: "refusal" },
  { name: "an unlock without a wallet", cmd: "unlock_wallet", req: { password: PASSWORD }, expect: "refusal" },
  { name: "a wallet with a short password", cmd: "create_wallet", req: { password: "short" }, expect: "refusal" },
  { name: "create_wallet", cmd: "create_wallet", req: { password: PASSWORD }, expect: "answer" },
  { name: "a second wallet", cmd: "create_wallet", req: { password: PASSWORD }, expect: "refusal" },
  { name: "a files phrase made for an in-node wallet", cmd: "create_files_key", req: { password: PASSWORD }, expect: "refusal" },
  {
    name: "a files phrase imported for an in-node wallet",
    cmd: "import_files_key",
    req: { recovery_phrase: Array(12).fill("abandon"), password: PASSWORD },
    expect: "refusal",
  },
  {
    name: "an upload before the words are confirmed",
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: "1000", duration: DURATION }),
    expect: "refusal",
  },
  { name: "onboarding finished before the words are confirmed", cmd: "finish_onboarding", expect: "refusal" },
  { name: "the wrong words", cmd: "confirm_backup", req: { words: ["zoo", "zoo", "zoo"] }, expect: "value" },
  { name: "the asked words", cmd: "confirm_backup", req: (side: Side) => ({ words: wordsAsked(side) }), expect: "value" },
  {
    name: "a confirmed wallet replaced",
    cmd: "create_wallet",
    req: { password: PASSWORD, replace: true },
    expect: "refusal",
  },
  {
    name: "another wallet's key imported",
    cmd: "import_wallet",
    req: { private_key: `0x${"11".repeat(32)}`, password: PASSWORD },
    expect: "refusal",
  },
  { name: "a wallet imported from neither words nor a key", cmd: "import_wallet", req: { private_key: "0x12", password: PASSWORD }, expect: "refusal" },
  { name: "finish_onboarding", cmd: "finish_onboarding", expect: "answer", before: fundNode },
  { name: "get_status", cmd: "get_status", expect: "answer" },
  { name: "get_wallet", cmd: "get_wallet", expect: "answer" },
  { name: "a wrong password", cmd: "unlock_wallet", req: { password: "not the password" }, expect: "refusal" },
  { name: "unlock_wallet", cmd: "unlock_wallet", req: { password: PASSWORD }, expect: "answer" },
  { name: "get_kpis", cmd: "get_kpis", expect: "answer" },
  { name: "get_order_book", cmd: "get_order_book", req: {}, expect: "answer" },
  { name: "get_price_history", cmd: "get_price_history", req: {}, expect: "answer" },
  { name: "estimate_send", cmd: "estimate_send", req: { token: "USDG", to: OTHER_ADDRESS, amount: "1000000" }, expect: "answer" },
  { name: "a send to no address", cmd: "send_token", req: { token: "USDG", to: "0x12", amount: "1000000" }, expect: "refusal" },
  { name: "a send of nothing", cmd: "send_token", req: { token: "USDG", to: OTHER_ADDRESS, amount: "0" }, expect: "answer" },
  {
    name: "a send of more USDG than the wallet holds",
    cmd: "send_token",
    req: { token: "USDG", to: OTHER_ADDRESS, amount: String(10n ** 30n) },
    expect: "refusal",
  },
  {
    name: "a send of more ETH than the wallet holds",
    cmd: "send_token",
    req: { token: "ETH", to: OTHER_ADDRESS, amount: String(10n ** 30n) },
    expect: "refusal",
  },
  { name: "send_token", cmd: "send_token", req: { token: "USDG", to: OTHER_ADDRESS, amount: "1000000" }, expect: "answer" },
  { name: "list_wallet_activity", cmd: "list_wallet_activity", expect: "answer" },
  { name: "an http link", cmd: "open_url", req: { url: "http://example.com/" }, expect: "refusal" },
  { name: "inspect_upload", cmd: "inspect_upload", req: (side: Side) => ({ path: side.file }), expect: "answer" },
  {
    name: "quote_order",
    cmd: "quote_order",
    req: { shard_bytes: 65_536, k: 1, duration: DURATION, pricing: { mode: "manual", price: "1000" } },
    expect: "answer",
  },
  {
    name: "a market quote on an empty book",
    cmd: "quote_order",
    req: { shard_bytes: 65_536, k: 1, duration: DURATION, pricing: { mode: "market", slippage_bps: 300 } },
    expect: "refusal",
  },
  {
    name: "an upload at no price",
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: "0", duration: DURATION }),
    expect: "refusal",
  },
  {
    name: "an upload for too long",
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: "1000", duration: 10_000_000 }),
    expect: "refusal",
  },
  {
    name: "an upload dearer than the wallet",
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: String(10n ** 24n), duration: DURATION }),
    expect: "refusal",
    figures: true,
  },
  { name: "start_upload", cmd: "start_upload", req: (side: Side) => ({ path: side.file, k: 1, price: "1000", duration: DURATION }), expect: "answer" },
  {
    name: "list_files",
    cmd: "list_files",
    req: {},
    expect: "answer",
    settle: placed,
    events: { "node://upload-progress": (progress) => progress.status === null && progress.order_id !== null },
  },
  { name: "a cancel of an upload no longer listed", cmd: "cancel_upload", req: (side: Side) => ({ upload_id: uploadOf(side) }), expect: "refusal" },
  { name: "a retry of an upload no longer listed", cmd: "retry_upload", req: (side: Side) => ({ upload_id: uploadOf(side) }), expect: "refusal" },
  { name: "a removal of an upload no longer listed", cmd: "remove_upload", req: (side: Side) => ({ upload_id: uploadOf(side) }), expect: "refusal" },
  {
    name: "a download with no provider",
    cmd: "download_file",
    req: (side: Side) => ({ order_id: orderOf(side) }),
    expect: "answer",
    events: { "node://download-progress": (progress) => progress.done === true },
  },
  { name: "an unmatched file made public", cmd: "mark_public", req: (side: Side) => ({ order_id: orderOf(side) }), expect: "answer" },
  { name: "a file made public again", cmd: "mark_public", req: (side: Side) => ({ order_id: orderOf(side) }), expect: "refusal" },
  { name: "check_slot_holder", cmd: "check_slot_holder", req: (side: Side) => ({ order_id: orderOf(side), slot: 0 }), expect: "refusal" },
  { name: "an order no one placed", cmd: "cancel_order", req: { order_id: "999999" }, expect: "refusal" },
  { name: "cancel_order", cmd: "cancel_order", req: (side: Side) => ({ order_id: orderOf(side) }), expect: "answer" },
  { name: "an order without an unmatched part", cmd: "cancel_order", req: (side: Side) => ({ order_id: orderOf(side) }), expect: "refusal" },
  { name: "list_compensations", cmd: "list_compensations", expect: "answer", settle: refunded },
  { name: "claim_compensation", cmd: "claim_compensation", expect: "answer" },
  // An upload's cancel and retry in their working states: with the chain taking no transaction in,
  // the first upload's order waits to be confirmed and the second waits behind it; the second is
  // cancelled, the first fails once the node gives up waiting and is retried once the chain mines.
  {
    name: STALLED,
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: "1000", duration: DURATION }),
    expect: "answer",
    before: chainStalls,
  },
  {
    name: BEHIND,
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.secondFile, k: 1, price: "1000", duration: DURATION }),
    expect: "answer",
    settle: uploadsAre({ [STALLED]: "placing" }),
  },
  {
    name: "the uploads while the chain takes nothing in",
    cmd: "list_files",
    req: {},
    expect: "answer",
    settle: uploadsAre({ [STALLED]: "placing", [BEHIND]: "waiting" }),
  },
  {
    name: "cancel_upload",
    cmd: "cancel_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, BEHIND) }),
    expect: "answer",
    events: { "node://upload-progress": (progress) => progress.status === null },
  },
  { name: "the upload whose order was not confirmed", cmd: "list_files", req: {}, expect: "answer", settle: unconfirmed(STALLED) },
  {
    name: THIRD,
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.secondFile, k: 1, price: "1000", duration: DURATION }),
    expect: "answer",
  },
  { name: "the other upload not confirmed", cmd: "list_files", req: {}, expect: "answer", settle: unconfirmed(THIRD) },
  {
    name: "a removal of an upload whose order may still be mined",
    cmd: "remove_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, THIRD) }),
    expect: "refusal",
  },
  {
    name: "a removal of an upload that was cancelled",
    cmd: "remove_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, BEHIND) }),
    expect: "refusal",
  },
  {
    name: "retry_upload",
    cmd: "retry_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, STALLED) }),
    expect: "answer",
    before: async () => {
      await latestTransactionLost();
      await chainMines();
    },
  },
  { name: "the retried upload placed", cmd: "list_files", req: {}, expect: "answer", settle: retriedPlaced },
  {
    name: "a removal of an upload whose order the network lost",
    cmd: "remove_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, THIRD) }),
    expect: "refusal",
  },
  // A download from a provider that holds the order's shard: the file is rebuilt from it. The
  // order's transaction takes the nonce of the one the network lost, whose upload can then go.
  {
    name: KEPT,
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.keptFile, k: 1, price: "1000", duration: DURATION }),
    expect: "answer",
    before: offerPosted,
  },
  { name: "the order its provider holds", cmd: "list_files", req: {}, expect: "answer", settle: keptByProvider },
  {
    name: "download_file",
    cmd: "download_file",
    req: (side: Side) => ({ order_id: keptOrderOf(side), dest_dir: side.downloads }),
    expect: "answer",
    events: { "node://download-progress": (progress) => progress.done === true },
    holds: rebuilt,
  },
  {
    name: "remove_upload",
    cmd: "remove_upload",
    req: (side: Side) => ({ upload_id: uploadNamed(side, THIRD) }),
    expect: "answer",
  },
  { name: "list_retrieval_challenges", cmd: "list_retrieval_challenges", expect: "answer" },
  { name: "get_host_state", cmd: "get_host_state", expect: "answer" },
  { name: "list_disks", cmd: "list_disks", expect: "answer" },
  { name: "hosting switched on without a folder", cmd: "set_hosting_enabled", req: { enabled: true }, expect: "refusal" },
  { name: "an offer without a folder", cmd: "post_offer", req: offer, expect: "refusal" },
  { name: "set_storage_location", cmd: "set_storage_location", req: storageReq, expect: "answer" },
  // The storage folder's "Change": whatever the node does, the simulated node does the same.
  { name: "a second storage folder", cmd: "set_storage_location", req: storageReq, expect: "either" },
  { name: "the folder set with another size", cmd: "set_storage_location", req: (side: Side) => ({ ...storageReq(side), allocated_bytes: 48 * 1024 * 1024 }), expect: "answer" },
  {
    name: "the folder set named by the node's own folder in it",
    cmd: "set_storage_location",
    req: (side: Side) => ({ ...storageReq(side), path: (side.answers.get("set_storage_location") as { path: string }).path }),
    expect: "answer",
  },
  { name: "the folder set with no room", cmd: "set_storage_location", req: (side: Side) => ({ ...storageReq(side), allocated_bytes: 0 }), expect: "refusal" },
  {
    name: "preview_offer",
    cmd: "preview_offer",
    req: { price: "1000", capacity_bytes: offer.capacity_bytes, max_duration: 200_000, tolerance_bps: 0 },
    expect: "answer",
  },
  { name: "auto-match without an offer", cmd: "set_auto_match", req: { enabled: true }, expect: "refusal" },
  { name: "a withdrawal without an offer", cmd: "withdraw_offer", expect: "refusal" },
  { name: "an offer at no price", cmd: "post_offer", req: { ...offer, price: "0" }, expect: "answer" },
  { name: "auto-match asked while hosting is off", cmd: "set_auto_match", req: { enabled: true }, expect: "answer" },
  { name: "the auto-match kept while hosting is off", cmd: "get_host_state", expect: "answer" },
  { name: "an offer of no room", cmd: "post_offer", req: { ...offer, capacity_bytes: 0 }, expect: "refusal" },
  {
    name: "an offer larger than the folder",
    cmd: "post_offer",
    req: { ...offer, capacity_bytes: 1024 * 1024 * 1024 },
    expect: "refusal",
  },
  { name: "set_hosting_enabled", cmd: "set_hosting_enabled", req: { enabled: true }, expect: "answer" },
  { name: "post_offer", cmd: "post_offer", req: offer, expect: "answer" },
  { name: "set_auto_match", cmd: "set_auto_match", req: { enabled: false }, expect: "answer" },
  { name: "withdraw_offer", cmd: "withdraw_offer", expect: "answer" },
  { name: "list_host_contracts", cmd: "list_host_contracts", expect: "answer" },
  { name: "collateral of no contract", cmd: "withdraw_collateral", req: { order_id: "999999", slot: 0 }, expect: "refusal" },
  { name: "remove_storage_location", cmd: "remove_storage_location", expect: "answer" },
  { name: "the status after a restart", cmd: "get_status", expect: "answer", before: restartLocked },
  {
    name: "an upload while locked",
    cmd: "start_upload",
    req: (side: Side) => ({ path: side.file, k: 1, price: "1000", duration: DURATION }),
    expect: "refusal",
  },
  { name: "a send while locked", cmd: "send_token", req: { token: "USDG", to: OTHER_ADDRESS, amount: "1000000" }, expect: "refusal" },
  { name: "a wrong password while locked", cmd: "unlock_wallet", req: { password: "not the password" }, expect: "refusal" },
  { name: "the unlock after a restart", cmd: "unlock_wallet", req: { password: PASSWORD }, expect: "answer" },
  {
    name: "connect_metamask",
    cmd: "connect_metamask",
    expect: "answer",
    events: { "node://metamask-connected": () => true },
  },
  {
    name: "the wallet in the browser",
    cmd: "get_wallet",
    expect: "answer",
    holds: (side, answer) => expect((answer as { kind: string }).kind, side.name).toBe("metamask"),
  },
];

// The shell answers these itself, never the node: the file dialog.
const SHELL_COMMANDS = ["pick_upload_source"];

// Every command of the window's list has a case.
test("every command the window calls has a case", async () => {
  const { handlers } = await import("../../src/lib/mock/commands");
  const covered = new Set([...CASES.map((entry) => entry.cmd), ...SHELL_COMMANDS]);
  expect(Object.keys(handlers).filter((cmd) => !covered.has(cmd))).toEqual([]);
});

for (const entry of CASES) {
  test(entry.name, async () => {
    await node.receive();
    const from = new Map([node, simulated].map((side) => [side, side.events.length]));
    await entry.before?.();
    const outcomes: Outcome[] = [];
    for (const side of [node, simulated]) {
      await entry.settle?.(side);
      const req = typeof entry.req === "function" ? (entry.req as (side: Side) => unknown)(side) : entry.req;
      const outcome = await side.run(entry.cmd, req);
      if (outcome.ok) side.answers.set(entry.name === entry.cmd ? entry.cmd : entry.name, outcome.value);
      outcomes.push(outcome);
    }
    const [real, simulation] = outcomes as [Outcome, Outcome];
    const told = (outcome: Outcome) =>
      outcome.ok
        ? { answer: outcome.value }
        : { code: outcome.code, message: entry.figures ? outcome.message.replace(/[0-9][0-9,.]*/g, "#") : outcome.message };
    if (entry.expect === "refusal" || (entry.expect === "either" && !real.ok)) {
      expect(real.ok, `the node refuses: ${JSON.stringify(told(real))}`).toBe(false);
      expect(told(simulation), `the node: ${JSON.stringify(told(real))}; the simulated node: ${JSON.stringify(told(simulation))}`)
        .toEqual(told(real));
      return;
    }
    expect(real.ok, `the node answers: ${JSON.stringify(told(real))}`).toBe(true);
    expect(simulation.ok, `the simulated node answers: ${JSON.stringify(told(simulation))}`).toBe(true);
    if (!real.ok || !simulation.ok) return;
    if (entry.expect === "value") expect(simulation.value).toEqual(real.value);
    else {
      const differences = shapeDifferences(real.value, simulation.value).filter(
        (line) => !UNREAD_KEYS.some((key) => line.startsWith(key)),
      );
      expect(differences, differences.join("; ")).toEqual([]);
    }
    const [nodeEvents, simulatedEvents] = await Promise.all(
      [node, simulated].map((side) => (entry.events ? eventsOf(side, from.get(side)!, entry.events) : new Map<string, unknown>())),
    );
    for (const name of Object.keys(entry.events ?? {})) {
      const differences = shapeDifferences(nodeEvents!.get(name), simulatedEvents!.get(name)).map((line) => `${name} ${line}`);
      expect(differences, differences.join("; ")).toEqual([]);
    }
    entry.holds?.(node, real.value, nodeEvents!);
    entry.holds?.(simulated, simulation.value, simulatedEvents!);
  }, SETTLED_MS * 2 + UNCONFIRMED_MS);
}
