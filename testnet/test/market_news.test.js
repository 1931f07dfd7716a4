// The world's market watch tells a missed check and its penalty as it tells a match.
import assert from "node:assert/strict";
import { test } from "node:test";

import { watchMarket } from "../lib/market_news.js";
import { STEP, matchedOrder } from "./support/market.js";
import { mineAt, useWorld } from "./support/world.js";

const world = useWorld();
const WINDOW = 120;

test("a missed proof and its penalty are told, after the match", async () => {
  const order = await matchedOrder(world);
  const { owner, provider, firstPeriod } = order;
  await mineAt(world, world.deployment.genesis + Number(firstPeriod) * world.deployment.period_len + WINDOW);
  await (await world.market.connect(owner).reportMissedProof(owner.address, provider.address, firstPeriod, STEP)).wait();

  const told = [];
  const names = new Map([[provider.address.toLowerCase(), "provider 0"]]);
  const watch = watchMarket(world.deployment, (text) => told.push(text), (address) => names.get(address) ?? null);
  try {
    const deadline = Date.now() + 30_000;
    while (!told.some((text) => text.includes("missed")) && Date.now() < deadline) await new Promise((done) => setTimeout(done, 200));
  } finally {
    await watch.stop();
  }
  const matched = told.findIndex((text) => text.includes("matched by provider 0"));
  const missed = told.findIndex((text) => text.includes("missed"));
  assert.ok(matched >= 0, told.join("\n"));
  assert.ok(missed > matched, told.join("\n"));
  assert.match(
    told[missed],
    new RegExp(
      `^order ${order.orderId}: slot 0's provider 0 \\(${provider.address.toLowerCase()}\\) missed its proof for period ${firstPeriod}, ` +
        `miss 1: [\\d.]+ USDG of its collateral and [\\d.]+ USDG refunded go to ${owner.address.toLowerCase()}$`,
    ),
  );
});
