// Opens a bridge page of the node in headless Chromium with a fake browser wallet injected as
// window.ethereum, presses its button and prints one JSON line of what the page showed and what
// it asked of the wallet. The wallet signs and sends with ethers against the chain's RPC endpoint.
//
//   node fake-wallet-page.mjs <page url> <scenario> <rpc url> <private key>
//
// Scenarios: "accept" (every request granted), "lower-case" (the account returned in lower case),
// "reject-once" (the first signature or transaction refused with 4001, granted on a second press),
// "unknown-chain" (switching fails with 4902 until the chain is added), "wrong-account" (another
// account selected), "no-provider" (no wallet injected).
import { createRequire } from "node:module";

import { chromium } from "playwright-core";

const require = createRequire(new URL("../../../testnet/package.json", import.meta.url));
const { JsonRpcProvider, Wallet, getBytes } = require("ethers");

const [url, scenario, rpcUrl, privateKey] = process.argv.slice(2);
const provider = new JsonRpcProvider(rpcUrl, undefined, { staticNetwork: true, batchMaxCount: 1 });
const wallet = new Wallet(privateKey, provider);
const calls = [];
let rejected = false;
let chainAdded = false;

function refusal(code, message) {
  return { error: { code, message } };
}

async function answer(method, params) {
  calls.push({ method, params });
  switch (method) {
    case "eth_requestAccounts": {
      if (scenario === "wrong-account") return { result: [Wallet.createRandom().address] };
      return { result: [scenario === "lower-case" ? wallet.address.toLowerCase() : wallet.address] };
    }
    case "wallet_switchEthereumChain":
      if (scenario === "unknown-chain" && !chainAdded) return refusal(4902, "Unrecognized chain ID.");
      return { result: null };
    case "wallet_addEthereumChain":
      chainAdded = true;
      return { result: null };
    case "personal_sign":
    case "eth_sendTransaction":
      if (scenario === "reject-once" && !rejected) {
        rejected = true;
        return refusal(4001, "User rejected the request.");
      }
      if (method === "personal_sign") return { result: await wallet.signMessage(getBytes(params[0])) };
      {
        const tx = params[0];
        const sent = await wallet.sendTransaction({ to: tx.to, data: tx.data, value: BigInt(tx.value) });
        return { result: sent.hash };
      }
    default:
      return refusal(4200, `Unsupported method ${method}`);
  }
}

const browser = await chromium.launch({
  executablePath: process.env.VORTAN_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const page = await browser.newPage();
  const posts = [];
  page.on("response", (response) => {
    if (response.url().endsWith("/result")) posts.push(response.status());
  });
  if (scenario !== "no-provider") {
    await page.exposeFunction("__fakeWallet", (method, params) => answer(method, params));
    await page.addInitScript(() => {
      window.ethereum = {
        async request({ method, params }) {
          const reply = await window.__fakeWallet(method, params ?? []);
          if (reply.error) {
            const error = new Error(reply.error.message);
            error.code = reply.error.code;
            throw error;
          }
          return reply.result;
        },
      };
    });
  }
  await page.goto(url);
  const settled = async () => {
    await page.waitForFunction(() => !document.getElementById("go").disabled || document.getElementById("status").className === "ok");
    return page.evaluate(() => ({
      status: document.getElementById("status").textContent,
      statusClass: document.getElementById("status").className,
      button: document.getElementById("go").textContent,
    }));
  };
  await page.click("#go");
  let shown = await settled();
  if (scenario === "reject-once") {
    // The refusal is posted right after it is shown.
    while (posts.length < 1) await new Promise((done) => setTimeout(done, 20));
    const first = shown;
    await page.click("#go");
    shown = { first, ...(await settled()) };
  }
  const documentState = await page.evaluate(() => ({
    title: document.title,
    scripts: document.querySelectorAll("script").length,
    heading: document.getElementById("title").textContent,
  }));
  process.stdout.write(JSON.stringify({ ...shown, ...documentState, calls, posts }) + "\n");
} finally {
  await browser.close();
}
