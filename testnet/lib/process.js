// Child processes of the dev world's scripts: started from an argument vector, ready once a line of
// their output says so, and stopped by their process id.
import { spawn } from "node:child_process";

const STOP_TIMEOUT_MS = 3_000;
const OUTPUT_TAIL_CHARS = 4_000;

/// Starts `command` with `args` and resolves once a line of its standard output matches `ready`,
/// with the match; fails when it exits first or no such line comes within `timeoutMs`. Its standard
/// input stays an open pipe (some servers stop when it closes) and its output keeps being read, so
/// it never blocks on a full pipe; only the tail is kept, to explain a failure.
/// `detached` puts it in a process group of its own, out of reach of the terminal's Ctrl-C.
export async function startService(name, command, args, { ready, timeoutMs = 15_000, detached = false }) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], detached });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const failedToStart = new Promise((resolve) => child.once("error", (error) => resolve(error)));
  let output = "";
  let pending = "";
  let reportReady;
  const readyLine = new Promise((resolve) => {
    reportReady = resolve;
  });
  child.stdout.on("data", (chunk) => {
    const text = chunk.toString();
    output = (output + text).slice(-OUTPUT_TAIL_CHARS);
    pending += text;
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      const found = ready.exec(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
      if (found) reportReady(found);
    }
    pending = pending.slice(-OUTPUT_TAIL_CHARS);
  });
  child.stderr.on("data", (chunk) => {
    output = (output + chunk.toString()).slice(-OUTPUT_TAIL_CHARS);
  });
  const service = { name, child, exited, output: () => output, stop: () => stopProcess({ child, exited }) };

  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve("timeout"), timeoutMs);
  });
  const outcome = await Promise.race([readyLine, exited.then(() => "exited"), failedToStart, timeout]);
  clearTimeout(timer);
  if (Array.isArray(outcome)) return { ...service, match: outcome };
  if (outcome instanceof Error) throw new Error(`${name} could not be started (${command}): ${outcome.message}`);
  await service.stop();
  const why = outcome === "timeout" ? `did not start within ${timeoutMs / 1000} s` : "stopped while starting";
  throw new Error(`${name} ${why}:\n${output}`);
}

/// Ends a child by its pid: SIGTERM, then SIGKILL when it is still there after three seconds.
/// Resolves once it has exited; at once when it already has.
export async function stopProcess({ child, exited }) {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  process.kill(child.pid, "SIGTERM");
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, "SIGKILL");
  }, STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}
