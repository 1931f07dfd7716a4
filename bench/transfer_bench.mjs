// An upload and a download across real programs on loopback, timed as a user waits for them: the
// local world (dev chain with the market, relay, signalling), N provider programs set up through
// their control ports, and an owner program that uploads one file of random bytes at the given k on
// the shortest order and downloads it again. It prints each step's time and rate beside the rates
// of the preparation alone (prepare_bench) and of one QUIC stream on loopback (peer_bench), run in
// the same run on the same machine, and the ratios of the end-to-end rates to them.
//
//   node bench/transfer_bench.mjs [--size-mib N] [--k K] [--providers N] [--dir FOLDER] [--logs FOLDER]
//
// Run from the repository after a build (./test or cmake --build build). Defaults: 1024 MiB, k = 2,
// 3k providers (one per slot), the system's temporary folder. It needs a free disk of about
// 2 × (n / k + 1) times the file's size there.
import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { parseArgs } from "node:util";

import {
  OFFER,
  ONE_USDG,
  PASSWORD,
  call,
  controlOf,
  eventually,
  giveEth,
  giveUsdg,
  proverEnv,
  setUpProvider,
  standInProver,
  startDisplay,
  startProcess,
  stopProcess,
  writeConfig,
} from "../testnet/lib/nodes.js";
import { startWorld } from "../desktop/tests/window/world.mjs";

const repo = new URL("..", import.meta.url).pathname;
const build = join(repo, "build");
const binary = join(build, "desktop", "vortan-desktop");
const relayBinary = join(build, "tools", "relay", "vortan-relay");
const proverBinary = join(build, "tools", "prover", "vortan-prover");

const { values } = parseArgs({
  options: {
    "size-mib": { type: "string", default: "1024" },
    k: { type: "string", default: "2" },
    providers: { type: "string" },
    dir: { type: "string", default: tmpdir() },
    logs: { type: "string" },
  },
});
const sizeMib = Number(values["size-mib"]);
const K = Number(values.k);
const SLOTS = 3 * K;
const PROVIDERS = values.providers === undefined ? SLOTS : Number(values.providers);
if (!(sizeMib > 0) || !(K > 0) || !(PROVIDERS >= SLOTS)) {
  console.error("transfer_bench: --size-mib and --k must be positive, and --providers at least 3k");
  process.exit(2);
}
const BYTES = sizeMib * 1024 * 1024;
const MB = (bytes, ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One of the bench programs, its output's line that matches `pattern`: the MB/s it names.
function referenceRate(program, args, pattern) {
  const run = spawnSync(join(build, "bench", program), args, { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`${program} failed: ${run.stderr}`);
  const line = run.stdout.split("\n").find((text) => pattern.test(text));
  const rate = line && /([0-9.]+) MB\/s/.exec(line);
  if (!rate) throw new Error(`${program} printed no rate: ${run.stdout}`);
  return Number(rate[1]);
}

// A file of random bytes, written in pieces so that its size costs no memory.
function sourceFile(path) {
  const fd = openSync(path, "w");
  const piece = 16 * 1024 * 1024;
  for (let written = 0; written < BYTES; written += piece) writeSync(fd, randomBytes(Math.min(piece, BYTES - written)));
  closeSync(fd);
}

// A process's resident set (VmRSS) or its peak (VmHWM) in MiB; `resetPeak` starts the peak again
// from the current size.
function memoryMib(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((text) => text.startsWith(`${field}:`));
  return (Number(/(\d+)/.exec(line)[1]) / 1024).toFixed(1);
}
function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
}

// What became of the sends: the owner's log lines for a send cut short or refused, and the final
// state of each slot's assignment in its database.
function sendOutcomes(owner, orderId) {
  const cut = owner.program.output.split("\n").filter((line) => /không gửi được mảnh|provider từ chối mảnh/.test(line));
  const read = spawnSync("sqlite3", ["-readonly", join(owner.dataDir, "node.db"),
    `SELECT state FROM shard_assignments WHERE order_id = ${Number(orderId)} ORDER BY slot`], { encoding: "utf8" });
  const states = read.status === 0 ? read.stdout.split("\n").filter(Boolean).join(", ") : `unread (${read.stderr.trim()})`;
  return { cut, states };
}

function loadAverage() {
  return readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
}

const root = mkdtempSync(join(values.dir, "vortan-transfer-"));
const children = [];
let display;
let world;

function program(name) {
  const dataDir = join(root, name, "data");
  const node = { name, dataDir, disk: join(root, name, "disk"), program: null, control: null };
  return node;
}

function launch(node, env) {
  node.program = startProcess(binary, [], { env: { ...process.env, ...env, VORTAN_DATA_DIR: node.dataDir, NO_AT_BRIDGE: "1" } });
  children.push(node.program);
}

async function main() {
  console.log(`load average before: ${loadAverage()}`);
  console.log(`file ${sizeMib} MiB, k ${K}, ${SLOTS} slots, ${PROVIDERS} providers`);
  const prepareRate = referenceRate("prepare_bench", ["--size-mib", String(sizeMib), "--k", String(K)], /^whole preparation/);
  const streamRate = referenceRate("peer_bench", ["--size-mib", String(Math.min(sizeMib, 1024))], /^put of/);
  console.log(`reference: preparation ${prepareRate} MB/s of input, one QUIC stream ${streamRate} MB/s`);

  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  const deployment = JSON.parse(readFileSync(out, "utf8"));
  const env = { ...proverEnv(deployment), DISPLAY: display.display };

  const shardBytes = Math.ceil(BYTES / K);
  const offer = { ...OFFER, capacity_bytes: 2 * shardBytes + 64 * 1024 * 1024 };
  const providers = [];
  for (let i = 0; i < PROVIDERS; i++) {
    const provider = program(`provider-${i}`);
    writeConfig(provider.dataDir, deployment, standInProver(proverBinary));
    launch(provider, env);
    providers.push(provider);
  }
  for (const provider of providers) await controlOf(provider);
  await Promise.all(providers.map((provider) => setUpProvider(provider, deployment, offer)));

  const owner = program("owner");
  writeConfig(owner.dataDir, deployment);
  launch(owner, env);
  const phrase = await call(owner, "create_wallet", { password: PASSWORD });
  const words = phrase.confirm_indices.map((position) => phrase.recovery_phrase[position - 1]);
  await call(owner, "confirm_backup", { words });
  await call(owner, "finish_onboarding");
  await giveEth(deployment.rpc_url, phrase.address.toLowerCase());
  await giveUsdg(deployment, phrase.address.toLowerCase(), 1_000_000_000n * ONE_USDG);
  await eventually(
    async () => ((await call(owner, "get_order_book", {})).offers.length >= PROVIDERS ? true : undefined),
    120000,
    "the owner's order book with every offer",
  );
  const { period_len: periodLen } = await call(owner, "get_network_params");
  const duration = Math.max(1, Math.ceil(3600 / periodLen));

  const path = join(root, "owner", "file.bin");
  sourceFile(path);
  const plan = await call(owner, "inspect_upload", { path });
  const quote = await call(owner, "quote_order", {
    shard_bytes: plan.k === K ? plan.shard_bytes : Math.ceil(Math.ceil(plan.encrypted_bytes / K) / 64) * 64,
    k: K,
    duration,
    pricing: { mode: "market", slippage_bps: 300 },
  });
  console.log(`load average at the upload: ${loadAverage()}`);

  // The upload, its steps seen through the files list as the window sees them.
  const started = now();
  const upload = await call(owner, "start_upload", { path, k: K, price: quote.price, duration });
  let prepared;
  let placed;
  let order;
  while (!order) {
    const rows = await call(owner, "list_files", {});
    const row = rows.find((one) => one.order_id === null && one.upload_id === upload.upload_id);
    if (row?.status === "failed") throw new Error(`the upload failed: ${row.error}`);
    if (!prepared && row && row.status !== "waiting" && row.status !== "preparing") prepared = now();
    const found = rows.find((one) => one.order_id !== null && one.name === basename(path));
    if (found) {
      prepared ??= now();
      placed ??= now();
      if (found.matched_slots === SLOTS) order = found;
    }
    await sleep(100);
  }
  const stored = now();
  // The mirror can show a slot matched before the provider's answer reaches the owner's send.
  const sends = await eventually(
    async () => {
      const outcome = sendOutcomes(owner, order.order_id);
      return outcome.states.includes("sending") ? undefined : outcome;
    },
    300000,
    "every send answered",
  );
  const uploadPeak = memoryMib(owner.program.pid, "VmHWM");

  const folder = join(root, "owner", "downloads");
  mkdirSync(folder, { recursive: true });
  resetPeak(owner.program.pid);
  const downloadBase = memoryMib(owner.program.pid, "VmRSS");
  const fetchStarted = now();
  const result = await call(owner, "download_wait", { order_id: order.order_id, dest_dir: folder });
  const downloaded = now();
  const downloadPeak = memoryMib(owner.program.pid, "VmHWM");
  if (statSync(result.path).size !== BYTES) throw new Error(`the download has ${statSync(result.path).size} bytes`);

  const total = stored - started;
  const download = downloaded - fetchStarted;
  console.log(`preparation ${((prepared - started) / 1000).toFixed(1)} s, placement ${((placed - prepared) / 1000).toFixed(1)} s, delivery ${((stored - placed) / 1000).toFixed(1)} s`);
  console.log(`upload   ${(total / 1000).toFixed(1)} s, ${MB(BYTES, total)} MB/s of input, ${(BYTES / 1e6 / (total / 1000) / prepareRate).toFixed(2)} of the preparation's rate`);
  console.log(`download ${(download / 1000).toFixed(1)} s, ${MB(BYTES, download)} MB/s, ${(BYTES / 1e6 / (download / 1000) / prepareRate).toFixed(2)} of the preparation's rate`);
  const fetches = (result.timings ?? []).map((one) => `slot ${one.slot} ${one.ms ?? "-"} ms ${one.result}`);
  console.log(`the download's fetches: ${fetches.join("; ")}; ${result.total_ms} ms in the node`);
  console.log(`sends cut short or refused: ${sends.cut.length}; the slots' assignments: ${sends.states}`);
  for (const line of sends.cut) console.log(`  ${line}`);
  for (const provider of providers) {
    for (const line of provider.program.output.split("\n").filter((text) => text.includes("không nhận được mảnh"))) {
      console.log(`  ${provider.name}: ${line}`);
    }
  }
  console.log(`owner's resident peak: ${uploadPeak} MiB through the upload; ${downloadPeak} MiB through the download, which started at ${downloadBase} MiB (${(downloadPeak - downloadBase).toFixed(1)} MiB more)`);
  console.log(`load average after: ${loadAverage()}`);
  if (values.logs) {
    // Each program's log beside the moments the bench saw, to lay the steps side by side.
    mkdirSync(values.logs, { recursive: true });
    for (const one of [...providers, owner]) writeFileSync(join(values.logs, `${one.name}.log`), one.program.output);
    const at = (moment) => new Date(performance.timeOrigin + moment).toISOString();
    console.log(`upload started ${at(started)}, prepared ${at(prepared)}, placed ${at(placed)}, stored ${at(stored)}; logs in ${values.logs}`);
  }
}

try {
  await main();
} finally {
  for (const child of children) await stopProcess(child);
  await world?.stop();
  await display?.stop();
  rmSync(root, { recursive: true, force: true });
}
