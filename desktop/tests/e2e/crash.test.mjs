// An owner's money through crashes and a slow endpoint, with real processes on the dev chain: the
// world of testnet/world (chain, relay, signalling), three provider programs set up through their
// control ports, and for each case a fresh owner program driven through its control port's named
// commands as its window drives it. The owner reaches the chain only through a JSON-RPC proxy that
// can hold back an answer past the node's request time-out, and the chain's mining can be switched
// off so that the order transaction stays pending. The owner is killed with SIGKILL in the middle
// of an upload (while preparing, with its order transaction pending, with the endpoint's answer to
// it held back, while sending shards) and started again on its data folder; or, alive, its order
// transaction is answered late while the user removes, cancels and retries. Every case ends with
// exactly one order on the chain for the upload, its payment locked once, the file stored with
// every provider and downloaded byte-identical.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, test } from "node:test";

import { loadArtifacts } from "../../../testnet/lib/artifacts.js";
import { rpcCall } from "../../../testnet/lib/deploy.js";
import {
  OFFER,
  ONE_USDG,
  PASSWORD,
  giveEth,
  giveUsdg,
  proverEnv,
  setUpProvider,
  standInProver,
} from "../../../testnet/lib/nodes.js";
import { call, controlOf, eventually, startDisplay, startProcess, startWorld, stopProcess, writeConfig } from "../window/world.mjs";
import { startHoldingRpcProxy } from "./holding_rpc_proxy.mjs";

const binary = process.env.VORTAN_DESKTOP_BINARY;
const relayBinary = process.env.VORTAN_RELAY_BINARY;
const proverBinary = process.env.VORTAN_PROVER_BINARY;
const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-crash-artifacts");

// k = 1: three shards, one per provider.
const K = 1;
const SLOTS = 3 * K;
const PROVIDERS = SLOTS;
const OWNER_USDG = 1_000_000n * ONE_USDG;
// How long the node may take to settle what it does on its own time: the 30 s request time-out,
// or the 60 look-ups 500 ms apart of a placement found pending after a restart; on a loaded machine
// each look-up takes its own time too.
const SETTLED_MS = 120_000;
// How long the owner may take to match every slot once its order is known: well below the three
// minutes after which a send that never ended counts as expired.
const STORED_MS = 150_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const lower = (text) => text.toLowerCase();

const ethers = createRequire(new URL("../../../testnet/package.json", import.meta.url))("ethers");
const market = new ethers.Interface(loadArtifacts().Market.abi);
const PLACE_ORDER = market.getFunction("placeOrder").selector;

let display;
let root;
let world;
let deployment;
let proxy;
let duration;
const providers = [];
const owners = [];

const rpc = (method, params = []) => rpcCall(deployment.rpc_url, method, params);

// ----------------------------------------------------------------------------------- the chain

async function marketCall(name, args) {
  const data = market.encodeFunctionData(name, args);
  return market.decodeFunctionResult(name, await rpc("eth_call", [{ to: deployment.market, data }, "latest"]));
}

async function usdgOf(address) {
  const data = `0x70a08231${address.slice(2).padStart(64, "0")}`;
  return BigInt(await rpc("eth_call", [{ to: deployment.usdg, data }, "latest"]));
}

// The orders the market holds of `owner`: their ids.
async function ordersOf(owner) {
  const topics = [market.getEvent("OrderPlaced").topicHash];
  const logs = await rpc("eth_getLogs", [{ address: deployment.market, fromBlock: "0x0", toBlock: "latest", topics }]);
  return logs.map((log) => market.parseLog(log).args).filter((args) => lower(args.owner) === owner).map((args) => String(args.orderId));
}

const automine = (on) => rpc("evm_setAutomine", [on]);

// Mining on again, and the transactions waiting in the pool mined.
async function mineNow() {
  await automine(true);
  await rpc("evm_mine", []);
}

// A call to the proxy that carries `owner`'s order transaction.
function orderTransactionOf(owner) {
  return (call) => {
    if (call.method !== "eth_sendRawTransaction") return false;
    let transaction;
    try {
      transaction = ethers.Transaction.from(call.params[0]);
    } catch {
      return false; // not a signed transaction: the chain refuses it
    }
    return (
      lower(transaction.from ?? "") === owner.address &&
      lower(transaction.to ?? "") === lower(deployment.market) &&
      transaction.data.startsWith(PLACE_ORDER)
    );
  };
}

const hashOf = (call) => ethers.Transaction.from(call.params[0]).hash;

// The order transactions of `owner` that reached the chain through the proxy.
const orderSends = (owner) => proxy.calls.filter(orderTransactionOf(owner));

async function pending(hash) {
  const transaction = await rpc("eth_getTransactionByHash", [hash]);
  return transaction !== null && transaction.blockNumber === null;
}

// ----------------------------------------------------------------------------------- the nodes

function nodeEnv(dataDir) {
  return {
    ...process.env,
    ...proverEnv(deployment),
    DISPLAY: display.display,
    VORTAN_DATA_DIR: dataDir,
    NO_AT_BRIDGE: "1",
    VORTAN_CHECK_THREADS: "1",
  };
}

function startProvider(index) {
  const dataDir = join(root, `provider-${index}`, "data");
  writeConfig(dataDir, deployment, standInProver(proverBinary));
  const program = startProcess(binary, [], { env: nodeEnv(dataDir) });
  return { index, name: `provider ${index}`, dataDir, disk: join(root, `provider-${index}`, "disk"), program, control: null };
}

// The owner's program on its data folder, in a process group of its own; a run killed before left
// its control.json behind, which names a port no longer served.
function launch(owner) {
  rmSync(join(owner.dataDir, "control.json"), { force: true });
  owner.control = null;
  owner.program = startProcess(binary, [], { env: nodeEnv(owner.dataDir), detached: true });
  owner.runs.push(owner.program);
}

// A new owner reaching the chain through the proxy: a wallet whose backup is confirmed, onboarded,
// ETH for fees and USDG to rent with; once its order book shows every provider's offer.
async function newOwner(name) {
  const home = join(root, name);
  const owner = { name, home, dataDir: join(home, "data"), runs: [], address: null };
  writeConfig(owner.dataDir, { ...deployment, rpc_url: proxy.url });
  owners.push(owner);
  launch(owner);
  const phrase = await call(owner, "create_wallet", { password: PASSWORD });
  owner.address = lower(phrase.address);
  const words = phrase.confirm_indices.map((position) => phrase.recovery_phrase[position - 1]);
  assert.deepEqual(await call(owner, "confirm_backup", { words }), { ok: true });
  await call(owner, "finish_onboarding");
  await giveEth(deployment.rpc_url, owner.address);
  await giveUsdg(deployment, owner.address, OWNER_USDG);
  await eventually(
    async () => ((await call(owner, "get_order_book", {})).offers.length >= PROVIDERS ? true : undefined),
    60000,
    `${name}'s order book with every offer`,
  );
  return owner;
}

// SIGKILL to the owner's program; what it left running (its web view's processes) goes with it.
async function crash(owner) {
  const { program } = owner;
  process.kill(program.pid, "SIGKILL");
  await program.ended;
  try {
    process.kill(-program.pid, "SIGKILL");
  } catch (error) {
    if (error.code !== "ESRCH") throw error;
  }
}

// Every run of the owner's program ended, with what each left running.
async function stopOwner(owner) {
  for (const run of owner.runs) {
    await stopProcess(run);
    try {
      process.kill(-run.pid, "SIGKILL");
    } catch (error) {
      if (error.code !== "ESRCH") throw error;
    }
  }
}

// The owner's program started again on the same data folder, its wallet unlocked as the user does.
async function restart(owner) {
  launch(owner);
  await call(owner, "unlock_wallet", { password: PASSWORD });
}

// ----------------------------------------------------------------------------------- the upload

// A file of `bytes` random bytes under the owner's folder.
function sourceFile(owner, bytes) {
  const path = join(owner.home, `${owner.name}.bin`);
  writeFileSync(path, randomBytes(bytes));
  return path;
}

// The upload as the window starts it: inspected, quoted at the market price for k = 1 and the
// dev chain's shortest duration, then queued.
async function startUpload(owner, path) {
  const plan = await call(owner, "inspect_upload", { path });
  // The window's shard size for a k other than the suggested one.
  const shardBytes = plan.k === K ? plan.shard_bytes : Math.max(64, Math.ceil(Math.ceil(plan.encrypted_bytes / K) / 64) * 64);
  const quote = await call(owner, "quote_order", {
    shard_bytes: shardBytes,
    k: K,
    duration,
    pricing: { mode: "market", slippage_bps: 300 },
  });
  assert.ok(quote.fitting_offers >= SLOTS, `every provider's offer fits: ${JSON.stringify(quote)}`);
  return call(owner, "start_upload", { path, k: K, price: quote.price, duration });
}

async function files(owner) {
  return call(owner, "list_files", {});
}

// The upload's row in the files list while it is not an order; undefined once it is gone.
async function uploadRow(owner, uploadId) {
  return (await files(owner)).find((row) => row.order_id === null && row.upload_id === uploadId);
}

async function rowWith(owner, uploadId, status, ms) {
  return eventually(
    async () => {
      const row = await uploadRow(owner, uploadId);
      return row?.status === status ? row : undefined;
    },
    ms,
    `${owner.name}'s upload ${uploadId} ${status}`,
  );
}

// The owner's order of the file once every slot is matched.
async function storedOrder(owner, path, ms = STORED_MS) {
  return eventually(
    async () => {
      const order = (await files(owner)).find((row) => row.order_id !== null && row.name === basename(path));
      return order && order.matched_slots === SLOTS ? order : undefined;
    },
    ms,
    `${owner.name}'s order of ${basename(path)} with every slot matched`,
  );
}

// A command the node refuses: its {code, message}.
async function refused(owner, command, req) {
  try {
    await call(owner, command, req);
  } catch (error) {
    if (error.answer) return error.answer;
    throw error;
  }
  assert.fail(`${owner.name}: ${command} ${JSON.stringify(req)} was accepted`);
}

// The owner's file downloaded into `folder`: where it was saved. The control port's waiting form of
// the window's download, which answers with the outcome the window hears in the download's event.
// A provider that took its slot a moment ago may not serve it yet (its own view of the chain lags
// behind); the user then presses Download again, and so does this, a few times.
async function download(owner, orderId, folder) {
  const failures = [];
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      const result = await call(owner, "download_wait", { order_id: orderId, dest_dir: folder });
      return result.path;
    } catch (error) {
      if (!error.answer) throw error;
      failures.push(error.message);
      await sleep(3000);
    }
  }
  assert.fail(`${owner.name}'s download of order ${orderId} failed: ${JSON.stringify(failures)}`);
}

// What is left in the owner's staging folder: the shards of uploads and orders not yet settled.
function staging(owner) {
  const folder = join(owner.dataDir, "staging");
  return existsSync(folder) ? readdirSync(folder) : [];
}

async function stagingEmptied(owner) {
  await eventually(() => (staging(owner).length === 0 ? true : undefined), 60000, `${owner.name}'s staging folder emptied`).catch(
    (error) => assert.fail(`${error.message}: it holds ${JSON.stringify(staging(owner))}`),
  );
}

// One order on the chain for each of the owner's files, the ones its files list shows, every
// payment taken once; each file stored with every provider and downloaded byte-identical.
async function expectPaidOnceAndStored(owner, paths) {
  const orders = [];
  for (const path of paths) orders.push(await storedOrder(owner, path));
  for (const order of orders) assert.equal(order.status, "stored", JSON.stringify(order));
  const ids = orders.map((order) => order.order_id).sort();
  assert.deepEqual((await ordersOf(owner.address)).sort(), ids, "exactly one order on the chain per upload");
  let cost = 0n;
  for (const id of ids) {
    const placed = await marketCall("getOrder", [id]);
    cost += placed.perCheck * placed.checks * BigInt(placed.n);
  }
  assert.equal(OWNER_USDG - (await usdgOf(owner.address)), cost, "each order was paid once");

  // Every slot matched: the shards kept for them are no longer needed.
  await stagingEmptied(owner);
  for (const [i, path] of paths.entries()) {
    const saved = await download(owner, orders[i].order_id, join(owner.home, "downloads"));
    assert.equal(saved, join(owner.home, "downloads", basename(path)));
    assert.ok(readFileSync(saved).equals(readFileSync(path)), `the download of ${basename(path)} is byte-identical`);
  }
  return orders;
}

// The states of the owner's shard sends for the order, read from its database file.
function sendStates(owner, orderId) {
  const read = spawnSync(
    "sqlite3",
    ["-readonly", join(owner.dataDir, "node.db"), `SELECT state FROM shard_assignments WHERE order_id = ${Number(orderId)} ORDER BY slot`],
    { encoding: "utf8" },
  );
  if (read.error) throw new Error(`sqlite3 cannot run (./setup installs it): ${read.error.message}`);
  if (read.status !== 0) throw new Error(`sqlite3: ${read.stderr}`);
  return read.stdout.split("\n").filter(Boolean);
}

// ------------------------------------------------------------------------------------ the cases

function keepLogs() {
  for (const provider of providers) writeFileSync(join(artifacts, `provider-${provider.index}.log`), provider.program.output);
  for (const owner of owners) {
    const text = owner.runs.map((run, i) => `===== run ${i + 1} =====\n${run.output}`).join("\n");
    writeFileSync(join(artifacts, `${owner.name}.log`), text);
  }
  if (world) writeFileSync(join(artifacts, "world.log"), world.child.output);
}

// One case; its failure keeps every log. The chain mines again after it, whatever happened.
function crashCase(name, timeout, body) {
  test(name, { timeout }, async () => {
    try {
      await body();
      assert.deepEqual(proxy.failures.map(String), [], "the proxy's rules ran without a fault");
    } catch (error) {
      keepLogs();
      throw error;
    } finally {
      proxy.release();
      await automine(true);
      for (const provider of providers) provider.program.kill("SIGCONT");
      // The case's owner goes, so that nothing it still does reaches the next case.
      for (const owner of owners) await stopOwner(owner);
    }
  });
}

before(async () => {
  assert.ok(binary, "VORTAN_DESKTOP_BINARY names the program");
  assert.ok(relayBinary, "VORTAN_RELAY_BINARY names the relay server");
  assert.ok(proverBinary, "VORTAN_PROVER_BINARY names the prover stand-in");
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  root = mkdtempSync(join(tmpdir(), "vortan-crash-"));
  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  deployment = JSON.parse(readFileSync(out, "utf8"));
  proxy = await startHoldingRpcProxy(deployment.rpc_url);
  for (let i = 0; i < PROVIDERS; i++) providers.push(startProvider(i));
  for (const provider of providers) await controlOf(provider);
  const offer = { ...OFFER, capacity_bytes: 512 * 1024 * 1024 };
  await Promise.all(providers.map((provider) => setUpProvider(provider, deployment, offer)));
  // The dev chain's shortest order, as the window offers it: one hour of periods.
  const { period_len: periodLen } = await call(providers[0], "get_network_params");
  duration = Math.max(1, Math.ceil(3600 / periodLen));
}, { timeout: 300000 });

after(async () => {
  keepLogs();
  for (const provider of providers) provider.program.kill("SIGCONT");
  for (const owner of owners) await stopOwner(owner);
  for (const provider of providers) await stopProcess(provider.program);
  await proxy?.stop();
  await world?.stop();
  await display?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// The refusal the user sees: the node's code for a request it turns down, and its reason.
function assertRefusal(answer, reason) {
  assert.equal(answer.code, "INVALID_INPUT", JSON.stringify(answer));
  assert.match(answer.message, reason);
}

// A command the node turned down with `code`; anything else is thrown on.
function assertRefusalCode(error, code) {
  if (!error.answer) throw error;
  assert.equal(error.answer.code, code, JSON.stringify(error.answer));
}

const NOT_CONFIRMED = /not confirmed yet/;
const IN_POOL = "The order transaction is waiting in the pool to be mined. The upload goes on by itself once it is.";

crashCase("killed while preparing: the row is interrupted, Retry places one order, stored and downloaded", 480000, async () => {
  const owner = await newOwner("preparing");
  const path = sourceFile(owner, 24 * 1024 * 1024);
  const upload = await startUpload(owner, path);
  // Looked at closely: the preparation of a file this size lasts a few tenths of a second.
  const deadline = Date.now() + 30000;
  while ((await uploadRow(owner, upload.upload_id))?.status !== "preparing") {
    assert.ok(Date.now() < deadline, "the upload is being prepared");
    await sleep(5);
  }
  await crash(owner);
  assert.deepEqual(orderSends(owner), [], "killed before any order transaction");

  await restart(owner);
  const row = await uploadRow(owner, upload.upload_id);
  assert.equal(row?.status, "interrupted", JSON.stringify(row));
  assert.equal(row.percent, 0);
  await call(owner, "retry_upload", { upload_id: upload.upload_id });
  await expectPaidOnceAndStored(owner, [path]);
  assert.equal(orderSends(owner).length, 1);
});

crashCase(
  "killed with the order transaction pending: kept through the restart and told so, removal refused, recorded and stored once mined late",
  480000,
  async () => {
    const owner = await newOwner("pending");
    const path = sourceFile(owner, 256 * 1024);
    const sent = proxy.hold({ match: orderTransactionOf(owner), before: () => automine(false), holdMs: 0 });
    const upload = await startUpload(owner, path);
    const [order] = await sent.passed(60000);
    const hash = hashOf(order);
    assert.ok(await pending(hash), "the order transaction waits in the chain's pool");
    await rowWith(owner, upload.upload_id, "placing", 10000);
    // While it is being placed the user can neither cancel nor remove it.
    assertRefusal(await refused(owner, "cancel_upload", { upload_id: upload.upload_id }), /already being placed/);
    assertRefusal(await refused(owner, "remove_upload", { upload_id: upload.upload_id }), /cancel it instead/);
    await crash(owner);

    await restart(owner);
    const row = await eventually(
      async () => {
        const found = await uploadRow(owner, upload.upload_id);
        return found?.status === "placing" ? undefined : found;
      },
      SETTLED_MS,
      "the upload settled after the restart",
    );
    assert.equal(row.status, "interrupted", JSON.stringify(row));
    assert.match(row.error ?? "", NOT_CONFIRMED, "the user is told what it waits for");
    assertRefusal(await refused(owner, "remove_upload", { upload_id: upload.upload_id }), NOT_CONFIRMED);
    assert.equal(staging(owner).length, 1, "its shards are kept");
    // Mined only after the restart's look-ups are over: still noticed, without the user.
    await sleep(2000);
    assert.ok(await pending(hash));
    assert.ok(await uploadRow(owner, upload.upload_id), "still kept");
    await mineNow();
    await expectPaidOnceAndStored(owner, [path]);
    assert.equal(orderSends(owner).length, 1, "the order was sent once");
  },
);

crashCase(
  "killed while the endpoint holds back its answer to the order transaction: the mined order is found after the restart and stored",
  480000,
  async () => {
    const owner = await newOwner("unanswered");
    const path = sourceFile(owner, 256 * 1024);
    const sent = proxy.hold({ match: orderTransactionOf(owner), holdMs: Infinity });
    await startUpload(owner, path);
    const [order] = await sent.passed(60000);
    const hash = hashOf(order);
    await eventually(async () => (await rpc("eth_getTransactionReceipt", [hash])) ?? undefined, 10000, "the order mined");
    await crash(owner);
    proxy.release();

    await restart(owner);
    await expectPaidOnceAndStored(owner, [path]);
    assert.equal(orderSends(owner).length, 1, "the order was sent once");
  },
);

crashCase(
  "the order transaction answered after the time-out while pending: told as waiting in the pool, never failed, cancel and removal refused, recorded once mined and placed once",
  480000,
  async () => {
    const owner = await newOwner("late");
    const path = sourceFile(owner, 256 * 1024);
    // Past the node's 30 s request time-out.
    const sent = proxy.hold({ match: orderTransactionOf(owner), before: () => automine(false), holdMs: 40000 });
    const upload = await startUpload(owner, path);
    const [order] = await sent.passed(60000);
    const hash = hashOf(order);
    // The endpoint holds the transaction: the row says it waits in the pool, and no look at it
    // meanwhile finds it failed.
    const seen = [];
    const waiting = await eventually(
      async () => {
        const row = await uploadRow(owner, upload.upload_id);
        if (row) seen.push(row.status);
        return row?.status === "placing" && row.error === IN_POOL ? row : undefined;
      },
      SETTLED_MS,
      "the upload waiting in the pool",
    );
    assert.ok(waiting);
    assert.ok(await pending(hash));
    const cancel = await refused(owner, "cancel_upload", { upload_id: upload.upload_id });
    assert.match(cancel.message, /already being placed on-chain/);
    const removal = await refused(owner, "remove_upload", { upload_id: upload.upload_id });
    assert.match(removal.message, /Only a failed or interrupted upload can be removed/);
    assert.equal(staging(owner).length, 1, "the upload's shards are kept");
    assert.equal(seen.includes("failed"), false, `never told failed: ${seen.join(", ")}`);

    await mineNow();
    await expectPaidOnceAndStored(owner, [path]);
    assert.equal(orderSends(owner).length, 1, "the order was sent once");
  },
);

crashCase(
  "killed while sending shards to providers that do not answer: the sends resume at once after the restart and every slot is matched",
  480000,
  async () => {
    const owner = await newOwner("sending");
    const path = sourceFile(owner, 256 * 1024);
    // The providers stop answering as the order goes out: its sends stay under way.
    const sent = proxy.hold({
      match: orderTransactionOf(owner),
      before: () => {
        for (const provider of providers) provider.program.kill("SIGSTOP");
      },
      holdMs: 0,
    });
    await startUpload(owner, path);
    await sent.passed(60000);
    const order = await eventually(
      async () => (await files(owner)).find((row) => row.order_id !== null),
      60000,
      "the order in the files list",
    );
    assert.equal(order.matched_slots, 0);
    // Every slot's send is under way when the owner dies.
    await eventually(
      () => (sendStates(owner, order.order_id).filter((state) => state === "sending").length === SLOTS ? true : undefined),
      30000,
      "a send under way to every slot",
    );
    await crash(owner);
    assert.deepEqual(sendStates(owner, order.order_id), Array(SLOTS).fill("sending"));
    assert.equal(staging(owner).length, 1, "the order's shards are kept");
    for (const provider of providers) provider.program.kill("SIGCONT");

    await restart(owner);
    await expectPaidOnceAndStored(owner, [path]);
  },
);

crashCase(
  "the order transaction answered after the time-out and mined at once: recorded without the user, and a Retry meanwhile places nothing twice",
  480000,
  async () => {
    const owner = await newOwner("mined-late");
    const path = sourceFile(owner, 256 * 1024);
    const sent = proxy.hold({ match: orderTransactionOf(owner), holdMs: 40000 });
    const upload = await startUpload(owner, path);
    const [order] = await sent.passed(60000);
    await eventually(async () => (await rpc("eth_getTransactionReceipt", [hashOf(order)])) ?? undefined, 10000, "the order mined");
    // The node gives up on the answer after 30 s; the user presses Retry as soon as the row fails,
    // unless the node has found the order on the chain first.
    await eventually(
      async () => {
        const row = await uploadRow(owner, upload.upload_id);
        return row === undefined || row.status === "failed" ? true : undefined;
      },
      SETTLED_MS,
      "the upload failed or recorded",
    );
    try {
      await call(owner, "retry_upload", { upload_id: upload.upload_id });
    } catch (error) {
      assertRefusalCode(error, "NOT_FOUND");
    }
    await expectPaidOnceAndStored(owner, [path]);
    assert.equal(orderSends(owner).length, 1, "the order was sent once");
  },
);

crashCase(
  "killed with the order transaction pending and mined while no provider answers: the user cancels the order and gets the whole escrow back",
  480000,
  async () => {
    const owner = await newOwner("refunded");
    const path = sourceFile(owner, 256 * 1024);
    const sent = proxy.hold({ match: orderTransactionOf(owner), before: () => automine(false), holdMs: 0 });
    const upload = await startUpload(owner, path);
    await sent.passed(60000);
    await rowWith(owner, upload.upload_id, "placing", 10000);
    await crash(owner);
    await restart(owner);
    // The window's answer to Remove says what the user can do once the order is on the chain.
    const removal = await eventually(
      async () => {
        try {
          await call(owner, "remove_upload", { upload_id: upload.upload_id });
        } catch (error) {
          if (error.answer && NOT_CONFIRMED.test(error.answer.message)) return error.answer;
        }
        return undefined;
      },
      SETTLED_MS,
      "the removal refused while the order transaction is pending",
    );
    assert.match(removal.message, /its order can be cancelled to take back the payment/);

    for (const provider of providers) provider.program.kill("SIGSTOP");
    await mineNow();
    const order = await eventually(
      async () => (await files(owner)).find((row) => row.order_id !== null),
      STORED_MS,
      "the mined order recorded",
    );
    assert.equal(order.matched_slots, 0);
    const locked = OWNER_USDG - (await usdgOf(owner.address));
    assert.ok(locked > 0n, "the escrow is locked");
    const cancelled = await call(owner, "cancel_order", { order_id: order.order_id });
    for (const provider of providers) provider.program.kill("SIGCONT");
    assert.equal(cancelled.cancelled_slots, SLOTS);
    assert.equal(BigInt(cancelled.refunded), locked, "the user is told the whole escrow came back");
    assert.equal(await usdgOf(owner.address), OWNER_USDG, "the whole escrow came back");
    assert.deepEqual(await ordersOf(owner.address), [order.order_id], "one order on the chain");
    const listed = await eventually(
      async () => {
        const row = (await files(owner)).find((entry) => entry.order_id === order.order_id);
        return row?.status === "cancelled" ? row : undefined;
      },
      30000,
      "the order listed as cancelled",
    );
    assert.equal(listed.matched_slots, 0);
    // The order is over: its shards go.
    await stagingEmptied(owner);
    assert.equal(orderSends(owner).length, 1, "the order was sent once");
  },
);
