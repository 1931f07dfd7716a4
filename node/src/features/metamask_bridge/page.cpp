/*
 * Fills one HTML template with the title, the token and the request's JSON, and returns the
 * finished page as a string. The JSON sits in a script element of a data type, so the browser does
 * not run it; the page's own script parses it and starts the wallet work only on a click. From
 * there it gets an account, switches the chain, does what the request's kind asks and posts the
 * outcome under the token's path. The JSON must therefore be escaped for HTML before it goes in,
 * while the title and the token go in as they are.
 */
#include "features/metamask_bridge/page.hpp"

#include <exception>

namespace vortan::features::metamask_bridge::page {

namespace {

// The kind names tested by the script must match those request_json writes, and the posted path
// must match kBridgePath in the service. The wallet wants the chain id in hex: 421614 becomes
// "0x66eee". Wallet error 4902 means a chain it does not know, which is added only if CHAINS lists
// it. Accounts are compared in lower case because wallets may return mixed-case checksum
// addresses. A refusal by the user, error 4001, is posted so that the waiting task ends early;
// other errors are only shown, and the button is enabled again for another try.
constexpr std::string_view kTemplate = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vortan · {{TITLE}}</title>
<style>
:root { --bg: #0b1020; --card: #121a33; --text: #e8ecff; --muted: #9aa6d1; --accent: #6aa8ff; --ok: #3ecf8e; --err: #ff6b6b; }
@media (prefers-color-scheme: light) {
  :root { --bg: #f4f6fb; --card: #fff; --text: #121a33; --muted: #5b6690; --accent: #2f6fe0; }
}
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body { display: grid; place-items: center; min-height: 100%; padding: 16px; background: var(--bg); color: var(--text);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
.card { width: min(440px, 100%); background: var(--card); border-radius: 16px; padding: 28px;
  box-shadow: 0 10px 40px rgba(0, 0, 0, 0.25); }
.brand { display: flex; align-items: center; gap: 10px; color: var(--muted); font-weight: 700; }
.brand svg { width: 28px; height: 28px; }
h1 { font-size: 22px; margin: 16px 0 8px; }
#hint { color: var(--muted); margin: 0 0 20px; }
#go { width: 100%; border: 0; border-radius: 10px; padding: 12px; background: var(--accent); color: #fff;
  font-size: 16px; font-weight: 600; cursor: pointer; }
#go:disabled { opacity: 0.6; cursor: default; }
#status { min-height: 24px; margin-top: 14px; }
#status.ok { color: var(--ok); }
#status.err { color: var(--err); }
</style>
</head>
<body>
<main class="card">
<div class="brand"><svg viewBox="0 0 28 28" aria-hidden="true"><path d="M4 5h5l5 13 5-13h5l-8 19h-4z" fill="currentColor"/></svg><span>Vortan Node</span></div>
<h1 id="title">{{TITLE}}</h1>
<p id="hint">This page runs on your own computer and talks only to your Vortan Node. Vortan never asks for your MetaMask recovery phrase.</p>
<button id="go" type="button">Continue</button>
<div id="status" role="status" aria-live="polite"></div>
</main>
<script type="application/json" id="session">{{SESSION}}</script>
<script>
(function () {
  "use strict";
  var token = "{{TOKEN}}";
  var request = JSON.parse(document.getElementById("session").textContent);
  var button = document.getElementById("go");
  var statusLine = document.getElementById("status");
  var CHAINS = {
    421614: { chainName: "Arbitrum Sepolia", rpcUrl: "https://sepolia-rollup.arbitrum.io/rpc" },
    412346: { chainName: "Arbitrum Local Devnode", rpcUrl: "http://127.0.0.1:8547" }
  };

  function show(text, kind) {
    statusLine.textContent = text;
    statusLine.className = kind || "";
  }

  function post(result) {
    return fetch("/bridge/" + token + "/result", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(result)
    }).then(function (response) {
      if (response.status === 409) return response.text().then(function (text) { throw new Error(text); });
      if (!response.ok) throw new Error("The node rejected this page (expired or already used).");
    });
  }

  function hexOfText(text) {
    var bytes = new TextEncoder().encode(text);
    var out = "0x";
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return out;
  }

  async function ensureChain(provider, chainId) {
    var hexId = "0x" + Number(chainId).toString(16);
    try {
      await provider.request({ method: "wallet_switchEthereumChain", params: [{ chainId: hexId }] });
    } catch (error) {
      var known = CHAINS[chainId];
      if (!error || error.code !== 4902 || !known) throw error;
      await provider.request({
        method: "wallet_addEthereumChain",
        params: [{
          chainId: hexId,
          chainName: known.chainName,
          rpcUrls: [known.rpcUrl],
          nativeCurrency: { name: "Ether", symbol: "ETH", decimals: 18 }
        }]
      });
    }
  }

  function checkAccount(account) {
    if (String(account).toLowerCase() !== String(request.from).toLowerCase()) {
      throw new Error("Switch MetaMask to account " + request.from + ".");
    }
  }

  async function run() {
    button.disabled = true;
    try {
      if (request.kind === "metamask_connect" || request.kind === "metamask_tx" || request.kind === "metamask_sign") {
        var provider = window.ethereum;
        if (!provider) {
          throw new Error("MetaMask was not found in this browser. Install the MetaMask extension, then reload this page.");
        }
        var accounts = await provider.request({ method: "eth_requestAccounts" });
        var account = accounts[0];
        await ensureChain(provider, request.chain_id);
        if (request.kind === "metamask_connect") {
          await post({ kind: "address", address: account });
        } else if (request.kind === "metamask_sign") {
          checkAccount(account);
          show("Sign in MetaMask to let your node download your own files (valid 24 hours)…");
          var sig = await provider.request({ method: "personal_sign", params: [hexOfText(request.message), request.from] });
          await post({ kind: "signature", sig: sig });
        } else {
          checkAccount(account);
          show("Confirm the transaction in MetaMask…");
          var hash = await provider.request({
            method: "eth_sendTransaction",
            params: [{ from: request.from, to: request.to, data: request.data, value: request.value }]
          });
          await post({ kind: "tx_hash", hash: hash });
        }
      }
      show("Done. You can close this tab and return to Vortan.", "ok");
      button.textContent = "Done";
    } catch (error) {
      show(error && error.message ? error.message : String(error), "err");
      if (error && error.code === 4001) {
        try { await post({ kind: "error", message: "Cancelled by user" }); } catch (ignored) {}
      }
      button.disabled = false;
    }
  }

  button.addEventListener("click", run);
})();
</script>
</body>
</html>
)PAGE";

// Depends on the order of the alternatives in BridgeRequest: connecting first, the transaction
// second, signing after them. Reordering them would still compile but would show the wrong title.
std::string_view title_of(const BridgeRequest& request) {
  switch (request.index()) {
    case 0: return "Connect MetaMask";
    case 1: return "Confirm transaction";
    default: return "Allow reading your files";
  }
}

// Resumes the search behind the inserted value, so a value that contains its own placeholder
// cannot cause an endless loop. Replacing "{{TITLE}}" at position 100 with the 16 characters of
// "Connect MetaMask" continues at 116. The placeholder must not be empty, since an empty text is
// found at each position and the loop would not end.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string session_json(const BridgeRequest& request) {
  std::string json;
  try {
    json = request_json(request);
  } catch (const std::exception&) {
    return "{}";
  }
  std::string escaped;
  // A lower bound only: each escape is six characters long and replaces one or three bytes, so the
  // result is never shorter than the JSON.
  escaped.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      escaped += "\\u003c";
    } else if (c == '>') {
      escaped += "\\u003e";
    } else if (c == '&') {
      escaped += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in older script parsers.
      escaped += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes in UTF-8, E2 80 A8 or E2 80 A9. Starting at index 10, this
      // moves to 12 and the loop's own step to 13, so the last two bytes are not copied after the
      // escape.
      i += 2;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string render(std::string_view token, const BridgeRequest& request) {
  std::string page(kTemplate);
  replace_all(page, "{{TITLE}}", title_of(request));
  // The token lands unescaped in a script string literal, so it must hold no quote, backslash or
  // "<". The hex digits made by new_token in the service meet this.
  replace_all(page, "{{TOKEN}}", token);
  replace_all(page, "{{SESSION}}", session_json(request));
  return page;
}

}  // namespace vortan::features::metamask_bridge::page
