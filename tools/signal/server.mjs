// Signalling test server: plays the signalling server's part for one test. It sends a challenge,
// checks the provider's hello with Node's own Ed25519, answers "ready", and then does what the test
// writes on standard input, one command a line:
//   send <json>        send the text to every established provider
//   offers <n> <from>  send n offers with distinct call ids; from each its own caller unless <from>
//                      (32 hex digits) is given
//   close <code>       close every connection with the code (none: a close frame without a code;
//                      0: drop the TCP connection instead)
//   mute | unmute      stop or start answering pings
// A caller connects with the query pair role=caller: the server gives it a session id of its own,
// hands its "offer" and "candidate" messages ({call, sdp} or {call, candidate}) to every established
// provider with that id as "from", and hands it every provider message addressed to it ("to").
// It reports on standard output, one JSON object a line: listening, connected (with the request
// URL), hello (ok, node_id), ready, ping, message (what the provider sent after ready), closed.
//
// Options: --listen host:port, --tls-cert file --tls-key file (wss), and how the handshake goes:
//   --handshake normal | silent | no-reply | close
//   --first <json>     sent in place of the challenge
//   --reply <json>     sent in place of "ready" after a good hello
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { createPublicKey, randomBytes, verify } from "node:crypto";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { WebSocketServer } from "ws";

const HELLO_LABEL = Buffer.from("vortan-signal-hello-v1", "ascii");
const ED25519_SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");

function options(argv) {
  const out = { listen: "127.0.0.1:0", handshake: "normal" };
  for (let i = 2; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  return out;
}

const settings = options(process.argv);
const report = (event) => process.stdout.write(JSON.stringify(event) + "\n");

function helloIsValid(nonce, hello) {
  if (typeof hello.node_id !== "string" || !/^[0-9a-f]{64}$/.test(hello.node_id)) return false;
  if (typeof hello.sig !== "string" || !/^[0-9a-f]{128}$/.test(hello.sig)) return false;
  const nodeId = Buffer.from(hello.node_id, "hex");
  const key = createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, nodeId]), format: "der", type: "spki" });
  return verify(null, Buffer.concat([HELLO_LABEL, nonce, nodeId]), key, Buffer.from(hello.sig, "hex"));
}

const established = new Set();
let muted = false;
let offerCount = 0;

function hex16(n) {
  return n.toString(16).padStart(32, "0");
}

const callers = new Map();
let callerCount = 0;

function onCaller(socket) {
  callerCount += 1;
  const id = hex16(0x100000 + callerCount);
  callers.set(id, socket);
  report({ event: "caller", id });
  socket.on("close", () => callers.delete(id));
  socket.on("message", (data) => {
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch {
      return;
    }
    if (message.t !== "offer" && message.t !== "candidate") return;
    const forwarded = JSON.stringify({ ...message, from: id });
    for (const provider of established) provider.send(forwarded);
  });
}

function onConnection(socket, request) {
  if (new URL(request.url, "http://localhost").searchParams.get("role") === "caller") return onCaller(socket);
  report({ event: "connected", url: request.url });
  socket.on("ping", (data) => {
    report({ event: "ping" });
    if (!muted) socket.pong(data);
  });
  socket.on("close", (code) => {
    established.delete(socket);
    report({ event: "closed", code });
  });
  const mode = settings.handshake;
  if (mode === "silent") return;
  if (settings.first) {
    socket.send(settings.first);
    return;
  }
  const nonce = randomBytes(32);
  socket.send(JSON.stringify({ t: "challenge", nonce: nonce.toString("hex") }));
  let stage = "hello";
  socket.on("message", (data, binary) => {
    if (binary) return;
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch {
      message = { unparsed: data.toString("utf8") };
    }
    if (stage === "hello") {
      stage = "established";
      const ok = message.t === "hello" && helloIsValid(nonce, message);
      report({ event: "hello", ok, node_id: message.node_id ?? null, keys: Object.keys(message) });
      if (mode === "no-reply") return;
      if (mode === "close") return socket.close(1000);
      if (!ok) {
        socket.send(JSON.stringify({ t: "error", code: "bad_request", message: "bad hello" }));
        return socket.close(1008);
      }
      if (settings.reply) return socket.send(settings.reply);
      socket.send(JSON.stringify({ t: "ready" }));
      established.add(socket);
      report({ event: "ready" });
      return;
    }
    report({ event: "message", message });
    const caller = typeof message.to === "string" ? callers.get(message.to) : undefined;
    if (caller) caller.send(JSON.stringify(message));
  });
}

function command(line) {
  const [word, ...rest] = line.split(" ");
  const argument = rest.join(" ");
  if (word === "send") {
    for (const socket of established) socket.send(argument);
  } else if (word === "offers") {
    const [count, from] = rest;
    for (let i = 0; i < Number(count); i++) {
      offerCount += 1;
      const offer = { t: "offer", from: from ?? hex16(offerCount), call: hex16(offerCount), sdp: `v=0 offer ${offerCount}` };
      for (const socket of established) socket.send(JSON.stringify(offer));
    }
  } else if (word === "close") {
    const code = Number(argument);
    for (const socket of established) {
      if (argument === "none") socket.close();
      // The end of the stream without a close frame: a FIN, never a reset (destroying a socket
      // with unread bytes, a ping say, makes the kernel send RST, which the node rightly reads as
      // a transport error).
      else if (code === 0) socket._socket.end();
      else socket.close(code);
    }
  } else if (word === "mute") {
    muted = true;
  } else if (word === "unmute") {
    muted = false;
  }
  report({ event: "done", command: word });
}

const server = settings["tls-cert"]
  ? createHttpsServer({ cert: readFileSync(settings["tls-cert"]), key: readFileSync(settings["tls-key"]) })
  : createHttpServer();
const sockets = new WebSocketServer({ server, autoPong: false });
sockets.on("connection", onConnection);
const [host, port] = settings.listen.split(/:(?=[^:]*$)/);
server.listen(Number(port), host, () => report({ event: "listening", port: server.address().port }));
createInterface({ input: process.stdin }).on("line", command).on("close", () => process.exit(0));
