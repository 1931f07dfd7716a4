// The desktop program in its real window while its chain endpoint takes requests and never answers:
// the page's commands that wait on the node are answered late (tens of seconds), while the page
// keeps sending others, in bursts with quiet spells between them. The program stays up through it.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { startDesktop, windowCases } from "./world.mjs";

const artifacts = process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-desktop-artifacts");
// How many rounds of late calls, bursts and quiet spells the page goes through.
const rounds = Number(process.env.VORTAN_LATE_ROUNDS ?? 6);
const shared = windowCases("vortan-late-");

// A chain endpoint that reads every request and never answers it; its open requests end when it
// stops.
async function stallingEndpoint() {
  const held = new Set();
  const server = createServer((request, response) => {
    held.add(response);
    request.resume();
    response.on("close", () => held.delete(response));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    held: () => held.size,
    stop: () => {
      for (const response of held) response.destroy();
      server.close();
      server.closeAllConnections?.();
    },
  };
}

test("late answers while the page keeps calling: the program stays up", async (t) => {
  const endpoint = await stallingEndpoint();
  const { binary, display, root } = shared;
  const dataDir = join(root, "late", "data");
  const builtIn = JSON.parse(readFileSync(join(import.meta.dirname, "../../deployments/local.json"), "utf8"));
  mkdirSync(dataDir, { recursive: true });
  const { chain_id, market, usdg, start_block } = builtIn;
  writeFileSync(
    join(dataDir, "config.json"),
    JSON.stringify({ chain: { chain_id, market, usdg, start_block, rpc_url: endpoint.url, poll_ms: 4000 }, prover: { mode: "mock" } }),
  );
  const desktop = await startDesktop({ binary, display: display.display, dataDir, artifacts: join(artifacts, "late") });
  const alive = () => desktop.program.exitCode === null && desktop.program.signalCode === null;
  try {
    for (let round = 0; round < rounds && alive(); round++) {
      // Calls that wait on the node's chain reads, answered late; then a burst of calls answered
      // at once.
      const outcome = await desktop
        .run(
          `(round) => {
            const shell = window.__VORTAN_SHELL__;
            window.__late = window.__late ?? {};
            const late = window.__late;
            for (const command of ["get_kpis", "get_network_params", "get_status"]) {
              const count = (late[command] = late[command] ?? { sent: 0, answered: 0 });
              for (let i = 0; i < 8; i++) {
                count.sent++;
                shell.invoke(command, {}).then(() => count.answered++, () => count.answered++);
              }
            }
            const quick = [];
            for (let i = 0; i < 200; i++) quick.push(shell.invoke("NO_SUCH_COMMAND", { round, i, pad: "x".repeat(i * 20) }).catch(String));
            return Promise.all(quick).then((answers) => answers.length);
          }`,
          round,
        )
        .catch((error) => (alive() ? Promise.reject(error) : undefined));
      if (!alive()) break;
      assert.equal(outcome, 200);
      // A quiet spell: the page sends nothing for longer than the engine keeps a script context
      // that is not used, while the late calls are still open. The spell is the case itself.
      await new Promise((resolve) => setTimeout(resolve, 12000));
    }
    assert.ok(alive(), `the program ended: ${JSON.stringify(desktop.program.signalCode ?? desktop.program.exitCode)}`);
    // How many of the late calls have had their answer by now (the node's waits on its endpoint
    // are its own matter; the page is told of each late answer it does get).
    t.diagnostic(`late calls: ${JSON.stringify(await desktop.run(`() => window.__late`))}`);
  } finally {
    await desktop.stop();
    endpoint.stop();
  }
});
