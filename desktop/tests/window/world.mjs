// The desktop program in a real window for tests: a virtual X display (Xvfb), the program started
// from the build with its own data folder and WebKit's automation on, and a WebDriver session
// (WebKitWebDriver) attached to its window; the local world (testnet/world) and a program's control
// port for the tests of many programs. Every process is stopped by its process id.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";

import { startChain as startDevChain } from "../../../testnet/lib/chain.js";
import { deploy } from "../../../testnet/lib/deploy.js";
import { eventually, portToHandOut, setUpProvider, startDisplay, startProcess, stopProcess } from "../../../testnet/lib/nodes.js";

// The program's configuration, control port and display helpers are the world's own.
export {
  call,
  controlOf,
  eventually,
  startDisplay,
  startProcess,
  stopProcess,
  writeConfig,
} from "../../../testnet/lib/nodes.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The dev chain with the market deployed, on a free port: {deployment, stop}.
export async function startChain() {
  const chain = await startDevChain();
  try {
    return { deployment: await deploy({ rpcUrl: chain.rpcUrl }), stop: () => chain.stop() };
  } catch (error) {
    await chain.stop();
    throw error;
  }
}

// What a file of window cases shares: the program (VORTAN_DESKTOP_BINARY), a display (the
// caller's VORTAN_TEST_DISPLAY when it is set, else one of its own) and a scratch folder named
// from `folderPrefix`, made before its first case and gone after its last. Their fields are there
// once the first case runs.
export function windowCases(folderPrefix) {
  const cases = { binary: process.env.VORTAN_DESKTOP_BINARY, display: undefined, root: undefined };
  before(async () => {
    assert.ok(cases.binary, "VORTAN_DESKTOP_BINARY names the program");
    const given = process.env.VORTAN_TEST_DISPLAY;
    cases.display = given ? { display: given, stop: async () => undefined } : await startDisplay();
    cases.root = mkdtempSync(join(tmpdir(), folderPrefix));
  });
  after(async () => {
    await cases.display?.stop();
    if (cases.root) rmSync(cases.root, { recursive: true, force: true });
  });
  return cases;
}

// A data folder `folder`/data whose configuration names the chain's deployment, with the mock
// prover and the node polling the chain every 200 ms.
export function dataDirOn(chain, folder) {
  const dataDir = join(folder, "data");
  mkdirSync(dataDir, { recursive: true });
  const { rpc_url, chain_id, market, usdg, start_block } = chain.deployment;
  writeFileSync(
    join(dataDir, "config.json"),
    JSON.stringify({ chain: { rpc_url, chain_id, market, usdg, start_block, poll_ms: 200 }, prover: { mode: "mock" } }),
  );
  return dataDir;
}

// A provider of the market in its own data folder `folder`/data, on the wall clock, reached
// through its control port: a wallet with ETH and USDG, a storage folder, `offer` posted and
// hosting on. Its program is stopped before a failed set-up is thrown.
export async function startProvider({ binary, deployment, display, folder, name, offer }) {
  // The market's helpers read the contracts' artifacts as they load: only the tests that start a
  // provider need them built.
  const { startNode } = await import("../e2e/market.mjs");
  const provider = startNode({ binary, deployment, display, clock: { env: () => ({}) }, folder, name });
  try {
    await setUpProvider(provider, deployment, offer);
  } catch (error) {
    await stopProcess(provider.program);
    throw error;
  }
  return provider;
}

const worldScript = new URL("../../../testnet/world", import.meta.url).pathname;

// testnet/world (the dev chain, the relay server, the signalling test server and the relay list)
// with a program that only waits: the world stays up until it gets SIGTERM. Its deployment is
// written to `out`; `options` are more of the world's options.
export async function startWorld(out, relayBinary, options = []) {
  const waiter = [process.execPath, "-e", "setInterval(() => {}, 1 << 30)"];
  const args = [worldScript, "--out", out, "--chain-port", "0", "--list-port", "0", "--relay", relayBinary, ...options, "--", ...waiter];
  const child = startProcess(process.execPath, args);
  await eventually(
    () => {
      if (child.exitCode !== null) throw new Error(`testnet/world stopped: ${child.output}`);
      return existsSync(out) ? true : undefined;
    },
    60000,
    "the world's deployment",
  );
  return {
    child,
    stop: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const ended = await Promise.race([child.ended, sleep(20000).then(() => undefined)]);
      if (!ended) await stopProcess(child);
    },
  };
}

// The key under which WebDriver answers an element reference.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// One WebDriver command: answers `value`, throws the driver's error; a driver that does not answer
// within a minute fails it.
async function webdriver(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    signal: AbortSignal.timeout(60000),
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (answer.value && answer.value.error) {
    throw new Error(`${answer.value.error}: ${answer.value.message} (${method} ${path.replace(/^\/session\/[^/]+/, "")})`);
  }
  return answer.value;
}

// Starts the program on `display` with `dataDir` and `env`, and a WebDriver session on its window;
// `prefix` is a command that runs it (by exec, so that the process is the program's).
export async function startDesktop({ binary, display, dataDir, env = {}, artifacts, prefix = [] }) {
  mkdirSync(artifacts, { recursive: true });
  const inspector = await portToHandOut();
  const [command, ...args] = [...prefix, binary, "--automation"];
  const program = startProcess(command, args, {
    env: {
      ...process.env,
      DISPLAY: display,
      VORTAN_DATA_DIR: dataDir,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      // No accessibility bus under Xvfb.
      NO_AT_BRIDGE: "1",
      // GTK and WebKit only ever on the main thread, or the program ends at once.
      VORTAN_CHECK_THREADS: "1",
      ...env,
    },
  });
  let driver;
  let base;
  let at;
  // What each WebDriver process said, kept beside the program's log.
  const driverOutputs = [];
  // A WebDriver process and its session on the window.
  const attach = async () => {
    const port = await portToHandOut();
    driver = startProcess("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`]);
    driverOutputs.push(driver);
    base = `http://127.0.0.1:${port}`;
    at = await eventually(
      async () => `/session/${(await webdriver(base, "POST", "/session", { capabilities: {} })).sessionId}`,
      20000,
      "a WebDriver session on the window",
    );
  };
  await attach();
  // One command of the session. A session that the window's page has left (its web process was
  // replaced, as when the program starts up or the page is reloaded) is given up for a new one on
  // the same window; the command still fails, for the caller's wait to try again.
  const session = async (method, path, body) => {
    try {
      return await webdriver(base, method, `${at}${path}`, body);
    } catch (error) {
      if (/invalid session id/.test(error.message)) await desktop.reattach();
      throw error;
    }
  };
  const desktop = {
    program,
    // A new WebDriver on the window: the session before ends with the page's web process, and the
    // driver takes no second one.
    reattach: async () => {
      await stopProcess(driver);
      await attach();
    },
    // Runs `body` (a function's source, called with its arguments) in the page and answers its value.
    run: (body, ...args) =>
      session("POST", "/execute/async", {
        script: `const done = arguments[arguments.length - 1]; Promise.resolve((${body})(...Array.from(arguments).slice(0, -1))).then(done, (error) => done({ thrown: String(error) }));`,
        args,
      }),
    // The page's invoke: {ok: value} or {rejected: the rejection}.
    invoke: (command, args) =>
      desktop.run(
        `(command, args) => window.__VORTAN_SHELL__.invoke(command, args).then((value) => ({ ok: value }), (error) => ({ rejected: error }))`,
        command,
        args,
      ),
    // The first element that matches the CSS selector, waited for up to `ms`; its WebDriver id.
    find: (selector, ms = 10000) =>
      eventually(
        async () => {
          const found = await session("POST", "/elements", { using: "css selector", value: selector });
          return found.length > 0 ? found[0][ELEMENT] : undefined;
        },
        ms,
        `the element ${selector}`,
      ),
    // A user's click on the element, once it is there, enabled and able to take it: the button of
    // a dialog that is still opening is refused as not interactable, and is clicked again, as a
    // user would. Any other failure of the click is thrown at once: the click may have landed.
    click: async (selector, ms = 10000) => {
      const outcome = await eventually(
        async () => {
          const element = await desktop.find(selector, ms);
          if (!(await session("GET", `/element/${element}/enabled`))) return undefined;
          try {
            await session("POST", `/element/${element}/click`, {});
            return { clicked: true };
          } catch (error) {
            if (/element not interactable|element click intercepted|stale element reference/.test(error.message)) throw error;
            return { error };
          }
        },
        ms,
        `a click on ${selector}`,
      );
      if (outcome.error) throw outcome.error;
    },
    // Typed into the element by keys, after what it held is cleared, until the element holds the
    // text, as a user who sees the field wrong types it again. The driver's clear empties the
    // field without the input event a user's keys give, so a page drawn again between the clear
    // and the keys puts back what the field held, and the keys land after it ("0.0010.0009").
    type: async (selector, text, ms = 10000) => {
      await eventually(
        async () => {
          const element = await desktop.find(selector, ms);
          await session("POST", `/element/${element}/clear`, {});
          await session("POST", `/element/${element}/value`, { text, value: [...text] });
          return (await session("GET", `/element/${element}/property/value`)) === text ? true : undefined;
        },
        ms,
        `${selector} to hold what was typed`,
      );
    },
    // Waits until no element matches the selector.
    gone: (selector, ms = 10000) =>
      eventually(
        async () => {
          const found = await session("POST", "/elements", { using: "css selector", value: selector });
          return found.length === 0 ? true : undefined;
        },
        ms,
        `${selector} to go`,
      ),
    url: () => session("GET", "/url"),
    rect: () => session("GET", "/window/rect"),
    setRect: (rect) => session("POST", "/window/rect", rect),
    // The window's page as drawn: a PNG, base64.
    shot: () => session("GET", "/screenshot"),
    screenshot: async (name) => {
      const png = await session("GET", "/screenshot");
      writeFileSync(join(artifacts, `${name}.png`), Buffer.from(png, "base64"));
    },
    closeWindow: () => webdriver(base, "DELETE", `${at}/window`).catch(() => undefined),
    // The program's exit {code, signal} and how long it took, within `ms`.
    exited: async (ms) => {
      const begun = Date.now();
      const outcome = await Promise.race([program.ended, sleep(ms).then(() => undefined)]);
      return outcome && { ...outcome, ms: Date.now() - begun };
    },
    stop: async () => {
      writeFileSync(join(artifacts, "desktop.log"), program.output);
      writeFileSync(join(artifacts, "webdriver.log"), driverOutputs.map((one) => one.output).join("\n"));
      await stopProcess(driver);
      await stopProcess(program);
    },
  };
  return desktop;
}
