// What the end-to-end scenarios share: the clock that every node and the chain keep together,
// the market's reads and events, the period clock, and a new user's onboarding in a real window.
import assert from "node:assert/strict";
import { existsSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

import { loadArtifacts } from "../../../testnet/lib/artifacts.js";
import { rpcCall } from "../../../testnet/lib/deploy.js";
import { eventually, proverEnv, startProcess, writeConfig } from "../../../testnet/lib/nodes.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The chain library's ethers, for the market's calls and events.
const { Interface } = createRequire(new URL("../../../testnet/package.json", import.meta.url))("ethers");
const artifacts = loadArtifacts();
const abi = new Interface(artifacts.Market.abi);
const usdg = new Interface(artifacts.Usdg.abi);
// A PaymentReleased of this kind is a speed reward.
const SPEED_REWARD = 1;

export const lower = (address) => address.toLowerCase();

// ----------------------------------------------------------------------------------- the clocks

// Every node keeps time through libfaketime, which adds the offset held in one file to the wall
// clock: moving the chain's time on (evm_increaseTime) and the nodes' clocks by as much is, for the
// whole market, as if that time had passed. Only the wall clock moves; the monotonic clock, which
// times the nodes' waits and timeouts, runs on as it was.
function findFaketime() {
  for (const lib of ["/usr/lib", "/usr/lib64", "/usr/local/lib"]) {
    if (!existsSync(lib)) continue;
    for (const folder of [lib, ...readdirSync(lib).map((name) => join(lib, name))]) {
      const path = join(folder, "faketime", "libfaketimeMT.so.1");
      if (existsSync(path)) return path;
    }
  }
  return null;
}

// The shared clock, its offset file in `folder`, moved on over the chain at `rpcUrl`.
export function sharedClock(folder, rpcUrl) {
  const library = findFaketime();
  assert.ok(library, "libfaketime is installed (./setup installs it)");
  const file = join(folder, "clock-offset");
  let offset = 0;
  const write = () => {
    // Whole or not at all: a reader never sees a half-written offset.
    const partial = `${file}.part`;
    writeFileSync(partial, `+${offset}`);
    renameSync(partial, file);
  };
  write();
  const clock = {
    // The environment under which a node's process reads the shared clock.
    env: () => ({
      LD_PRELOAD: library,
      FAKETIME_TIMESTAMP_FILE: file,
      FAKETIME_CACHE_DURATION: "1",
      FAKETIME_DONT_FAKE_MONOTONIC: "1",
      NO_FAKE_STAT: "1",
      // A sanitizer build would refuse to start with a library loaded ahead of its runtime.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "verify_asan_link_order=0"].filter(Boolean).join(":"),
    }),
    // The nodes' time: the wall clock plus every advance so far.
    now: () => Math.floor(Date.now() / 1000) + offset,
    // Moves the chain's time and the nodes' clocks on to `target` (Unix seconds), together.
    advanceTo: async (target) => {
      const seconds = target - clock.now();
      if (seconds <= 0) return;
      await rpcCall(rpcUrl, "evm_increaseTime", [`0x${seconds.toString(16)}`]);
      await rpcCall(rpcUrl, "evm_mine", []);
      offset += seconds;
      write();
      // libfaketime reads the file again at most once a second.
      await sleep(1500);
      const head = Number((await rpcCall(rpcUrl, "eth_getBlockByNumber", ["latest", false])).timestamp);
      assert.ok(Math.abs(head - clock.now()) <= 5, `the chain's time ${head} follows the nodes' ${clock.now()}`);
    },
  };
  return clock;
}

// ----------------------------------------------------------------------------------- the market

// The market of `deployment`: its reads, its events and its period clock.
export function marketOf(deployment) {
  const rpc = (method, params) => rpcCall(deployment.rpc_url, method, params);
  // Every value that the read answers.
  const readAll = async (name, args = []) => {
    const data = abi.encodeFunctionData(name, args);
    const answer = await rpc("eth_call", [{ to: deployment.market, data }, "latest"]);
    return abi.decodeFunctionResult(name, answer);
  };
  const market = {
    rpc,
    readAll,
    // The first value that the read answers.
    read: async (name, args = []) => (await readAll(name, args))[0],
    // Every event of that name the market has emitted: {log, args}.
    events: async (name) => {
      const topics = [abi.getEvent(name).topicHash];
      const logs = await rpc("eth_getLogs", [{ address: deployment.market, fromBlock: "0x0", toBlock: "latest", topics }]);
      return logs.map((log) => ({ log, args: abi.parseLog(log).args }));
    },
    // The USDG that `address` holds.
    usdgOf: async (address) => {
      const data = usdg.encodeFunctionData("balanceOf", [address]);
      return usdg.decodeFunctionResult("balanceOf", await rpc("eth_call", [{ to: deployment.usdg, data }, "latest"]))[0];
    },
    // What the market paid `provider`, summed from its PaymentReleased events as its node sums them:
    // {earned, speed} in all and per slot (`slots`, keyed "order-slot"), speed rewards counted in
    // `earned` too.
    paidTo: async (provider) => {
      const paid = { earned: 0n, speed: 0n, slots: new Map() };
      for (const { args } of await market.events("PaymentReleased")) {
        if (lower(args.provider) !== lower(provider)) continue;
        const key = `${args.orderId}-${args.slot}`;
        const slot = paid.slots.get(key) ?? { earned: 0n, speed: 0n };
        const speed = Number(args.kind) === SPEED_REWARD ? args.amount : 0n;
        for (const sum of [paid, slot]) {
          sum.earned += args.amount;
          sum.speed += speed;
        }
        paid.slots.set(key, slot);
      }
      return paid;
    },
    // The period clock and the checks of `step`: when a period opens and how long its proofs may
    // take, as the market tells them.
    timing: async (step) => {
      const [genesis, periodLen, window] = await Promise.all([
        market.read("genesis"),
        market.read("periodLen"),
        market.read("stepTiming", [step]),
      ]);
      const timing = { genesis: Number(genesis), periodLen: Number(periodLen), window: Number(window) };
      timing.opens = (period) => timing.genesis + period * timing.periodLen;
      timing.periodAt = (time) => Math.floor((time - timing.genesis) / timing.periodLen);
      return timing;
    },
    // The providers among `expected` ({address}) whose proofs of `owner`'s check at `period` the
    // market accepted, once they all are; waited for until the check's window closes at `deadline`
    // (Unix seconds of the nodes' clock) by `now`.
    provenBy: async ({ owner, period, expected, deadline, now }) => {
      const want = expected.map((provider) => lower(provider.address)).sort();
      const seconds = Math.max(deadline - now(), 1);
      return eventually(
        async () => {
          const accepted = (await market.events("ProofAccepted")).filter(
            ({ args }) => Number(args.period) === period && lower(args.owner) === lower(owner),
          );
          const by = [...new Set(accepted.map(({ args }) => lower(args.provider)))].sort();
          return want.every((address) => by.includes(address)) ? by : undefined;
        },
        seconds * 1000,
        `the proofs of period ${period} by ${want.length} providers`,
      );
    },
  };
  return market;
}

// An amount of USDG (base units) as the window writes it: every digit it has, at least two
// decimals and no trailing zero past them, thousands grouped; exact, so a balance is never shown
// above what is held.
export function usdgText(amount) {
  const value = BigInt(amount);
  const fraction = (value % 1_000_000n).toString().padStart(6, "0").replace(/0+$/, "").padEnd(2, "0");
  return `${(value / 1_000_000n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",")}.${fraction}`;
}

// ------------------------------------------------------------------------------------- a node

// A program of the market in its own data folder `folder`/data, reached through its control port,
// on `display` and the shared clock; `prover` as in its configuration (the in-node mock unless told).
export function startNode({ binary, deployment, display, clock, folder, name, prover }) {
  const dataDir = join(folder, "data");
  writeConfig(dataDir, deployment, prover);
  const program = startProcess(binary, [], {
    env: {
      ...process.env,
      ...clock.env(),
      ...proverEnv(deployment),
      DISPLAY: display,
      VORTAN_DATA_DIR: dataDir,
      NO_AT_BRIDGE: "1",
      VORTAN_CHECK_THREADS: "1",
    },
  });
  return { name, dataDir, disk: join(folder, "disk"), program, control: null };
}

// A step's name as a file name for its screenshot.
export const shotName = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");

// ------------------------------------------------------------------------------------ a window

// A new user's onboarding in the window of `desktop`: a wallet with its twelve words written down
// and checked, as far as the renting page. `atStep` is awaited with each step's name once it is shown.
export async function onboardInWindow(desktop, password, shot = "", atStep = async () => {}) {
  const texts = (selector) =>
    desktop.run(`(selector) => Array.from(document.querySelectorAll(selector), (element) => element.textContent)`, selector);
  await eventually(async () => ((await desktop.url()).endsWith("/onboarding") ? true : undefined), 60000, "the onboarding page");
  await desktop.find('[data-testid="choose-create"]', 30000);
  await atStep("onboarding's first choice");
  await desktop.click('[data-testid="choose-create"]');
  await desktop.find('[data-testid="create-wallet"]');
  await atStep("onboarding's new wallet form");
  await desktop.type('[data-testid="password"]', password);
  await desktop.type('[data-testid="password2"]', password);
  await desktop.click('[data-testid="create-wallet"]');

  await desktop.find('[data-testid="recovery-phrase"] li', 30000);
  const words = (await texts('[data-testid="recovery-phrase"] li .w')).map((word) => word.trim());
  assert.equal(words.length, 12, JSON.stringify(words));
  assert.ok(words.every((word) => /^[a-z]+$/.test(word)), JSON.stringify(words));
  if (shot) await desktop.screenshot(shot);
  await atStep("onboarding's recovery words");
  await desktop.click('[data-testid="phrase-saved"]');
  await desktop.click('[data-testid="next"]');

  await desktop.find('[data-testid="backup-quiz"]');
  await atStep("onboarding's words quiz");
  const labels = await texts('[data-testid="backup-quiz"] label');
  for (const [i, label] of labels.entries()) {
    const position = Number(/^Word #(\d+)$/.exec(label.trim())?.[1]);
    assert.ok(position >= 1 && position <= 12, `a quiz label "${label}" of ${JSON.stringify(labels)}`);
    await desktop.type(`[data-testid="confirm-word-${i}"]`, words[position - 1]);
  }
  await desktop.click('[data-testid="confirm-backup"]');
  await desktop.find('[data-testid="finish-onboarding"]', 30000);
  await atStep("onboarding's last step");
  await desktop.click('[data-testid="finish-onboarding"]', 30000);
  await desktop.find('[data-testid="rent-page"]', 30000);
}
