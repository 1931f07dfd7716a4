// Many desktop programs at once on one virtual display, each with its own data folder, hosting
// turned on through its control port and its WebRTC signalling session live at the world's
// signalling server; a caller's offer reaches every one of them, and each builds a WebRTC
// connection to answer it. They are held running, then stopped together, round after round. A
// program that dies on its own, or ends with anything but exit code 0 on SIGTERM, fails its round.
// The programs run with VORTAN_CHECK_THREADS=1: a GTK or WebKit entry, or an iteration of GLib's
// default main context, on a thread other than the main one ends the program at once with the
// place named.
//
// VORTAN_MANY_PROGRAMS (default 6), VORTAN_MANY_ROUNDS (default 2) and VORTAN_MANY_HOLD_MS (default
// 20000) size the run; the full run is 20 programs and 10 rounds (see the README).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { call, eventually, startDisplay, startProcess, startWorld, stopProcess, writeConfig } from "../window/world.mjs";

const binary = process.env.VORTAN_DESKTOP_BINARY;
const relayBinary = process.env.VORTAN_RELAY_BINARY;
const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-many-artifacts");
// The signalling test server's WebSocket package.
const WebSocket = createRequire(new URL("../../../tools/signal/package.json", import.meta.url))("ws");
// A data-channel offer as a browser's WebRTC stack writes one, from a caller that never goes on to
// connect: enough for each program to build its connection and answer.
const OFFER = [
  "v=0",
  "o=rtc 1148688927 0 IN IP4 127.0.0.1",
  "s=-",
  "t=0 0",
  "a=group:BUNDLE 0",
  "a=msid-semantic:WMS *",
  "a=ice-options:ice2,trickle",
  "a=fingerprint:sha-256 B3:F1:A2:35:22:C0:D4:31:52:99:07:03:F7:AC:D1:66:E9:77:8A:E1:1F:56:61:FD:3A:2E:CB:27:00:56:90:6E",
  "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
  "c=IN IP4 0.0.0.0",
  "a=mid:0",
  "a=sendrecv",
  "a=sctp-port:5000",
  "a=max-message-size:262144",
  "a=setup:actpass",
  "a=ice-ufrag:dFyb",
  "a=ice-pwd:uC81Gd5P7QwZBYFuqhrtHg",
  "",
].join("\r\n");

const PROGRAMS = Number(process.env.VORTAN_MANY_PROGRAMS ?? 6);
const ROUNDS = Number(process.env.VORTAN_MANY_ROUNDS ?? 2);
const PASSWORD = "a long enough password";
// How long every program is held running once all are live: a program that goes wrong may take
// its time to die.
const HOLD_MS = Number(process.env.VORTAN_MANY_HOLD_MS ?? 20000);
// The node's stop is bounded by 10 s; the rest is the window's and WebKit's.
const STOP_MS = 20000;
// The node's own line once its signalling session is established.
const SIGNALLING_LIVE = /đã nối máy chủ bắt tay WebRTC/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let display;
let root;
let world;
let deployment;
let signalUrl;
const running = [];

before(async () => {
  assert.ok(binary, "VORTAN_DESKTOP_BINARY names the program");
  assert.ok(relayBinary, "VORTAN_RELAY_BINARY names the relay server");
  assert.ok(PROGRAMS >= 1 && ROUNDS >= 1, "VORTAN_MANY_PROGRAMS and VORTAN_MANY_ROUNDS are whole numbers above 0");
  rmSync(artifacts, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  root = mkdtempSync(join(tmpdir(), "vortan-many-"));
  display = await startDisplay();
  const out = join(root, "deployment.json");
  world = await startWorld(out, relayBinary);
  deployment = JSON.parse(readFileSync(out, "utf8"));
  const relays = await (await fetch(deployment.relays_url)).json();
  signalUrl = relays.relays[0].signal;
});

after(async () => {
  for (const node of running) await stopProcess(node.program);
  await world?.stop();
  if (world) writeFileSync(join(artifacts, "world.log"), world.child.output);
  await display?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

// The program's end as the test saw it: "running", or its exit code and signal.
function state(node) {
  const { exitCode, signalCode } = node.program;
  return exitCode === null && signalCode === null ? "running" : `exit code ${exitCode}, signal ${signalCode}`;
}

// Rounds and programs count from 1.
function startProgram(round, index) {
  const name = `round ${round} program ${index}`;
  const dataDir = join(root, `round-${round}`, `program-${index}`, "data");
  writeConfig(dataDir, deployment);
  const program = startProcess(binary, [], {
    env: { ...process.env, DISPLAY: display.display, VORTAN_DATA_DIR: dataDir, NO_AT_BRIDGE: "1", VORTAN_CHECK_THREADS: "1" },
  });
  return { name, dataDir, disk: join(root, `round-${round}`, `program-${index}`, "disk"), program, control: null };
}

// A wallet, a storage folder and hosting on, through the control port; then its signalling session.
async function turnHostingOn(node) {
  await call(node, "create_wallet", { password: PASSWORD });
  mkdirSync(node.disk, { recursive: true });
  await call(node, "set_storage_location", { path: node.disk, allocated_bytes: 16 * 1024 * 1024 });
  const hosting = await call(node, "set_hosting_enabled", { enabled: true });
  assert.equal(hosting.enabled, true, `${node.name}: hosting is on`);
  await eventually(
    () => {
      if (node.program.exitCode !== null || node.program.signalCode !== null) throw new Error(`${node.name} stopped`);
      return SIGNALLING_LIVE.test(node.program.output) ? true : undefined;
    },
    60000,
    `${node.name}'s signalling session`,
  );
}

// One caller's offer through the signalling server, which hands it to every established program;
// each builds a WebRTC connection and answers with its own signature. The distinct answers that
// came back within `ms`.
async function answersToOneOffer(ms) {
  const callId = randomBytes(16).toString("hex");
  const url = new URL(signalUrl);
  url.searchParams.set("role", "caller");
  const socket = new WebSocket(url);
  const answers = new Set();
  socket.on("message", (data) => {
    const message = JSON.parse(data.toString("utf8"));
    if (message.t === "answer" && message.call === callId) answers.add(message.sig);
  });
  try {
    await new Promise((resolve, reject) => socket.once("open", resolve).once("error", reject));
    socket.send(JSON.stringify({ t: "offer", call: callId, sdp: OFFER }));
    const deadline = Date.now() + ms;
    while (Date.now() < deadline && answers.size < PROGRAMS) await sleep(100);
    return answers.size;
  } finally {
    socket.close();
  }
}

function keepLogs(nodes, round) {
  for (const [index, node] of nodes.entries()) {
    writeFileSync(join(artifacts, `round-${round}-program-${index + 1}.log`), node.program.output);
  }
}

// What went wrong with a program, with the end of its log.
function describe(node, what) {
  return `${node.name}: ${what}\n${node.program.output.split("\n").slice(-15).join("\n")}`;
}

for (let round = 1; round <= ROUNDS; round++) {
  test(`round ${round} of ${ROUNDS}: ${PROGRAMS} programs hosting at once, held, then stopped`, { timeout: 300000 }, async () => {
    const nodes = [];
    for (let i = 1; i <= PROGRAMS; i++) nodes.push(startProgram(round, i));
    running.push(...nodes);
    const begun = Date.now();
    try {
      const set = await Promise.allSettled(nodes.map((node) => turnHostingOn(node)));
      const notSet = set.flatMap((outcome, i) => (outcome.status === "rejected" ? [describe(nodes[i], outcome.reason.message)] : []));
      assert.deepEqual(notSet, [], "every program hosts with its signalling live");

      assert.equal(await answersToOneOffer(30000), PROGRAMS, "every program answers the offer");
      const holdUntil = Date.now() + HOLD_MS;
      while (Date.now() < holdUntil && nodes.every((node) => state(node) === "running")) await sleep(250);
      const died = nodes.filter((node) => state(node) !== "running");
      assert.deepEqual(
        died.map((node) => describe(node, `died on its own ${Math.round((Date.now() - begun) / 1000)} s into the round (${state(node)})`)),
        [],
        "no program dies on its own",
      );

      for (const node of nodes) node.program.kill("SIGTERM");
      const ends = await Promise.all(nodes.map((node) => Promise.race([node.program.ended, sleep(STOP_MS).then(() => null)])));
      const bad = ends.flatMap((end, i) =>
        end && end.code === 0 && end.signal === null
          ? []
          : [describe(nodes[i], end ? `ended with exit code ${end.code}, signal ${end.signal} on SIGTERM` : `still running ${STOP_MS / 1000} s after SIGTERM`)],
      );
      assert.deepEqual(bad, [], "every program ends with exit code 0 on SIGTERM");
    } finally {
      keepLogs(nodes, round);
      for (const node of nodes) await stopProcess(node.program);
    }
  });
}
