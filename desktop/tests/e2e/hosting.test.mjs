// A provider's ordinary life, through its real window under Xvfb, on the whole local market: the
// dev chain, a relay server, the signalling test server, three more providers and an owner's
// node (those through their control ports), each its own process with its own data folder,
// proving with the stand-in prover that reads their shard files. The provider in the window is
// the cheapest of the book, so any order that may go to it does. Time is moved on, not waited
// for (see sharedClock). Four cases, each a test of its own after the set-up:
//   1. the program restarted mid-contract (SIGTERM, same data folder), the wallet unlocked in the
//      window within the check's window: the proof is accepted and nothing is slashed;
//   2. hosting switched off in the window while a contract is held: its proofs of two periods are
//      accepted, and a new order's slots go to the other providers;
//   3. the storage folder renamed: the window names it in an alert of its own, and the shard of a
//      new order is refused while the folder is not made again; the owner's check of the slot then
//      finds no answer and opens a retrieval challenge on chain, which the page tells; put back,
//      the node answers the challenge in time and the page follows;
//   4. the program restarted and the wallet left locked through a check: the lock screen, then the
//      hosting page, tell the miss the market counted.
// Before each shot of the hosting page the test waits until the page shows what the chain holds
// (each contract row's status, collateral left, earnings, speed rewards and misses, the total
// earned) and the wallet's USDG is the token's, and checks that every row is in the window.
// VORTAN_HOSTING_CASES (default "1,2,3,4") picks the cases to run, so that one can be tried alone
// against another build.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  OFFER,
  ONE_USDG,
  PASSWORD,
  giveEth as giveEthOn,
  giveUsdg as giveUsdgOn,
  proverEnv,
  setUpProvider,
  standInProver,
} from "../../../testnet/lib/nodes.js";
import {
  call,
  controlOf,
  eventually,
  startDesktop,
  startDisplay,
  startWorld,
  stopProcess,
  writeConfig,
} from "../window/world.mjs";
import { lower, marketOf, onboardInWindow, sharedClock, shotName, startNode, usdgText } from "./market.mjs";

const binary = process.env.VORTAN_DESKTOP_BINARY;
const relayBinary = process.env.VORTAN_RELAY_BINARY;
const proverBinary = process.env.VORTAN_PROVER_BINARY;
const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-hosting-artifacts");
const CASES = new Set((process.env.VORTAN_HOSTING_CASES ?? "1,2,3,4").split(",").map((text) => text.trim()));

// A k = 1 order has three slots and a provider holds at most one of an order: three providers
// take a whole order without the one in the window.
const HELPERS = 3;
const SLOTS = 3;
// The window's provider asks 0.0009 USDG (900 units), the others 1000 units, and every order pays
// 1000: each provider's offer fits, the window's first.
const CHEAP_PRICE = "0.0009";
const ORDER_PRICE = "1000";
// Periods; a check every period.
const ORDER_DURATION = 24;
const ALLOCATED_GB = "1";
// The window on the whole of the virtual screen (1600 x 1000).
const WINDOW = { x: 0, y: 0, width: 1200, height: 1000 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The market's slot states.
const SLOT_MATCHED = 1;
const SLOT_TERMINATED = 2;
// A time as the page writes it: two-digit day, month abbreviation, hours and minutes in UTC.
function shortDateTime(seconds) {
  const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const date = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getUTCDate())} ${months[date.getUTCMonth()]}, ${two(date.getUTCHours())}:${two(date.getUTCMinutes())} UTC`;
}

// The market's state of a retrieval challenge that was answered.
const CHALLENGE_ANSWERED = 1;

let display;
let root;
let world;
let deployment;
let market;
let clock;
let owner;
let ownerAddress;
// The provider in the window: {desktop, name, dataDir, program, control, disk, address}.
let subject;
const helpers = [];
// Order 1, which the window's provider holds a slot of: {id, slot, step, first, timing}, its
// checks every `step` periods from period `first`.
let held;
let setUpFailed = null;

// ----------------------------------------------------------------------------------- the nodes

// A program reached through its control port: a helper provider or the owner.
const startHelper = (name, prover) =>
  startNode({ binary, deployment, display: display.display, clock, folder: join(root, name), name, prover });

// The window's program on the data folder it always has; `run` names its artifacts. Its control
// port is the one that this start writes, not the one a run before it left behind.
async function startSubject(run) {
  const dataDir = join(root, "subject", "data");
  const file = join(dataDir, "control.json");
  const left = existsSync(file) ? readFileSync(file, "utf8") : null;
  const desktop = await startDesktop({
    binary,
    display: display.display,
    dataDir,
    env: { ...clock.env(), ...proverEnv(deployment) },
    artifacts: join(artifacts, `subject-${run}`),
  });
  const control = await eventually(
    () => {
      const written = existsSync(file) ? readFileSync(file, "utf8") : null;
      return written !== null && written !== left ? JSON.parse(written) : undefined;
    },
    60000,
    "the control port of this start",
  );
  // Tall enough for the alerts, the panels and the contract rows together in one shot.
  await desktop.setRect(WINDOW);
  return { ...(subject ?? {}), desktop, name: "the window's provider", dataDir, program: desktop.program, control };
}

// The window's program stopped with SIGTERM, the next check of order 1 opened while it is down,
// and the program started again (`run` names its artifacts) up to its lock screen: that check.
async function restartedInNextCheck(run) {
  subject.program.kill("SIGTERM");
  const ended = await Promise.race([subject.program.ended, sleep(20000).then(() => undefined)]);
  assert.ok(ended, "the program ends within 20 s of SIGTERM");
  await subject.desktop.stop();
  const period = nextCheck();
  await clock.advanceTo(held.timing.opens(period) + 5);
  subject = await startSubject(run);
  await subject.desktop.find('[data-testid="lock-screen"]', 60000);
  return period;
}

// Bytes that do not compress, so that every shard carries real content; `seed` makes them a file
// of their own.
function writeSource(name, seed) {
  const path = join(root, name);
  writeFileSync(path, Buffer.from(Array.from({ length: 40_000 }, (_, i) => (i * 7919 + seed * 104729 + (i >> 9)) & 0xff)));
  return path;
}

// Places an order for the file at `path` from the owner's node: its order id.
async function placeOrder(path) {
  const placed = await call(owner, "place_order_file", {
    path,
    duration: ORDER_DURATION,
    price: { kind: "manual", price: ORDER_PRICE },
    k: 1,
  });
  return String(placed.order_id);
}

// The order's slots as the market's SlotMatched events name them: [{slot, provider}].
async function matchedSlots(orderId) {
  const events = (await market.events("SlotMatched")).filter(({ args }) => String(args.orderId) === orderId);
  return events.map(({ args }) => ({ slot: Number(args.slot), provider: lower(args.provider), firstPeriod: Number(args.firstPeriod) }));
}

// Waits until every slot of the order is matched or one of them goes to the window's provider:
// the slots matched by then.
function settledMatches(orderId, what) {
  return eventually(
    async () => {
      const slots = await matchedSlots(orderId);
      const taken = slots.some((slot) => slot.provider === subject.address);
      return slots.length === SLOTS || taken ? slots : undefined;
    },
    180000,
    what,
  );
}

// The Slashed events that name the window's provider.
async function slashesOfSubject() {
  return (await market.events("Slashed"))
    .filter(({ args }) => lower(args.provider) === subject.address)
    .map(({ args }) => ({ order: String(args.orderId), slot: Number(args.slot), period: Number(args.period), miss: Number(args.missNumber) }));
}

// The subject's proof of order 1's check at `period`, accepted before its window closes.
function subjectProves(period) {
  return market.provenBy({
    owner: ownerAddress,
    period,
    expected: [subject],
    deadline: held.timing.opens(period) + held.timing.window,
    now: clock.now,
  });
}

// Past the window of the check at `period`, with time for the owner's missed-proof watch (a scan
// every five seconds) to report a miss: the subject's proof stands and nothing names it slashed.
async function nothingMissed(period) {
  await clock.advanceTo(held.timing.opens(period) + held.timing.window + 5);
  await sleep(15000);
  assert.equal(await market.read("proven", [ownerAddress, subject.address, period, held.step]), true, `the proof of period ${period}`);
  assert.deepEqual(await slashesOfSubject(), [], "no Slashed event names the window's provider");
}

// The next check of order 1 after now.
function nextCheck() {
  const period = held.timing.periodAt(clock.now()) + 1;
  if (period <= held.first) return held.first;
  return held.first + Math.ceil((period - held.first) / held.step) * held.step;
}

// --------------------------------------------------------------------------------- the window

const texts = (selector) =>
  subject.desktop.run(`(selector) => Array.from(document.querySelectorAll(selector), (element) => element.textContent)`, selector);

async function text(selector, ms = 10000) {
  await subject.desktop.find(selector, ms);
  return (await texts(selector))[0];
}

// The host state as the window's page reads it.
async function windowHostState() {
  const answer = await subject.desktop.invoke("get_host_state", {});
  if (!answer.ok) throw new Error(`get_host_state: ${JSON.stringify(answer.rejected)}`);
  return answer.ok;
}

async function openHostPage() {
  await subject.desktop.click('nav a[href="/host"]', 30000);
  await subject.desktop.find('[data-testid="host-page"]', 30000);
  // The first host state has reached the page once it shows the folder or asks for one.
  await subject.desktop.find('[data-testid="storage-path"], [data-testid="choose-storage"]', 30000);
}

// The hosting switch as the user sees it, and a click on it (on its label: the box itself sits
// under the switch's track).
// The switch is read once the page has the node's hosting state: until then it is drawn off and
// disabled, whatever the node says, and a click on it does nothing.
const switchIsOn = () =>
  eventually(
    async () => {
      const shown = await subject.desktop.run(
        `() => { const box = document.querySelector('[data-testid="hosting-toggle"]'); return box && !box.disabled ? box.checked : null; }`,
      );
      if (shown === null) return undefined;
      return shown === (await windowHostState()).enabled ? shown : undefined;
    },
    30000,
    "the switch showing the node's hosting state",
  );
const clickSwitch = () => subject.desktop.click('label.toggle:has([data-testid="hosting-toggle"])');

async function hostingBecomes(enabled) {
  return eventually(async () => ((await windowHostState()).enabled === enabled ? true : undefined), 30000, `hosting ${enabled ? "on" : "off"}`);
}

// The offer's auto-match switch as the page shows it.
const autoMatchShown = () =>
  subject.desktop.run(`() => document.querySelector('[data-testid="auto-match-toggle"]')?.checked ?? null`);

// Whether the market lets orders match the window's provider's offer.
const chainAutoMatch = async () => (await market.readAll("getOffer", [subject.address])).autoMatch;

// Whether the owner's book lets its orders go to the window's provider's offer: the book lists
// only the offers that match by themselves.
async function bookAutoMatch() {
  const book = await call(owner, "get_order_book");
  return book.offers?.find((offer) => lower(offer.provider) === subject.address)?.auto_match === true;
}

// A screenshot once the page has painted what it holds: WebKit may shoot a frame that a change
// just made has not reached yet (a switch drawn without its track, a new button left blank).
async function shot(name) {
  // Two frames, for the page to have painted what it shows. A window whose frames do not come (on
  // a busy machine, one not yet drawn since its start) is taken as it stands: a picture is a record,
  // never what a case is judged on.
  await subject.desktop.run(
    `() => new Promise((done) => { requestAnimationFrame(() => requestAnimationFrame(() => done(true))); setTimeout(() => done(false), 2000); })`,
  );
  // The switch's and the buttons' transitions run for up to 0.2 s.
  await sleep(300);
  await subject.desktop.screenshot(name);
}

// The contract row's cells that the chain tells, by their column's title.
const CHAIN_CELLS = ["Status", "Collateral left", "Earned", "Speed reward", "Misses"];

// What the hosting page should show of the chain: a row per slot matched to the window's
// provider, with its status, the collateral the market still holds of it over the collateral
// locked at the match, what the market paid it and how many misses it counted; the total paid
// and the speed rewards in it; and the wallet's USDG.
async function chainFigures() {
  const [matched, slashes, paid, balance] = await Promise.all([
    market.events("SlotMatched"),
    slashesOfSubject(),
    market.paidTo(subject.address),
    market.usdgOf(subject.address),
  ]);
  const rows = {};
  for (const { args } of matched.filter((event) => lower(event.args.provider) === subject.address)) {
    const key = `${args.orderId}-${args.slot}`;
    const slot = await market.readAll("getSlot", [args.orderId, args.slot]);
    const misses = slashes.filter((slash) => `${slash.order}-${slash.slot}` === key).length;
    const status = Number(slot.status);
    const earned = paid.slots.get(key) ?? { earned: 0n, speed: 0n };
    rows[key] = {
      Status: status === SLOT_TERMINATED || misses >= 2 ? "Terminated" : status !== SLOT_MATCHED ? `slot status ${status}` : misses === 1 ? "Missed once" : "Active",
      "Collateral left": `${usdgText(slot.collateral)} / ${usdgText(args.collateral)}`,
      Earned: usdgText(earned.earned),
      "Speed reward": usdgText(earned.speed),
      Misses: String(misses),
    };
  }
  return {
    rows,
    totalEarned: `${usdgText(paid.earned)} USDG`,
    speedRewards: `incl. ${usdgText(paid.speed)} USDG speed rewards`,
    usdg: balance.toString(),
  };
}

// The same figures as the hosting page shows them, and the wallet's USDG as the node tells its
// window (its wallet dialog shows it).
async function pageFigures() {
  const shown = await subject.desktop.run(`(cells) => {
    const table = document.querySelector('[data-testid="contract-history"] table');
    const titles = table ? Array.from(table.querySelectorAll("thead th"), (th) => th.textContent.trim()) : [];
    const rows = {};
    for (const tr of table ? table.querySelectorAll('tbody tr[data-testid^="contract-"]') : []) {
      const row = {};
      Array.from(tr.children).forEach((td, i) => { if (cells.includes(titles[i])) row[titles[i]] = td.textContent.trim(); });
      rows[tr.dataset.testid.slice("contract-".length)] = row;
    }
    const kpi = (part) => document.querySelector('[data-testid="kpi-earned"] ' + part)?.textContent.trim() ?? null;
    return { rows, totalEarned: kpi(".value"), speedRewards: kpi(".sub") };
  }`, CHAIN_CELLS);
  const wallet = await subject.desktop.invoke("get_wallet", {});
  return { ...shown, usdg: wallet.ok?.usdg ?? null };
}

// Waits until the hosting page shows the chain's figures (`what` names the state), then checks
// that every row is in the window, so in the shot.
async function chainFiguresShown(what) {
  await eventually(
    async () => {
      assert.deepEqual(await pageFigures(), await chainFigures(), "the page's figures against the chain's");
      return true;
    },
    60000,
    `the chain's figures on the hosting page ${what}`,
  );
  const inSight = await subject.desktop.run(`() => {
    const rows = document.querySelectorAll('[data-testid="contract-history"] tbody tr');
    return Array.from(rows).every((row) => row.getBoundingClientRect().bottom <= window.innerHeight);
  }`);
  assert.equal(inSight, true, "every contract row is in the window");
}

// The auto-match switch and "Withdraw offer" as the page draws them once it has the offer the
// chain holds.
const offerShown = () =>
  eventually(
    async () => {
      const drawn = await subject.desktop.run(`() => ({
        autoMatch: document.querySelector('[data-testid="auto-match-toggle"]')?.checked ?? null,
        withdraw: document.querySelector('[data-testid="withdraw-offer"]') !== null,
      })`);
      return drawn.withdraw && drawn.autoMatch === (await chainAutoMatch()) ? drawn : undefined;
    },
    30000,
    "the chain's offer on the page",
  );

// The wallet dialog showing the USDG that the token holds for the wallet, shot as `name`, then closed.
async function walletShown(name) {
  await subject.desktop.click('[data-testid="sidebar-wallet"]');
  const want = `${usdgText(await market.usdgOf(subject.address))} USDG`;
  await eventually(
    async () => ((await text('[data-testid="wallet-dialog"] [data-testid="balance-usdg"]', 1000).catch(() => null)) === want ? true : undefined),
    30000,
    `the wallet's ${want} in its dialog`,
  );
  await shot(name);
  await subject.desktop.click('[data-testid="wallet-dialog"] button.x');
  await subject.desktop.gone('[data-testid="wallet-dialog"] .sheet');
}

// The "Last proof accepted" line of the check at `period`, which the market accepted.
async function acceptedProofShown(period) {
  assert.equal(await market.read("proven", [ownerAddress, subject.address, period, held.step]), true, `the proof of period ${period}`);
  await eventually(
    async () => ((await windowHostState()).last_proof?.period === period ? true : undefined),
    30000,
    `the node's last proof, of period ${period}`,
  );
  return eventually(
    async () => {
      const line = await text('[data-testid="last-proof"]', 1000).catch(() => "");
      return line.startsWith("Last proof accepted ") ? line : undefined;
    },
    30000,
    "the accepted proof on the page",
  );
}

// ------------------------------------------------------------------------------------ the steps

function keepLogs() {
  for (const node of [...helpers, owner].filter(Boolean)) writeFileSync(join(artifacts, `${node.name}.log`), node.program.output);
  if (subject) {
    const { exitCode, signalCode } = subject.program;
    const end = exitCode === null && signalCode === null ? "" : `\n[the program ended: code ${exitCode}, signal ${signalCode}]\n`;
    writeFileSync(join(artifacts, "subject.log"), subject.program.output + end);
  }
  if (world) writeFileSync(join(artifacts, "world.log"), world.child.output);
}

// A step of the set-up: its failure names it and skips everything after it.
function setUpStep(name, timeout, body) {
  test(name, { timeout }, async (t) => {
    if (setUpFailed) {
      t.skip(`the step "${setUpFailed}" failed`);
      return;
    }
    try {
      await body();
      if (subject) await shot(shotName(name));
    } catch (error) {
      setUpFailed = name;
      keepLogs();
      await subject?.desktop.screenshot(`${shotName(name)}-failed`).catch(() => undefined);
      throw new Error(`step "${name}" failed: ${error.message}`, { cause: error });
    }
  });
}

// One of the cases: it runs whenever the set-up held and it is picked, whatever became of the
// cases before it.
function hostingCase(number, name, timeout, body) {
  test(`case ${number}: ${name}`, { timeout }, async (t) => {
    if (setUpFailed) {
      t.skip(`the step "${setUpFailed}" failed`);
      return;
    }
    if (!CASES.has(String(number))) {
      t.skip("not picked in VORTAN_HOSTING_CASES");
      return;
    }
    try {
      await body();
      await shot(`case-${number}`);
    } catch (error) {
      keepLogs();
      await subject.desktop.screenshot(`case-${number}-failed`).catch(() => undefined);
      throw new Error(`case ${number} failed: ${error.message}`, { cause: error });
    }
  });
}

before(() => {
  assert.ok(binary, "VORTAN_DESKTOP_BINARY names the program");
  assert.ok(relayBinary, "VORTAN_RELAY_BINARY names the relay server");
  assert.ok(proverBinary, "VORTAN_PROVER_BINARY names the prover stand-in");
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  root = mkdtempSync(join(tmpdir(), "vortan-hosting-"));
});

after(async () => {
  for (const node of helpers) await stopProcess(node.program);
  if (owner) await stopProcess(owner.program);
  await subject?.desktop.stop();
  await world?.stop();
  keepLogs();
  await display?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

setUpStep("the world: chain, relay, signalling, three providers, an owner and the provider's window", 300000, async () => {
  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  deployment = JSON.parse(readFileSync(out, "utf8"));
  assert.equal(deployment.verifier_kind, "shard-leaves");
  market = marketOf(deployment);
  clock = sharedClock(root, deployment.rpc_url);
  for (let i = 0; i < HELPERS; i++) helpers.push(startHelper(`provider-${i}`, standInProver(proverBinary)));
  owner = startHelper("owner");
  writeConfig(join(root, "subject", "data"), deployment, standInProver(proverBinary));
  subject = await startSubject(1);
  subject.disk = join(root, "subject", "disk");
  for (const node of [...helpers, owner, subject]) await controlOf(node);
});

setUpStep("set-up: the owner's wallet, three providers, and the window's provider onboarded, its folder, offer and hosting chosen in the window", 300000, async () => {
  // The owner's words written down and checked, as its onboarding asks before any upload.
  const created = await call(owner, "create_wallet", { password: PASSWORD });
  const words = created.confirm_indices.map((position) => created.recovery_phrase[position - 1]);
  assert.deepEqual(await call(owner, "confirm_backup", { words }), { ok: true });
  await call(owner, "finish_onboarding");
  ownerAddress = lower(created.address);
  await giveEthOn(deployment.rpc_url, ownerAddress);
  await giveUsdgOn(deployment, ownerAddress, 1_000_000n * ONE_USDG);
  await Promise.all(helpers.map((node) => setUpProvider(node, deployment)));

  await onboardInWindow(subject.desktop, PASSWORD);
  const status = await subject.desktop.invoke("get_status", {});
  subject.address = lower(status.ok.wallet.address);
  // Fees and collateral come from the dev chain; the window has no faucet, the control port does.
  await giveEthOn(deployment.rpc_url, subject.address);
  await call(subject, "faucet_usdg", { amount: String(1_000_000n * ONE_USDG) });

  await openHostPage();
  mkdirSync(subject.disk, { recursive: true });
  await subject.desktop.click('[data-testid="choose-storage"]');
  await subject.desktop.find('[data-testid="storage-dialog"]');
  await subject.desktop.type('[data-testid="storage-folder"]', subject.disk);
  await subject.desktop.type('[data-testid="storage-alloc"]', ALLOCATED_GB);
  const shards = join(subject.disk, "vortan-storage");
  await subject.desktop.click('[data-testid="save-storage"]');
  await eventually(async () => ((await text('[data-testid="storage-path"]')) === shards ? true : undefined), 30000, "the storage folder on the page");

  await subject.desktop.type('[data-testid="offer-price"]', CHEAP_PRICE);
  await subject.desktop.type('[data-testid="offer-capacity"]', ALLOCATED_GB);
  await subject.desktop.click('[data-testid="post-offer"]');
  await eventually(async () => ((await windowHostState()).offer ? true : undefined), 60000, "the offer posted");
  if (!(await switchIsOn())) await clickSwitch();
  await hostingBecomes(true);

  // The owner's node sees every offer, the window's one able to be matched.
  await eventually(
    async () => ((await call(owner, "get_order_book")).offers?.length >= HELPERS + 1 && (await bookAutoMatch()) ? true : undefined),
    60000,
    "the four offers in the owner's order book",
  );
  await offerShown();
  await chainFiguresShown("with the offer posted");
});

setUpStep("set-up: an order matched to the window's provider and two others, its first check proven", 300000, async () => {
  const id = await placeOrder(writeSource("first.bin", 1));
  const slots = await eventually(async () => {
    const matched = await matchedSlots(id);
    return matched.length === SLOTS ? matched : undefined;
  }, 180000, "the first order's three slots matched");
  const mine = slots.find((slot) => slot.provider === subject.address);
  assert.ok(mine, `the cheapest offer, the window's, holds a slot: ${JSON.stringify(slots)}`);
  const row = await eventually(
    async () => (await call(subject, "list_host_contracts")).find((contract) => contract.order_id === id),
    30000,
    "the contract in the window's provider's list",
  );
  held = { id, slot: mine.slot, step: row.step, first: Math.max(...slots.map((slot) => slot.firstPeriod)) };
  held.timing = await market.timing(held.step);
  await clock.advanceTo(held.timing.opens(held.first) + 5);
  await subjectProves(held.first);
  await acceptedProofShown(held.first);
  await chainFiguresShown("with the first check proven");
});

hostingCase(1, "restarted mid-contract and unlocked within the check's window: the proof is accepted, nothing slashed", 420000, async () => {
  const period = await restartedInNextCheck(2);
  // What the user is told before unlocking, read now and judged once the proof is in.
  const lockSays = await text('[data-testid="lock-proofs-due"]', 5000).catch(() => null);
  const paused = (await call(subject, "get_host_state")).paused ?? null;
  await shot("case-1-locked");
  await subject.desktop.type('[data-testid="unlock-password"]', PASSWORD);
  await subject.desktop.click('[data-testid="unlock"]');

  await subjectProves(period);
  await nothingMissed(period);
  const pausedText = "Hosting is paused until you unlock your wallet.";
  assert.equal(
    lockSays,
    `${pausedText} Proofs are due for the contracts you host: unlock so that your node can sign them before their window closes.`,
  );
  assert.equal(paused, pausedText);
  // Unlocked, the window is on the start page, not on an error.
  await subject.desktop.find('[data-testid="rent-page"]', 30000);
  const state = await windowHostState();
  assert.equal(state.enabled, true);
  assert.equal(state.paused ?? null, null);
  // The hosting page tells the proof accepted after the unlock, and what the chain holds.
  await openHostPage();
  await acceptedProofShown(period);
  await chainFiguresShown("after the restart");
});

hostingCase(2, "hosting off with a contract held for two periods: both proofs accepted, a new order goes to the others", 600000, async () => {
  await openHostPage();
  if (!(await switchIsOn())) {
    await clickSwitch();
    await hostingBecomes(true);
  }
  // The page lists the contract held, as the user sees it before switching off.
  await subject.desktop.find(`[data-testid="contract-${held.id}-${held.slot}"]`, 30000);
  await clickSwitch();
  // Asked first, with the contract held named; read now, judged once the core of the case is seen.
  const asked = await text('[data-testid="confirm-consequence"]', 10000).catch(() => null);
  if (asked !== null) await subject.desktop.click('[data-testid="confirm-action"]');
  await hostingBecomes(false);
  // The offer leaves automatic matching before the owner next looks at the book.
  const leftMatching = await eventually(async () => ((await chainAutoMatch()) === false ? true : undefined), 30000, "auto-match off").catch(() => false);
  await eventually(async () => ((await bookAutoMatch()) === !leftMatching ? true : undefined), 30000, "the owner's book following the offer");
  // The page's switch keeps the user's Auto-match with the line that says why it waits, and
  // updating the offer leaves it out of matching.
  const pageKeeps = await eventually(
    async () =>
      (await autoMatchShown()) === true && (await text('[data-testid="auto-match-held"]', 1000).catch(() => null)) ? true : undefined,
    30000,
    "the page's auto-match kept with why it waits",
  ).catch(() => false);
  await chainFiguresShown("with hosting off");
  await shot("case-2-hosting-off");
  // The prefill is the offer's capacity in whole gigabytes, which no longer fits beside the shard
  // held: the page would refuse it, so the user offers half of the allocation.
  await subject.desktop.type('[data-testid="offer-capacity"]', "0.5");
  await subject.desktop.click('[data-testid="post-offer"]');
  await eventually(
    async () => ((await texts('[data-testid="toast-ok"]')).some((line) => line.startsWith("Offer posted on the order book.")) ? true : undefined),
    60000,
    "the offer updated",
  );
  const stillOut = (await chainAutoMatch()) === false;

  const second = await placeOrder(writeSource("second.bin", 2));
  const slots = await settledMatches(second, "the second order's slots");
  assert.deepEqual(slots.filter((slot) => slot.provider === subject.address), [], "no slot of the new order goes to the window's provider");

  const periods = [nextCheck(), nextCheck() + held.step];
  for (const period of periods) {
    await clock.advanceTo(held.timing.opens(period) + 5);
    await subjectProves(period);
    await nothingMissed(period);
  }
  const rows = await call(subject, "list_host_contracts");
  assert.deepEqual(rows.filter((row) => row.order_id === second), [], "the window's provider holds nothing of the new order");
  assert.ok(asked, "switching off asks first");
  assert.ok(asked.includes(`order ${held.id} slot ${held.slot}`), `the confirmation names the contract held: "${asked}"`);
  assert.equal(leftMatching, true, "the offer left automatic matching on chain");
  assert.equal(pageKeeps, true, "the page's auto-match switch keeps the user's on and says why it waits");
  assert.equal(stillOut, true, "updating the offer with hosting off keeps it out of automatic matching");
  assert.equal(await switchIsOn(), false);
  await acceptedProofShown(periods[1]);
  await chainFiguresShown("after two periods proven with hosting off");
});

hostingCase(3, "the storage folder renamed: an alert names it in the window and a new order's shard is refused", 420000, async () => {
  await openHostPage();
  if (!(await switchIsOn())) {
    await clickSwitch();
    await hostingBecomes(true);
  }
  // On again, the offer is back in automatic matching, in the owner's book too.
  await eventually(async () => ((await chainAutoMatch()) === true ? true : undefined), 30000, "auto-match on again");
  await eventually(async () => ((await bookAutoMatch()) === true ? true : undefined), 30000, "the owner's book following the offer");
  const shards = join(subject.disk, "vortan-storage");
  renameSync(shards, join(subject.disk, "vortan-storage-old"));

  const third = await placeOrder(writeSource("third.bin", 3));
  const slots = await settledMatches(third, "the third order's slots");
  assert.deepEqual(slots.filter((slot) => slot.provider === subject.address), [], "no slot of the new order goes to the window's provider");
  // Either the cheapest offer was asked first and its node refused the shard for want of its
  // folder, or a proof pass had found the folder gone first and taken the offer out of automatic
  // matching before the order came.
  const refused = new RegExp(`từ chối mảnh order=${third} slot=\\d+ code=PROVIDER_UNAVAILABLE`).test(subject.program.output);
  if (!refused) assert.equal(await chainAutoMatch(), false, "the shard was neither refused nor the offer out of matching");
  const rows = await call(subject, "list_host_contracts");
  assert.deepEqual(rows.filter((row) => row.order_id === third), [], "the window's provider holds nothing of the new order");
  assert.equal(existsSync(shards), false, "the storage folder is not made again");

  // The page shows the folder's alert by itself, naming the folder and the contract at risk.
  const alert = await eventually(
    async () => {
      const lines = await texts('[data-testid="proof-alert"] li');
      return lines.find((line) => line.includes(shards) && line.includes(`order ${held.id} slot ${held.slot}`));
    },
    30000,
    "the storage folder's alert on the hosting page",
  );
  assert.ok(alert);
  const state = await windowHostState();
  const folderAlerts = state.alerts.filter((entry) => entry.kind === "storage_folder");
  assert.equal(folderAlerts.length, 1, JSON.stringify(state.alerts));
  assert.ok(folderAlerts[0].message.includes(shards), folderAlerts[0].message);
  assert.equal(await subject.desktop.run(`() => document.querySelector('[data-testid="storage-used"]') === null`), true, "no figures of a folder that is gone");
  await chainFiguresShown("with the folder gone");
  await shot("case-3-folder-missing");

  // The owner checks the slot: the node cannot serve its part of the shard, so the owner opens a
  // retrieval challenge on chain, which the page tells as an open check.
  const checked = await call(owner, "check_provider", { order_id: held.id, slot: held.slot });
  assert.equal(checked.outcome, "opened", JSON.stringify(checked));
  const challenge = String(checked.challenge_id);
  const opened = (await market.events("RetrievalOpened")).find(({ args }) => String(args.challengeId) === challenge);
  assert.ok(opened, `the market's RetrievalOpened of challenge ${challenge}`);
  assert.deepEqual([String(opened.args.orderId), Number(opened.args.slot), lower(opened.args.provider)], [held.id, held.slot, subject.address]);
  const retrievalAlert = await eventually(
    async () => (await windowHostState()).alerts.find((entry) => entry.id === `retrieval_open:${challenge}`),
    60000,
    "the open retrieval check in the host state",
  );
  assert.equal(retrievalAlert.kind, "retrieval_open");
  assert.equal(retrievalAlert.deadline, Number(opened.args.deadline), "the deadline the market set");
  const asked = `The data owner asked for part of the shard of order ${held.id} slot ${held.slot}.`;
  const openLine = await eventually(
    async () => (await texts('[data-testid="proof-alert"] li')).find((line) => line.includes(asked)),
    30000,
    "the open retrieval check on the hosting page",
  );
  // With the folder gone every answer fails: the page says so, and by when the market wants it.
  assert.ok(openLine.includes(`${asked} The node cannot answer it: `), openLine);
  assert.ok(openLine.includes("Put the folder and its files back before the deadline"), openLine);
  assert.ok(openLine.includes(`Deadline ${shortDateTime(Number(opened.args.deadline))}`), openLine);
  assert.equal(existsSync(shards), false, "the storage folder is not made again");
  await chainFiguresShown("with a retrieval check open");
  await shot("case-3-retrieval-open");

  // Put back: the page drops the alert and shows the folder's figures by itself, and the offer is
  // matched again, on chain and on the page.
  renameSync(join(subject.disk, "vortan-storage-old"), shards);
  await eventually(
    async () => ((await texts('[data-testid="proof-alert"] li')).some((line) => line.includes(shards)) ? undefined : true),
    60000,
    "the folder's alert gone from the page",
  );
  await subject.desktop.find('[data-testid="storage-used"]', 30000);
  await eventually(async () => ((await chainAutoMatch()) === true ? true : undefined), 60000, "auto-match on with the folder back");
  await eventually(async () => ((await autoMatchShown()) === true ? true : undefined), 30000, "the page's auto-match on again");
  // With its folder back the node answers the challenge before its deadline, and the page drops it.
  await eventually(
    async () => ((await market.events("RetrievalAnswered")).some(({ args }) => String(args.challengeId) === challenge) ? true : undefined),
    60000,
    `the answer to challenge ${challenge} on chain`,
  );
  // The market takes an answer only before the deadline.
  const [, , , , , status] = await market.readAll("getChallenge", [challenge]);
  assert.equal(Number(status), CHALLENGE_ANSWERED, "the market holds the challenge answered");
  await eventually(
    async () => ((await texts('[data-testid="proof-alert"] li')).some((line) => line.includes(asked)) ? undefined : true),
    30000,
    "the answered check gone from the page",
  );
  await chainFiguresShown("with the folder back");
  await shot("case-3-folder-back");
  await walletShown("case-3-wallet");
});

hostingCase(4, "restarted with the wallet left locked through a check: the lock screen and then the hosting page tell the miss", 420000, async () => {
  const period = await restartedInNextCheck(4);
  // Left locked past the check's window: the owner's watch reports the miss, the market counts it.
  await clock.advanceTo(held.timing.opens(period) + held.timing.window + 5);
  await eventually(
    async () => ((await slashesOfSubject()).some((slash) => slash.period === period && slash.miss === 1) ? true : undefined),
    60000,
    `the miss of period ${period} counted on chain`,
  );
  const lockSays = await eventually(
    async () => {
      const said = await text('[data-testid="lock-proofs-due"]', 5000).catch(() => null);
      return said?.includes("A check was missed at") ? said : undefined;
    },
    60000,
    "the lock screen telling the miss",
  );
  await shot("case-4-locked-after-miss");
  await subject.desktop.type('[data-testid="unlock-password"]', PASSWORD);
  await subject.desktop.click('[data-testid="unlock"]');
  await subject.desktop.find('[data-testid="rent-page"]', 30000);
  await openHostPage();
  const told = await eventually(
    async () => (await texts('[data-testid="proof-alert"] li')).find((line) => line.includes(`missed check at period ${period}`)),
    60000,
    "the missed check on the hosting page",
  );
  const lastProof = await text('[data-testid="last-proof"]', 30000);
  await chainFiguresShown("after the miss");
  await shot("case-4-missed");
  assert.ok(
    lockSays.endsWith("no proof could be signed while the wallet was locked, and the market counted it against your contracts. Unlock now so that the next proofs are signed in time."),
    lockSays,
  );
  assert.ok(told.includes(`order ${held.id} slot ${held.slot}`), told);
  assert.match(lastProof, /^Check missed .*: no proof was sent for it\.$/);
});
