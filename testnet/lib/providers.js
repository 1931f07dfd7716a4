// The world's provider programs: N copies of the desktop program, each with its own data folder
// and log, on a private virtual display so that no window opens on the user's, each set up through
// its control port as a user would (wallet, funds, storage folder, offer, hosting on). Each runs
// in a process group of its own; stopping asks each to exit and kills what is left.
import { spawn } from "node:child_process";
import { closeSync, openSync, rmSync } from "node:fs";
import { join } from "node:path";

import { OFFER, proverEnv, setUpProvider, standInProver, startDisplay, writeConfig } from "./nodes.js";

const STOP_GRACE_MS = 15_000;
// Room for a newcomer's folders: the storage each provider offers.
export const WORLD_CAPACITY_BYTES = 1024 * 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch (error) {
    if (error.code !== "ESRCH") throw error;
  }
}

function startProgram(binary, env, log) {
  const fd = openSync(log, "w");
  const child = spawn(binary, [], { stdio: ["ignore", fd, fd], detached: true, env });
  closeSync(fd);
  child.ended = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", (error) => resolve({ code: 127, signal: null, error }));
  });
  return child;
}

async function stopProgram(child) {
  if (child.pid === undefined) return;
  if (child.exitCode === null && child.signalCode === null) {
    signalGroup(child.pid, "SIGTERM");
    const ended = await Promise.race([child.ended, sleep(STOP_GRACE_MS).then(() => undefined)]);
    if (!ended) signalGroup(child.pid, "SIGKILL");
    await child.ended;
  }
  // What the program started and left behind goes with it.
  signalGroup(child.pid, "SIGKILL");
}

/// Starts `count` providers under `folder` (each in "provider-<i>", which is emptied first) for the
/// market of `deployment`, running `desktop` and proving with the stand-in at `prover`. Answers
/// {name, providers, ready, stop}: `ready` settles once every provider is hosting (or one failed);
/// `report(text)` hears of a provider that stops on its own.
export async function startProviders({ count, folder, deployment, desktop, prover, report, offer = {} }) {
  const terms = { ...OFFER, capacity_bytes: WORLD_CAPACITY_BYTES, ...offer };
  const display = await startDisplay();
  const providers = [];
  let stopping = false;
  for (let index = 0; index < count; index++) {
    const home = join(folder, `provider-${index}`);
    rmSync(home, { recursive: true, force: true });
    const dataDir = join(home, "data");
    writeConfig(dataDir, deployment, standInProver(prover));
    const log = join(home, "program.log");
    // A provider on the private display has no session bus, so GLib's dconf settings would try to
    // start one (dbus-launch) and warn at every read; in-memory settings are what it needs.
    const env = {
      ...process.env, ...proverEnv(deployment), DISPLAY: display.display, VORTAN_DATA_DIR: dataDir, NO_AT_BRIDGE: "1",
      GSETTINGS_BACKEND: "memory",
    };
    delete env.WAYLAND_DISPLAY;
    const program = startProgram(desktop, env, log);
    const provider = { index, name: `provider ${index}`, dataDir, disk: join(home, "disk"), log, program, control: null };
    program.ended.then((status) => {
      if (stopping) return;
      const how = status.error ? status.error.message : status.signal ?? `exit code ${status.code}`;
      // Stopped from outside or ended by itself: only the world's own stop is known for sure.
      report(`${provider.name} ended while the world ran, not stopped by it (${how}); its log is ${log}`);
    });
    providers.push(provider);
  }
  const ready = Promise.all(providers.map((provider) => setUpProvider(provider, deployment, terms)));
  return {
    name: "the providers",
    providers,
    ready,
    stop: async () => {
      stopping = true;
      await Promise.all(providers.map((provider) => stopProgram(provider.program)));
      await display.stop();
    },
  };
}
