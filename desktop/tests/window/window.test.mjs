// The desktop program in its real window under Xvfb, driven through WebKit's WebDriver: the window
// on a fresh data folder, the interface under its policy, commands and events through the bridge,
// the held exit, a node that cannot start, and the picker.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createSocket } from "node:dgram";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { onboardInWindow } from "../e2e/market.mjs";
import { dataDirOn, eventually, startChain, startDesktop, windowCases } from "./world.mjs";

const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-desktop-artifacts");
const shared = windowCases("vortan-desktop-");
const { binary } = shared;

test("a fresh data folder: the window, the built-in deployment, the bridge, and the exit", async () => {
  const dataDir = join(shared.root, "fresh", "data");
  const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, artifacts: join(artifacts, "fresh") });
  try {
    // The configuration made from the built-in deployment, and the control port's file.
    const control = await eventually(() => {
      const path = join(dataDir, "control.json");
      return existsSync(path) ? readFileSync(path, "utf8") : undefined;
    }, 30000, "control.json");
    assert.match(control, /^\{"port":\d+,"token":"[0-9a-f]{64}"\}$/);
    const config = JSON.parse(readFileSync(join(dataDir, "config.json"), "utf8"));
    assert.equal(config.chain.chain_id, 412346);
    assert.deepEqual(config.roles, { renter: true, provider: false });

    assert.deepEqual(await desktop.rect(), { x: 200, y: 140, width: 1200, height: 720 });
    // The window cannot be made smaller than 1100 x 619.
    await desktop.setRect({ width: 800, height: 500 });
    const shrunk = await desktop.rect();
    assert.ok(shrunk.width >= 1100 && shrunk.height >= 619, JSON.stringify(shrunk));
    // The page cannot navigate away from the application's own pages.
    await desktop.run(`() => { location.href = "http://127.0.0.1:9/elsewhere"; }`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.match(await desktop.url(), /^vortan:\/\/localhost\//);
    // The policy holds: no text is evaluated as script.
    const evaluated = await desktop.run(`() => { try { eval("1"); return "evaluated"; } catch (error) { return error.name; } }`);
    assert.equal(evaluated, "EvalError");

    const status = await desktop.invoke("get_status", {});
    assert.equal(status.ok.onboarded, false);
    assert.equal(status.ok.platform, "linux");
    assert.deepEqual(await desktop.invoke("GET_STATUS", {}), { rejected: "Command GET_STATUS not found" });
    assert.deepEqual(await desktop.invoke("faucet_usdg", {}), { rejected: "Command faucet_usdg not found" });
    const refused = await desktop.invoke("plugin:dialog|open", {});
    assert.match(String(refused.rejected), /not allowed/);
    await desktop.screenshot("no-chain-yet");

    // Closing the window stops the node (its control port removes its file), then the process ends.
    await desktop.closeWindow();
    const exit = await desktop.exited(10000);
    assert.ok(exit, "the program ends within 10 s of the window closing");
    assert.equal(exit.code, 0);
    assert.equal(existsSync(join(dataDir, "control.json")), false);
  } finally {
    await desktop.stop();
  }
});

// The named fields of `object`.
const pick = (object, ...names) => Object.fromEntries(names.map((name) => [name, object[name]]));

// The process ids under `root` whose command name starts with `name`, found through /proc.
function descendants(root, name) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const under = (pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at)) if (at === root) return true;
    return false;
  };
  return [...names].filter(([pid, comm]) => comm.startsWith(name) && under(pid)).map(([pid]) => pid);
}

test("a web process that dies under the page: the page comes back, and the end is logged once", async () => {
  const dataDir = join(shared.root, "crash", "data");
  // A chain endpoint that refuses every request: the interface stays on its connecting screen,
  // whatever else listens on the built-in deployment's port of this machine.
  const refusing = createServer((request, response) => response.writeHead(503).end());
  await new Promise((resolve) => refusing.listen(0, "127.0.0.1", resolve));
  const builtIn = JSON.parse(readFileSync(join(import.meta.dirname, "../../deployments/local.json"), "utf8"));
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(
    join(dataDir, "config.json"),
    JSON.stringify({
      chain: { ...pick(builtIn, "chain_id", "market", "usdg", "start_block"), rpc_url: `http://127.0.0.1:${refusing.address().port}` },
      prover: { mode: "mock" },
    }),
  );
  const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, artifacts: join(artifacts, "crash") });
  try {
    // The page has settled once its first load has failed: the place it is at then is the one it
    // comes back to, read at that moment.
    const shown = `document.querySelector("[data-testid=boot]") !== null`;
    const settled = `document.querySelector("[data-testid=boot-failed]") !== null`;
    const before = await eventually(
      async () =>
        (await desktop.run(`() => { if (!(${settled})) return null; window.__beforeCrash = true; return location.pathname; }`)) ??
        undefined,
      30000,
      "the first load's failure on the connecting screen",
    );
    const [web] = descendants(desktop.program.pid, "WebKitWebProces");
    assert.ok(web, "the page's web process is running");
    process.kill(web, "SIGKILL");

    // A new web process shows the same page afresh: the mark of the old one is gone. The
    // WebDriver session ends with the old process; a new one attaches to the same window once the
    // program has seen the end, and again should the first one still have met the old process.
    const ended = /tiến trình trang web của cửa sổ đã dừng/;
    await eventually(async () => (ended.test(desktop.program.output) ? true : undefined), 30000, "the end logged");
    await desktop.reattach();
    const back = await eventually(
      async () => {
        const probe = `() => ({ path: location.pathname, old: window.__beforeCrash === true, shown: ${shown} })`;
        const answer = await desktop.run(probe).catch(async (error) => {
          if (/invalid session id/.test(error.message)) await desktop.reattach();
          throw error;
        });
        return answer && answer.shown && !answer.old ? answer : undefined;
      },
      30000,
      "the page back in a new web process",
    );
    assert.deepEqual(back, { path: before, old: false, shown: true });
    assert.ok(!descendants(desktop.program.pid, "WebKitWebProces").includes(web));
    // The bridge works in the new page.
    const status = await desktop.invoke("get_status", {});
    assert.equal(status.ok.onboarded, false);
    await desktop.screenshot("after-crash");
    const logged = desktop.program.output.match(/tiến trình trang web của cửa sổ đã dừng/g) ?? [];
    assert.equal(logged.length, 1, desktop.program.output);
  } finally {
    await desktop.stop();
    refusing.close();
  }
});

// Whether this machine has a GPU that GL can render on: a render node of the kernel's DRM.
const hasGpu = () => existsSync("/dev/dri") && readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));

// The names of the process's threads.
const threadNames = (pid) =>
  readdirSync(`/proc/${pid}/task`).flatMap((task) => {
    try {
      return [readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim()];
    } catch {
      return [];
    }
  });

// WebKit's GL painting threads crashed the web process on Mesa's software rasterizer under load:
// without a GPU the page paints its tiles on its web process's own thread, unless the user chose
// a number of painting threads.
const withoutGpu = { skip: hasGpu() && "this machine has a GPU" };
test("without a GPU the page's web process paints on its own thread, unless the user chose otherwise", withoutGpu, async () => {
  for (const { chosen, workers } of [
    { chosen: undefined, workers: 0 },
    { chosen: "1", workers: 1 },
  ]) {
    const name = `painting-${chosen ?? "default"}`;
    const dataDir = join(shared.root, name, "data");
    // An undefined value leaves the variable out of the program's environment.
    const env = { WEBKIT_SKIA_GPU_PAINTING_THREADS: chosen };
    const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, env, artifacts: join(artifacts, name) });
    try {
      // The page has been drawn, by the painting threads its web process has by then.
      const shown = `() => document.querySelector("[data-testid=boot]") !== null`;
      await eventually(async () => ((await desktop.run(shown)) ? true : undefined), 30000, "the connecting screen");
      await desktop.shot();
      const [web] = descendants(desktop.program.pid, "WebKitWebProces");
      assert.ok(web, "the page's web process is running");
      const painters = await eventually(
        () => {
          const names = threadNames(web);
          const gl = names.filter((thread) => thread === "SkiaGPUWorker").length;
          return names.includes("SkiaCPUWorker") && gl >= workers ? gl : undefined;
        },
        30000,
        "the web process's painting threads",
      );
      assert.equal(painters, workers, `GL painting threads with ${name}`);
    } finally {
      await desktop.stop();
    }
  }
});

const xdotool = (args) => execFileSync("xdotool", args.map(String), { env: { ...process.env, DISPLAY: shared.display.display } });

// The windows of the display drawn beside the program's own, as GTK draws a hint: each one's id.
function hintWindows(on) {
  const children = execFileSync("xwininfo", ["-root", "-children", "-display", on], { encoding: "utf8" });
  return [...children.matchAll(/^\s+(0x[0-9a-f]+) "(?!Vortan Node")/gm)]
    .map((match) => match[1])
    .filter((id) => /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", id, "-display", on], { encoding: "utf8" })));
}

test("on the dev chain: the onboarding page, a command that changes the node, its event", async () => {
  const chain = await startChain();
  const dataDir = dataDirOn(chain, join(shared.root, "chain"));
  const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, artifacts: join(artifacts, "chain") });
  try {
    const url = await eventually(async () => {
      const at = await desktop.url();
      return at.endsWith("/onboarding") ? at : undefined;
    }, 90000, "the onboarding page");
    assert.equal(url, "vortan://localhost/onboarding");
    await desktop.screenshot("onboarding");

    const invalid = await desktop.invoke("create_wallet", { req: { password: 5 } });
    assert.equal(invalid.rejected.code, "INVALID_INPUT");
    // A command that changes the node makes the status publisher push the new wallet view.
    const heard = desktop.run(`() => new Promise((resolve) => {
      window.__VORTAN_SHELL__.listen("node://wallet-updated", (event) => resolve({ event: event.event, address: event.payload.address }));
    })`);
    const created = await desktop.invoke("create_wallet", { req: { password: "a long enough password" } });
    assert.match(created.ok.address, /^0x[0-9a-f]{40}$/);
    assert.deepEqual(await heard, { event: "node://wallet-updated", address: created.ok.address });
    await desktop.screenshot("wallet-created");

    desktop.program.kill("SIGINT");
    const exit = await desktop.exited(10000);
    assert.ok(exit, "the program ends within 10 s of SIGINT");
    assert.equal(exit.code, 0);
  } finally {
    await desktop.stop();
    await chain.stop();
  }
});

test("the screens a new user reaches, each kept as a screenshot: the order book, the upload and send dialogs, the host page; no hint over a dialog", async () => {
  const chain = await startChain();
  const dataDir = dataDirOn(chain, join(shared.root, "screens"));
  const picked = join(shared.root, "screens", "board-minutes.pdf");
  writeFileSync(picked, Buffer.alloc(300_000, 7));
  const shots = join(artifacts, "screens");
  rmSync(shots, { recursive: true, force: true });
  const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, env: { VORTAN_TEST_PICK: picked }, artifacts: shots });
  const kept = [];
  const shoot = async (name) => {
    await desktop.screenshot(name);
    kept.push(`${name}.png`);
  };
  const visible = (selector) =>
    desktop.run(`(selector) => { const element = document.querySelector(selector); return element !== null && element.getClientRects().length > 0; }`, selector);
  try {
    await onboardInWindow(desktop, "a long enough password");

    await desktop.click('[data-testid="toggle-book"]');
    await desktop.find("#book-panel");
    await shoot("order-book");
    await desktop.click('[data-testid="toggle-book"]');
    await desktop.gone("#book-panel");

    await desktop.click('[data-testid="upload-file"]');
    await desktop.find('[data-testid="upload-dialog"] [data-testid="order-terms"]', 30000);
    // The quote (or the market's answer that there is none) and the balance are in before the shot.
    await eventually(
      async () =>
        (await desktop.run(`() => { const quote = document.querySelector('[data-testid="quote"]'); return quote !== null && !quote.hasAttribute("aria-busy") && quote.childElementCount > 0; }`))
          ? true
          : undefined,
      30000,
      "the upload's quote",
    );
    await eventually(
      async () => (/USDG/.test(await desktop.run(`() => document.querySelector('[data-testid="upload-balance"]').textContent`)) ? true : undefined),
      30000,
      "the wallet's balance in the upload dialog",
    );
    await shoot("upload-dialog");
    await desktop.click('[data-testid="upload-dialog"] .x');
    await desktop.gone('[data-testid="upload-dialog"] .sheet');

    // The pointer rests on the wallet's button until its hint is drawn; the click that opens the
    // dialog is handed to the page (as WebDriver's is), so the pointer does not move and the
    // hint is not taken down by a press of its own: the dialog has it taken down.
    const window = await desktop.rect();
    const button = await desktop.run(
      `() => { const box = document.querySelector('[data-testid="sidebar-wallet"]').getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height / 2]; }`,
    );
    const [x, y] = [Math.round(window.x + button[0]), Math.round(window.y + button[1])];
    xdotool(["mousemove", x - 4, y]);
    xdotool(["mousemove", x, y]);
    await eventually(async () => (hintWindows(shared.display.display).length > 0 ? true : undefined), 15000, "the wallet button's hint");
    await desktop.click('[data-testid="sidebar-wallet"]');
    await desktop.find('[data-testid="wallet-dialog"] .sheet');
    await eventually(async () => (hintWindows(shared.display.display).length === 0 ? true : undefined), 5000, "the hint taken down over the wallet dialog");
    await desktop.click('[data-testid="open-send"]', 30000);
    await desktop.find('[data-testid="send-dialog"] [data-testid="send-max"]', 30000);
    await shoot("send-dialog");
    await desktop.click('[data-testid="send-dialog"] .x');
    await desktop.gone('[data-testid="send-dialog"] .sheet');
    await desktop.click('[data-testid="wallet-dialog"] .x');
    await desktop.gone('[data-testid="wallet-dialog"] .sheet');

    await desktop.click('a[href="/host"]');
    await desktop.find('[data-testid="storage-panel"]', 30000);
    await eventually(async () => ((await visible('[data-testid="hosting-toggle"]')) ? true : undefined), 30000, "the hosting switch");
    await shoot("host-page");

    for (const name of kept) assert.ok(readFileSync(join(shots, name)).subarray(1, 4).toString() === "PNG", name);
  } catch (error) {
    await desktop.screenshot("failed").catch(() => undefined);
    throw error;
  } finally {
    await desktop.stop();
    await chain.stop();
  }
});

test("a program that cannot be built ends with 1, logged even with logging off", async () => {
  const cases = [
    { name: "no display", env: { DISPLAY: ":31999" }, log: /Vortan Node không khởi động được/ },
    { name: "no application data folder", env: { DISPLAY: shared.display.display, HOME: undefined, XDG_DATA_HOME: undefined }, log: /HOME is not set/ },
    { name: "logging off", env: { DISPLAY: shared.display.display, HOME: undefined, XDG_DATA_HOME: undefined, VORTAN_LOG: "off" }, log: null },
  ];
  for (const row of cases) {
    const env = { ...process.env, VORTAN_DATA_DIR: join(shared.root, "unbuilt"), NO_AT_BRIDGE: "1", ...row.env };
    for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
    const outcome = spawnSync(binary, [], { env, encoding: "utf8", timeout: 30000 });
    assert.equal(outcome.status, 1, `${row.name}: ${outcome.stderr}`);
    if (row.log) assert.match(outcome.stderr + outcome.stdout, row.log, row.name);
    else assert.doesNotMatch(outcome.stderr + outcome.stdout, /không khởi động được/, row.name);
  }
});

test("a node that cannot start: the message, every command's answer, the picker, SIGTERM", async () => {
  const dataDir = join(shared.root, "broken", "data");
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "config.json"), "{ not json");
  const picked = join(shared.root, "broken", "pick");
  mkdirSync(join(picked, "inner", "deeper"), { recursive: true });
  writeFileSync(join(picked, "a.bin"), Buffer.alloc(10));
  writeFileSync(join(picked, "inner", ".hidden"), Buffer.alloc(5));
  writeFileSync(join(picked, "inner", "deeper", "c.bin"), Buffer.alloc(7));
  symlinkSync(join(picked, "a.bin"), join(picked, "link"));

  const desktop = await startDesktop({
    binary,
    display: shared.display.display,
    dataDir,
    env: { VORTAN_TEST_PICK: picked },
    artifacts: join(artifacts, "broken"),
  });
  try {
    const failed = await eventually(async () => {
      const answer = await desktop.invoke("get_status", {});
      return answer.rejected?.code === "INTERNAL" ? answer.rejected : undefined;
    }, 30000, "the start failure");
    assert.match(failed.message, /^Vortan Node could not start: config: config\.json is invalid: /);
    assert.equal(readFileSync(join(dataDir, "config.json"), "utf8"), "{ not json");

    const pick = await desktop.invoke("pick_upload_source", { req: { kind: "file" } });
    assert.deepEqual(pick.ok, { path: picked, name: "pick", kind: "file", size_bytes: 22, file_count: 3 });
    await desktop.screenshot("start-failed");

    desktop.program.kill("SIGTERM");
    const exit = await desktop.exited(10000);
    assert.ok(exit, "the program ends within 10 s of SIGTERM");
    assert.equal(exit.code, 0);
    assert.match(desktop.program.output, /node không khởi động được/);
  } finally {
    await desktop.stop();
  }
});

// The name a DNS question asks for: the labels after the message's 12-byte header.
function questionName(message) {
  const labels = [];
  for (let at = 12; at < message.length && message[at] !== 0; at += 1 + message[at]) {
    labels.push(message.subarray(at + 1, at + 1 + message[at]).toString("latin1"));
  }
  return labels.join(".").toLowerCase();
}

// A name server on a loopback address of its own that reads every question and answers none:
// {address, asked(name), questions, stop}. Port 53 needs root.
async function startSilentNameServer() {
  const address = `127.53.${1 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
  const socket = createSocket("udp4");
  const names = [];
  socket.on("message", (message) => names.push(questionName(message)));
  await new Promise((resolve, reject) => {
    socket.once("error", reject);
    socket.bind(53, address, resolve);
  });
  return {
    address,
    questions: () => names.length,
    asked: (name) => names.includes(name),
    stop: () => new Promise((resolve) => socket.close(resolve)),
  };
}

// The relay list at a loopback address, refused the first time it is asked for: {url, stop}.
async function serveRelayList(list) {
  let asked = 0;
  const server = createServer((request, response) => {
    asked += 1;
    if (asked === 1) {
      response.writeHead(503);
      response.end();
      return;
    }
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify(list));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/relays.json`, stop: () => new Promise((resolve) => server.close(resolve)) };
}

// What the program is given whose names are never answered, and the state it is stopped in.
const unanswered = [
  {
    what: "no relay or STUN server's name is ever answered",
    folder: "unanswered",
    async serve() {
      const stun = [1, 2, 3, 4].map((i) => `stun:stun-${i}.unanswered.test:3478`);
      const list = await serveRelayList({
        version: 1,
        relays: [
          { region: "a", iroh_relay: "https://relay-a.unanswered.test", signal: "wss://signal-a.unanswered.test", ice_servers: [{ urls: stun }] },
          { region: "b", iroh_relay: "https://relay-b.unanswered.test", signal: "wss://signal-b.unanswered.test", ice_servers: [] },
        ],
      });
      return { rpcUrl: "http://127.0.0.1:9", network: { relays_url: list.url }, stop: list.stop };
    },
    // The node starts without a list and gets it at its next try, 15 s later: the endpoint then
    // adds the relays (waiting for each one's first connection) and looks the STUN servers up.
    async stopWhen(desktop, names) {
      const published = /đã cập nhật danh sách relay/;
      await eventually(() => (published.test(desktop.program.output) ? true : undefined), 40000, "the relay list");
      await eventually(() => (names.questions() > 0 ? true : undefined), 10000, "a question to the name server");
      await new Promise((resolve) => setTimeout(resolve, 1000));
    },
  },
  {
    what: "the chain endpoint's name is never answered",
    folder: "unanswered-chain",
    async serve() {
      return { rpcUrl: "http://rpc.unanswered.test:8545", network: {}, stop: async () => {} };
    },
    // The chain's sync is then waiting on the look-up, which the resolver keeps trying for far
    // longer than the stop may take.
    async stopWhen(desktop, names) {
      await eventually(() => (names.asked("rpc.unanswered.test") ? true : undefined), 30000, "the endpoint's name asked for");
    },
  },
];

for (const unanswer of unanswered) {
  test(`SIGTERM ends the program within 2 s while ${unanswer.what}`, { skip: process.getuid() !== 0 && "a name server on port 53 and a mount namespace need root" }, async () => {
    const dir = join(shared.root, unanswer.folder);
    const dataDir = join(dir, "data");
    mkdirSync(dataDir, { recursive: true });
    const names = await startSilentNameServer();
    const resolvConf = join(dir, "resolv.conf");
    writeFileSync(resolvConf, `nameserver ${names.address}\n`);
    const served = await unanswer.serve();
    const address = `0x${"11".repeat(20)}`;
    writeFileSync(
      join(dataDir, "config.json"),
      JSON.stringify({
        chain: { rpc_url: served.rpcUrl, chain_id: 412346, market: address, usdg: address, start_block: 0, poll_ms: 200 },
        roles: { renter: true, provider: false },
        network: served.network,
        prover: { mode: "mock" },
      }),
    );
    // The program sees a resolver configuration of its own: every name it looks up goes to the
    // silent server.
    const prefix = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolvConf];
    const desktop = await startDesktop({ binary, display: shared.display.display, dataDir, prefix, artifacts: join(artifacts, unanswer.folder) });
    try {
      await eventually(() => (existsSync(join(dataDir, "control.json")) ? true : undefined), 30000, "control.json");
      await unanswer.stopWhen(desktop, names);
      desktop.program.kill("SIGTERM");
      const exit = await desktop.exited(15000);
      assert.ok(exit, "the program ends within 15 s of SIGTERM");
      console.log(`exit after SIGTERM: ${exit.ms} ms`);
      assert.equal(exit.code, 0);
      assert.ok(exit.ms < 2000, `the program took ${exit.ms} ms to end after SIGTERM`);
    } finally {
      await desktop.stop();
      await served.stop();
      await names.stop();
    }
  });
}
