// A JSON-RPC endpoint in front of the dev chain for a node running in its own process: every
// request is passed on as it came (one call or a batch), and the answers to the calls a rule picks
// can be held back, for a while or for good, after the chain has taken them: the transaction is in
// the chain's pool (and mined, when the chain mines as transactions come), the node sees no answer
// in time, or none before it dies. A rule may also act before its call reaches the chain (say,
// switch the chain's mining off so that the transaction stays pending). Requests are served at
// once side by side, so a held answer delays no other. Every call seen is kept, in order.
import { createServer } from "node:http";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The largest request body taken in; the node's requests are far smaller.
const MAX_BODY_BYTES = 16 * 1024 * 1024;

export async function startHoldingRpcProxy(upstream) {
  // Each rule: {match(call), before?(call), holdMs (Infinity: never answered), count, seen: []}.
  const rules = [];
  const calls = [];
  const failures = [];
  const sockets = new Set();
  let stopping = false;

  const forward = async (body) => {
    const response = await fetch(upstream, { method: "POST", headers: { "content-type": "application/json" }, body });
    return { status: response.status, text: await response.text() };
  };

  const handle = async (request, response) => {
    const chunks = [];
    let size = 0;
    for await (const chunk of request) {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        response.writeHead(413).end();
        return;
      }
      chunks.push(chunk);
    }
    const body = Buffer.concat(chunks).toString("utf8");
    let parsed;
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = null;
    }
    const one = Array.isArray(parsed) ? parsed : [parsed];
    let holdMs = 0;
    const picked = [];
    for (const call of one) {
      if (!call || typeof call.method !== "string") continue;
      calls.push({ method: call.method, params: call.params ?? [], at: Date.now() });
      const rule = rules.find((candidate) => candidate.count > 0 && candidate.match(call));
      if (!rule) continue;
      rule.count -= 1;
      if (rule.before) await rule.before(call);
      picked.push([rule, call]);
      holdMs = Math.max(holdMs, rule.holdMs);
    }
    let answer;
    try {
      answer = await forward(body);
    } catch (error) {
      response.writeHead(502, { "content-type": "text/plain" }).end(`the chain did not answer: ${error.message}`);
      return;
    }
    for (const [rule, call] of picked) rule.seen.push(call);
    if (holdMs === Infinity) return; // the connection stays open, unanswered, until the client goes
    if (holdMs > 0) await sleep(holdMs);
    if (stopping || response.destroyed) return;
    response.writeHead(answer.status, { "content-type": "application/json" }).end(answer.text);
  };
  const server = createServer((request, response) => {
    // A rule that fails leaves its request unanswered, as a broken endpoint would, and is kept.
    handle(request, response).catch((error) => {
      failures.push(error);
      response.destroy();
    });
  });
  // Idle connections are kept as long as a public endpoint keeps them, longer than the node's
  // own pauses between requests.
  server.keepAliveTimeout = 65000;
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}/`;

  return {
    url,
    calls,
    // What went wrong inside the proxy's own rules.
    failures,
    // Holds the answers to the next `count` calls that `match` picks for `holdMs`, after `before`
    // (when given) has run and the call has reached the chain. Answers the rule; `rule.passed(ms)`
    // resolves with the calls once `count` of them reached the chain.
    hold({ match, before, holdMs, count = 1 }) {
      const rule = { match, before, holdMs, count, seen: [] };
      const wanted = count;
      rule.passed = async (ms) => {
        const deadline = Date.now() + ms;
        while (rule.seen.length < wanted) {
          if (Date.now() > deadline) throw new Error(`the proxy saw ${rule.seen.length} of ${wanted} held calls within ${ms} ms`);
          await sleep(50);
        }
        return rule.seen;
      };
      rules.push(rule);
      return rule;
    },
    // Drops every rule: answers from now on go out at once (those already held keep waiting).
    release() {
      rules.length = 0;
    },
    stop: async () => {
      stopping = true;
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
