// Chains started side by side each get a port of their own, and a port already in use is refused
// rather than answered by the chain that holds it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { startChain } from "../lib/chain.js";

test("chains started at once listen on distinct ports and answer there", async () => {
  const chains = await Promise.all(Array.from({ length: 4 }, () => startChain({ accounts: 1 })));
  try {
    const ports = chains.map((chain) => chain.port);
    assert.equal(new Set(ports).size, ports.length);
    for (const chain of chains) {
      assert.equal(chain.rpcUrl, `http://127.0.0.1:${chain.port}`);
      const response = await fetch(chain.rpcUrl, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }),
      });
      assert.equal(BigInt((await response.json()).result), 412346n);
    }
  } finally {
    await Promise.all(chains.map((chain) => chain.stop()));
  }
});

test("a port another chain holds is refused", async () => {
  const holder = await startChain({ accounts: 1 });
  try {
    await assert.rejects(startChain({ port: holder.port, accounts: 1 }), /anvil did not start on 127\.0\.0\.1:\d+/);
  } finally {
    await holder.stop();
  }
});
