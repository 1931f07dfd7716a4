// The whole market on one machine: the dev chain, a relay server with its relay list and the
// signalling test server (testnet/world), six provider programs set up through their control
// ports and proving with the stand-in prover that reads their shard files (the market checks the
// leaves against the slots' roots), and an owner program onboarded and driven through its real
// window under Xvfb. Every node
// is its own process with its own data folder; they meet only through the chain, the relay, the
// signalling server and their peer endpoints. Time is moved on, not waited for: the chain's with
// evm_increaseTime and every node's clock with it (see "the clocks"). Each step is a test of its
// own: a failed step names itself, the steps after it are skipped, and the nodes' logs and each
// step's screenshot are kept.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { after, before, test } from "node:test";

import { ONE_USDG, PASSWORD, giveEth as giveEthOn, giveUsdg as giveUsdgOn, setUpProvider, standInProver } from "../../../testnet/lib/nodes.js";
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
import { lower, marketOf, onboardInWindow, sharedClock, shotName, startNode } from "./market.mjs";

const binary = process.env.VORTAN_DESKTOP_BINARY;
const relayBinary = process.env.VORTAN_RELAY_BINARY;
const proverBinary = process.env.VORTAN_PROVER_BINARY;
const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-e2e-artifacts");

// The market holds one offer per address and lets one provider hold one slot of an order, so the
// six slots of a k = 2 order need six provider nodes.
const PROVIDERS = 6;
const K = 2;
const SLOTS = 3 * K;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let display;
let root;
let world;
let deployment;
let owner;
let source;
let order;
let ownerAddress;
// The owner's download folder, as its XDG settings name it.
let ownerDownloads;
const providers = [];

// ----------------------------------------------------------------------------------- the world

let market;
const rpc = (method, params) => market.rpc(method, params);

const giveEth = (address) => giveEthOn(deployment.rpc_url, address);
const giveUsdg = (address, amount) => giveUsdgOn(deployment, address, amount);

// ------------------------------------------------------------------------ the clocks and market

// The chain's time and every node's clock, moved on together (see sharedClock).
let clock;
const clockEnv = () => clock.env();
const nodesNow = () => clock.now();
const advanceTo = (target) => clock.advanceTo(target);

const marketRead = (name, args) => market.read(name, args);
const marketEvents = (name) => market.events(name);

// The period clock and the order's checks: when a period opens and how long its proofs may take,
// as the market tells them.
let timing;
const readTiming = (step) => market.timing(step);
const opens = (period) => timing.opens(period);
const periodAt = (time) => timing.periodAt(time);

// The providers whose proof of the order's check at `period` the market accepted, once they are
// all of `expected`; within the check's window.
const provenBy = (period, expected) =>
  market.provenBy({ owner: ownerAddress, period, expected, deadline: opens(period) + timing.window, now: nodesNow });

// ------------------------------------------------------------------------------- the providers

// A provider: the desktop program on the shared display, reached only through its control port,
// proving with the stand-in prover that reads its shard files.
function startProvider(index) {
  const node = startNode({
    binary,
    deployment,
    display: display.display,
    clock,
    folder: join(root, `provider-${index}`),
    name: `provider ${index}`,
    prover: standInProver(proverBinary),
  });
  return { index, ...node };
}

// ------------------------------------------------------------------------------------ the owner

// The text of every element on the owner's page that matches the selector.
const pageTexts = (selector) =>
  owner.run(`(selector) => Array.from(document.querySelectorAll(selector), (element) => element.textContent)`, selector);

// The text of the first element that matches, once there is one.
async function pageText(selector, ms = 10000) {
  await owner.find(selector, ms);
  return (await pageTexts(selector))[0];
}

const onboardOwner = () => onboardInWindow(owner, PASSWORD, "3-owner-recovery-words");

// The owner's files as its page reads them, through the window's bridge.
async function ownerFiles() {
  const answer = await owner.invoke("list_files", { req: {} });
  if (!answer.ok) throw new Error(`list_files: ${JSON.stringify(answer.rejected)}`);
  return answer.ok;
}

async function uploadFolder() {
  await owner.click('[data-testid="upload-folder"]');
  await owner.find('[data-testid="upload-dialog"] [data-testid="quote-total"]', 30000);
  // The folder, or the archive it goes as.
  assert.match(await pageText('[data-testid="upload-name"]'), /^holiday(\.tar)?$/);
  // Six providers: k = 2.
  await owner.click('[data-testid="providers"] option:nth-child(2)');
  await eventually(async () => ((await pageText('[data-testid="shard-count"]')) === String(SLOTS) ? true : undefined), 10000, "six shards");
  // The shortest order the dev chain offers: a check every period.
  const durations = await pageTexts('[data-testid="duration"] option');
  const fast = durations.indexOf("1 hour · For fast demo");
  assert.ok(fast >= 0, JSON.stringify(durations));
  await owner.click(`[data-testid="duration"] option:nth-child(${fast + 1})`);
  await eventually(async () => ((await pageText('[data-testid="quote-checks"]')).endsWith("every 5 min") ? true : undefined), 10000, "a check every period");
  await owner.screenshot("3-owner-upload-dialog");
  await owner.click('[data-testid="place-order"]', 30000);
  await owner.gone('[data-testid="upload-dialog"] .sheet', 30000);
}

// ------------------------------------------------------------------------------------ the steps

let failedStep = null;

// Each node's log and the world's, as far as they go; written again at the end.
function keepLogs() {
  for (const provider of providers) writeFileSync(join(artifacts, `provider-${provider.index}.log`), provider.program.output);
  if (owner) writeFileSync(join(artifacts, "owner.log"), owner.program.output);
  if (world) writeFileSync(join(artifacts, "world.log"), world.child.output);
}

// One step of the scenario. Its failure names it and keeps a screenshot of the owner's window;
// the steps after a failed one are skipped.
function step(name, timeout, body) {
  test(name, { timeout }, async (t) => {
    if (failedStep) {
      t.skip(`the step "${failedStep}" failed`);
      return;
    }
    try {
      await body();
      await owner?.screenshot(shotName(name));
    } catch (error) {
      failedStep = name;
      keepLogs();
      await owner?.screenshot(`${shotName(name)}-failed`).catch(() => undefined);
      throw new Error(`step "${name}" failed: ${error.message}`, { cause: error });
    }
  });
}

before(() => {
  assert.ok(binary, "VORTAN_DESKTOP_BINARY names the program");
  assert.ok(relayBinary, "VORTAN_RELAY_BINARY names the relay server");
  assert.ok(proverBinary, "VORTAN_PROVER_BINARY names the prover stand-in");
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  root = mkdtempSync(join(tmpdir(), "vortan-e2e-"));
  ownerDownloads = join(root, "owner", "Downloads");
});

after(async () => {
  for (const provider of providers) await stopProcess(provider.program);
  await owner?.stop();
  await world?.stop();
  keepLogs();
  await display?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

step("1. the world: chain, relay, signalling, six providers and the owner's window", 300000, async () => {
  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  deployment = JSON.parse(readFileSync(out, "utf8"));
  assert.equal(deployment.chain_id, 412346);
  // The market checks the shard leaves that each proof carries.
  assert.equal(deployment.verifier_kind, "shard-leaves");
  market = marketOf(deployment);
  clock = sharedClock(root, deployment.rpc_url);
  for (let i = 0; i < PROVIDERS; i++) providers.push(startProvider(i));

  source = join(root, "holiday");
  mkdirSync(join(source, "photos"), { recursive: true });
  writeFileSync(join(source, "notes.txt"), "Three days by the sea.\n".repeat(400));
  // Bytes that do not compress, so that every shard carries real content.
  writeFileSync(join(source, "photos", "beach.raw"), Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 7919 + (i >> 9)) & 0xff)));
  const ownerData = join(root, "owner", "data");
  writeConfig(ownerData, deployment);
  // The window saves into the user's download folder, which the owner's own XDG settings name.
  const ownerConfig = join(root, "owner", "config");
  mkdirSync(ownerConfig, { recursive: true });
  writeFileSync(join(ownerConfig, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${ownerDownloads}"\n`);
  owner = await startDesktop({
    binary,
    display: display.display,
    dataDir: ownerData,
    env: { ...clockEnv(), VORTAN_TEST_PICK: source, XDG_CONFIG_HOME: ownerConfig },
    artifacts: join(artifacts, "owner"),
  });
  for (const provider of providers) await controlOf(provider);
});

step("2. providers: wallet, funds, storage folder, offer, hosting on", 180000, async () => {
  await Promise.all(providers.map((provider) => setUpProvider(provider, deployment)));
  // The owner's chain mirror sees every offer.
  await eventually(
    async () => {
      const answer = await owner.invoke("get_order_book", { req: {} });
      return answer.ok?.offers?.length >= PROVIDERS ? true : undefined;
    },
    60000,
    "the six offers in the owner's order book",
  );
});

step("3. owner: onboarding in the window, a folder uploaded with k = 2, six slots matched", 300000, async () => {
  await onboardOwner();
  const status = await owner.invoke("get_status", {});
  assert.equal(status.ok.onboarded, true);
  ownerAddress = lower(status.ok.wallet.address);
  await giveEth(ownerAddress);
  await giveUsdg(ownerAddress, 1_000_000n * ONE_USDG);

  await uploadFolder();
  order = await eventually(
    async () => {
      const files = await ownerFiles();
      const placed = files.find((file) => file.order_id !== null);
      const failed = files.find((file) => file.status === "failed");
      if (failed) throw new Error(`the upload failed: ${failed.error}`);
      return placed && placed.matched_slots === SLOTS ? placed : undefined;
    },
    240000,
    "the order with six slots matched",
  );
  assert.equal(order.k, K);
  assert.equal(order.total_slots, SLOTS);
  assert.equal(order.open_slots, 0);
  assert.match(order.name, /^holiday(\.tar)?$/);
  // Each provider holds one slot of it.
  const held = await Promise.all(providers.map((provider) => call(provider, "list_host_contracts")));
  const slots = held.map((rows) => rows.filter((row) => row.order_id === order.order_id).map((row) => row.slot));
  assert.deepEqual(slots.flat().sort(), [0, 1, 2, 3, 4, 5], JSON.stringify(slots));
  for (const [i, provider] of providers.entries()) provider.slot = slots[i][0];
  order.every = held[0].find((row) => row.order_id === order.order_id).step;
  // The page follows the node's events: its row comes to show every provider.
  const row = `[data-testid="file-${order.order_id}"]`;
  await eventually(async () => ((await pageText(row, 30000)).includes(`${SLOTS}/${SLOTS}`) ? true : undefined), 30000, "the row's six providers");
});

// The first check period at or after `period` of the order's schedule.
function checkAtOrAfter(period) {
  if (period <= order.first) return order.first;
  return order.first + Math.ceil((period - order.first) / order.every) * order.every;
}

step("4. the chain's time moved on: every provider's proofs accepted for two periods", 360000, async () => {
  timing = await readTiming(order.every);
  const matched = (await marketEvents("SlotMatched")).filter(({ args }) => String(args.orderId) === order.order_id);
  assert.equal(matched.length, SLOTS, "a SlotMatched event per slot");
  order.collateral = new Map(matched.map(({ args }) => [Number(args.slot), args.collateral]));
  // Every slot is checked from the period after its match; from the latest of them all six are.
  order.first = Math.max(...matched.map(({ args }) => Number(args.firstPeriod)));
  const checks = [order.first, order.first + order.every];
  for (const period of checks) {
    // A few seconds into the period: its seed is opened and every provider proves its slot.
    await advanceTo(opens(period) + 5);
    await provenBy(period, providers);
  }
  // Each provider tells the same through its control port: the last proof is the second check's, and
  // nothing was missed.
  for (const provider of providers) {
    const state = await call(provider, "get_host_state");
    assert.equal(state.last_proof?.period, checks[1], `provider ${provider.index}'s last proof: ${JSON.stringify(state.last_proof)}`);
    assert.equal(state.last_proof.ok, true);
    const rows = await call(provider, "list_host_contracts");
    assert.equal(rows.find((row) => row.order_id === order.order_id).miss_count, 0, `provider ${provider.index} missed nothing`);
  }
});

// Every file under `folder`, by its path inside it, with its bytes.
function filesUnder(folder) {
  const found = {};
  for (const entry of readdirSync(folder, { recursive: true, withFileTypes: true })) {
    if (entry.isFile()) {
      const path = join(entry.parentPath ?? entry.path, entry.name);
      found[relative(folder, path)] = readFileSync(path);
    }
  }
  return found;
}

step("5. two thirds of the providers stopped: the download in the window is byte-identical", 360000, async () => {
  // The holders of the data shards and two recovery shards go: the rebuild needs the other two
  // recovery shards, and the owner, who asks the data shards' providers first, has to move on.
  const stopped = providers.filter((provider) => provider.slot < SLOTS - SLOTS / 3);
  for (const provider of stopped) {
    provider.stopped = true;
    provider.program.kill("SIGTERM");
  }
  for (const provider of stopped) {
    const ended = await Promise.race([provider.program.ended, sleep(15000).then(() => undefined)]);
    assert.ok(ended, `provider ${provider.index} ends within 15 s of SIGTERM`);
  }
  await owner.click(`[data-testid="file-${order.order_id}"] [data-testid="action-download"]`);
  let done;
  try {
    done = await pageText('[data-testid="download-dialog"] [data-testid="download-done"]', 300000);
  } catch (error) {
    const there = existsSync(ownerDownloads) ? readdirSync(ownerDownloads) : [];
    throw new Error(`${error.message} (the downloads folder holds ${JSON.stringify(there)})`);
  }
  const saved = /^Saved to (.+)$/.exec(done)?.[1];
  assert.ok(saved, `the download's last line: "${done}"`);
  // A folder comes back as a folder; an archive (an older node's way) is unpacked here.
  let rebuilt = saved;
  if (statSync(saved).isFile()) {
    rebuilt = join(root, "unpacked");
    mkdirSync(rebuilt);
    const unpacked = spawnSync("tar", ["-xf", saved, "-C", rebuilt], { encoding: "utf8" });
    assert.equal(unpacked.status, 0, `tar: ${unpacked.stderr}`);
    const [only] = readdirSync(rebuilt);
    if (only === "holiday") rebuilt = join(rebuilt, only);
  }
  const got = filesUnder(rebuilt);
  const want = filesUnder(source);
  assert.deepEqual(Object.keys(got).sort(), Object.keys(want).sort());
  for (const [path, bytes] of Object.entries(want)) assert.ok(bytes.equals(got[path]), `${path} is byte-identical`);
  await owner.screenshot("5-owner-download-done");
  // The stopped providers' ports and the relay refuse at once: the first three asked are given up
  // without waiting, the fourth too unless the last two delivered first.
  const rows = await pageTexts('[data-testid="download-dialog"] [data-testid="download-provider"]');
  const unanswered = rows.filter((text) => text.includes("No answer")).length;
  assert.equal(rows.filter((text) => text.includes("Delivered")).length, K, JSON.stringify(rows));
  assert.ok(unanswered >= 3, `the providers that did not answer: ${JSON.stringify(rows)}`);
  await owner.click('[data-testid="download-dialog"] button.x');
  await owner.gone('[data-testid="download-dialog"] .sheet');
  // Each provider that did not answer is checked: asked directly for a few leaves, and when it does
  // not answer again, challenged on the market.
  const opened = await eventually(
    async () => {
      const events = (await marketEvents("RetrievalOpened")).filter(({ args }) => String(args.orderId) === order.order_id);
      return events.length >= unanswered ? events : undefined;
    },
    120000,
    `a retrieval challenge against each of the ${unanswered} providers that did not answer`,
  );
  assert.equal(opened.length, unanswered);
  const gone = new Set(stopped.map((provider) => provider.address));
  for (const { args } of opened) {
    assert.ok(gone.has(lower(args.provider)), `the challenged ${lower(args.provider)} is a stopped provider`);
    assert.equal(lower(args.provider), providers.find((provider) => provider.slot === Number(args.slot)).address);
  }
  order.challenged = new Map(opened.map(({ args }) => [lower(args.provider), Number(args.deadline)]));
});

// The order's Slashed events of the stopped providers, once each of `stopped` has `count` of them.
function slashesOf(stopped, count, what) {
  return eventually(
    async () => {
      const events = (await marketEvents("Slashed")).filter(({ args }) => String(args.orderId) === order.order_id);
      const of = (provider) => events.filter(({ args }) => lower(args.provider) === provider.address);
      return stopped.every((provider) => of(provider).length >= count) ? events : undefined;
    },
    120000,
    what,
  );
}

// The order's retrieval misses (cause 1) of every challenged provider, once each has one.
function retrievalMissesOfChallenged() {
  return eventually(
    async () => {
      const events = (await marketEvents("Slashed")).filter(
        ({ args }) => String(args.orderId) === order.order_id && Number(args.cause) === 1,
      );
      const of = (address) => events.some(({ args }) => lower(args.provider) === address);
      return [...order.challenged.keys()].every(of) ? events : undefined;
    },
    120000,
    "the market recording the retrieval miss of each challenged provider",
  );
}

// A check the stopped providers miss: the running ones prove it, and once its deadline has passed
// the owner's watch finds the misses and reports each to the market. A provider whose retrieval
// challenge ran out on the way has that miss reported too, before the clock moves on: the clock
// jumps past the challenge's deadline and the check's at once, and a next jump taken before the
// owner's sweep has sent its report would let a later check's miss end the slot first.
async function missedCheck(period, running, stopped, count) {
  const challengesDue = Math.max(0, ...[...order.challenged.values()].map((deadline) => deadline + 5));
  await advanceTo(opens(period) + 5);
  await provenBy(period, running);
  const target = Math.max(opens(period) + timing.window + 5, Math.min(challengesDue, opens(period + order.every) - 60));
  await advanceTo(target);
  await slashesOf(stopped, count, `the market recording ${count} misses of each stopped provider by period ${period}`);
  if (order.challenged.size > 0 && challengesDue <= target) await retrievalMissesOfChallenged();
}

step("6. the stopped providers miss proofs and retrievals: the owner's node reports them, they are slashed, its list shows it", 600000, async () => {
  const stopped = providers.filter((provider) => provider.stopped);
  const running = providers.filter((provider) => !provider.stopped);
  // The next two checks after the download, and the retrieval challenges that run out before the
  // second. A first miss refunds the period to the owner and sends it 30 % of the provider's
  // collateral; the second ends the slot and gives the owner the rest.
  const first = checkAtOrAfter(periodAt(nodesNow()) + 1);
  await missedCheck(first, running, stopped, 1);
  await missedCheck(first + order.every, running, stopped, 2);
  const events = (await marketEvents("Slashed")).filter(({ args }) => String(args.orderId) === order.order_id);
  assert.deepEqual(
    [...new Set(events.map(({ args }) => lower(args.provider)))].sort(),
    stopped.map((provider) => provider.address).sort(),
    "only the stopped providers missed",
  );
  const share = (slot) => (order.collateral.get(slot) * 3000n) / 10000n;
  const second = [];
  for (const provider of stopped) {
    const misses = events.filter(({ args }) => lower(args.provider) === provider.address);
    assert.equal(misses.length, 2, `provider ${provider.index}'s misses`);
    // A challenged provider's retrieval miss is one of its two; the other's misses are two checks.
    const causes = misses.map(({ args }) => Number(args.cause)).sort();
    assert.deepEqual(causes, order.challenged.has(provider.address) ? [0, 1] : [0, 0], `provider ${provider.index}'s causes`);
    const [warned, ended] = [...misses].sort((a, b) => Number(a.args.missNumber) - Number(b.args.missNumber));
    assert.deepEqual([Number(warned.args.missNumber), Number(ended.args.missNumber)], [1, 2]);
    const slot = Number(warned.args.slot);
    assert.equal(warned.args.amountToOwner, share(slot), "30 % of the collateral goes to the owner");
    const collateral = order.collateral.get(slot);
    assert.ok(ended.args.amountToOwner > 0n && ended.args.amountToOwner === collateral - share(slot),
      "the rest of the collateral goes to the owner");
    for (const { log, args } of misses) {
      assert.equal(lower(args.owner), ownerAddress);
      // The report is the owner's node's own transaction.
      const sent = await rpc("eth_getTransactionByHash", [log.transactionHash]);
      assert.equal(lower(sent.from), ownerAddress, "the owner's node sent the report");
    }
    second.push(ended);
  }
  // The owner's node lists each penalty paid to it ...
  const rows = await eventually(
    async () => {
      const answer = await owner.invoke("list_compensations", {});
      if (!answer.ok) throw new Error(`list_compensations: ${JSON.stringify(answer.rejected)}`);
      const slashes = answer.ok.filter((row) => row.kind === "second_miss");
      return slashes.length === stopped.length ? slashes : undefined;
    },
    60000,
    "the slashed collateral in the owner's compensation list",
  );
  for (const row of rows) {
    assert.equal(row.order_id, order.order_id);
    const event = second.find(({ args }) => lower(args.provider) === lower(row.provider));
    assert.ok(event, `the row of ${row.provider} is a Slashed event's`);
    assert.equal(row.period, Number(event.args.period));
    assert.equal(row.reason, Number(event.args.cause) === 1 ? "missed_retrieval" : "missed_proof");
    assert.equal(row.amount, String(event.args.amountToOwner));
  }
  // ... and its window shows them.
  await owner.click('[data-testid="open-compensation"]');
  await eventually(
    async () => {
      const texts = await pageTexts('[data-testid="compensation-dialog"] [data-testid="compensation-row"]');
      const missed = (text) => text.includes("Proof not submitted") || text.includes("Retrieval unanswered");
      const count = (kind) => texts.filter((text) => text.includes(kind) && missed(text)).length;
      return count("First miss") === stopped.length && count("Second miss: all collateral") === stopped.length ? true : undefined;
    },
    30000,
    "both misses of each stopped provider in the compensation dialog",
  );
  // The dialog's opening transition ends before its picture is taken.
  await sleep(1000);
});

step("7. a provider's shard file deleted: the market refuses its proof, the other provider's is accepted", 360000, async () => {
  const [lost, kept] = providers.filter((provider) => !provider.stopped);
  const file = join(lost.disk, "vortan-storage", order.order_id, `${lost.slot}.shard`);
  assert.ok(existsSync(file), `provider ${lost.index}'s shard is at ${file}`);
  rmSync(file);
  const period = checkAtOrAfter(periodAt(nodesNow()) + 1);
  await advanceTo(opens(period) + 5);
  await provenBy(period, [kept]);
  // The provider without its shard still proves, with what it no longer holds; the market refuses.
  const refused = await eventually(
    async () => {
      const state = await call(lost, "get_host_state");
      return state.alerts.find((alert) => alert.period === period && /refused the storage proof as invalid/.test(alert.message));
    },
    (opens(period) + timing.window - nodesNow()) * 1000,
    `provider ${lost.index}'s proof of period ${period} refused by the market`,
  );
  // The alert says what the refusal comes from and what to look at.
  assert.equal(
    refused.message,
    "The market refused the storage proof as invalid: the shard files it was made from could not be read as they were stored (missing or changed). Check that the storage folder and its files are in place.",
  );
  assert.equal(await marketRead("proven", [ownerAddress, lost.address, period, order.every]), false);
  const state = await call(lost, "get_host_state");
  assert.equal(state.last_proof?.period, period, JSON.stringify(state.last_proof));
  assert.equal(state.last_proof.ok, false);
});
