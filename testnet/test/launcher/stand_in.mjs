// The program the launcher tests run in the world, in place of the desktop program. It looks at the
// world as the desktop program would (the deployment file, the chain, the relay list, the relay and
// the signalling server), starts a child of its own, writes what it saw to REPORT and then:
//   exit N   exits with N
//   wait     waits; on SIGTERM it writes REPORT.term and exits 0
//   stubborn waits and ignores SIGTERM
//   wallet   waits as "wait" does, with a control port whose control.json goes into the folder N and
//            whose get_status answers a wallet of the address in N/address (none while it is absent)
// Usage: stand_in.mjs DEPLOYMENT REPORT MODE [N]
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { connect } from "node:net";
import { join } from "node:path";

import { listeningSockets } from "./sockets.mjs";

const [deploymentPath, reportPath, mode, code] = process.argv.slice(2);

async function rpc(url, method, params) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  return (await response.json()).result;
}

// Whether a server takes connections at the URL's host and port.
function listens(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const socket = connect(Number(port), hostname);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The launcher's children (this program among them), from every one of its threads.
function launcherChildren() {
  const tasks = `/proc/${process.ppid}/task`;
  const pids = readdirSync(tasks).flatMap((task) => readFileSync(`${tasks}/${task}/children`, "utf8").split(" "));
  return pids.filter(Boolean).map((pid) => ({ pid: Number(pid), command: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0") }));
}

const deploymentText = readFileSync(deploymentPath, "utf8");
const deployment = JSON.parse(deploymentText);
const relays = await (await fetch(deployment.relays_url)).json();
const grandchild = spawn("sleep", ["600"], { stdio: "ignore" });
const report = {
  pid: process.pid,
  deployment_text: deploymentText,
  chain_id: await rpc(deployment.rpc_url, "eth_chainId", []),
  market_code: await rpc(deployment.rpc_url, "eth_getCode", [deployment.market, "latest"]),
  usdg_code: await rpc(deployment.rpc_url, "eth_getCode", [deployment.usdg, "latest"]),
  relays,
  relay_listens: await listens(relays.relays[0].iroh_relay),
  signal_listens: await listens(relays.relays[0].signal),
  stdin_is_closed: (() => {
    try {
      return readFileSync("/dev/stdin").length === 0;
    } catch {
      return true;
    }
  })(),
  children: launcherChildren(),
  // What listens on the world's ports while it stands, for the check that it is all gone after.
  sockets: [deployment.rpc_url, deployment.relays_url, relays.relays[0].iroh_relay, relays.relays[0].signal].map((url) => ({
    url,
    inodes: listeningSockets(Number(new URL(url).port)),
  })),
  grandchild: grandchild.pid,
  prover_kind: process.env.VORTAN_PROVER_KIND ?? null,
};

// A control port as the program's: a bearer token, and get_status with the wallet's address.
function serveControl(folder) {
  const token = "a".repeat(64);
  const server = createServer((request, response) => {
    const address = existsSync(join(folder, "address")) ? readFileSync(join(folder, "address"), "utf8").trim() : null;
    if (request.headers.authorization !== `Bearer ${token}` || request.url !== "/api/get_status") {
      response.writeHead(401, { "content-type": "application/json" }).end('{"code":"UNAUTHORIZED","message":"No."}');
      return;
    }
    response.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ wallet: address && { address } }));
  });
  server.listen(0, "127.0.0.1", () => writeFileSync(join(folder, "control.json"), JSON.stringify({ port: server.address().port, token })));
}

if (mode === "wallet") serveControl(code);
if (mode === "wait" || mode === "wallet") {
  process.on("SIGTERM", () => {
    writeFileSync(`${reportPath}.term`, "");
    grandchild.unref();
    process.exit(0);
  });
} else if (mode === "stubborn") {
  process.on("SIGTERM", () => {});
}
writeFileSync(`${reportPath}.tmp`, JSON.stringify(report));
renameSync(`${reportPath}.tmp`, reportPath);
if (mode === "exit") process.exit(Number(code));
setInterval(() => {}, 1_000);
