// A WebRTC caller for tests, over libdatachannel (npm node-datachannel): it reaches a provider
// through the signalling test server (role=caller), opens the data channel "vortan/1", sends one
// request in data messages of at most 16,384 bytes with the end marker after them, keeps its send
// buffer under a high mark (back-pressure), collects the response to its end marker and writes it
// to a file. It reports on standard output, one JSON object a line: answer, candidates, open, done
// (bytes, messages, largest message), failed (with the request bytes that left this side).
//
// Options: --signal url, --request file (the request's bytes), --out file, --ice-servers json (the
// libdatachannel server texts), --relay-only 1 (use relayed candidates alone), --timeout ms.
// With --flood ms it floods instead: it keeps --channels N (default 4) channels asking the request
// one exchange after another on the one call for that long, then reports flood (how many were
// answered, how many refused NOT_READY) and exits; --out is not written.
import { readFileSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import nodeDataChannel from "node-datachannel";
import WebSocket from "ws";

const DATA = 1;
const END = 2;
const MAX_MESSAGE = 16384;
const SEND_HIGH = 1 << 20;
const SEND_LOW = 256 * 1024;

function options(argv) {
  const out = { "ice-servers": "[]", timeout: "60000" };
  for (let i = 2; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  return out;
}

const settings = options(process.argv);
const report = (event) => process.stdout.write(JSON.stringify(event) + "\n");
let handed = 0;
let channel;
// With how many request bytes left this side: handed to the channel and no longer in its buffer.
const fail = (reason) => {
  const buffered = channel && handed > 0 ? channel.bufferedAmount() : 0;
  report({ event: "failed", reason: String(reason), left: handed - buffered });
  process.exit(1);
};
setTimeout(() => fail("timed out"), Number(settings.timeout)).unref();

const request = readFileSync(settings.request);
const call = randomBytes(16).toString("hex");
const url = new URL(settings.signal);
url.searchParams.set("role", "caller");
const socket = new WebSocket(url);
const peer = new nodeDataChannel.PeerConnection("caller", {
  iceServers: JSON.parse(settings["ice-servers"]),
  iceTransportPolicy: settings["relay-only"] === "1" ? "relay" : "all",
});
const pending = [];
const signal = (message) => (socket.readyState === WebSocket.OPEN ? socket.send(JSON.stringify(message)) : pending.push(message));
socket.on("open", () => pending.splice(0).forEach((message) => socket.send(JSON.stringify(message))));
socket.on("error", fail);

let remoteCandidates = 0;
socket.on("message", (data) => {
  const message = JSON.parse(data.toString("utf8"));
  if (message.call !== call) return;
  if (message.t === "answer") {
    report({ event: "answer", sig: message.sig });
    peer.setRemoteDescription(message.sdp, "answer");
  } else if (message.t === "candidate") {
    if (message.candidate === null) return report({ event: "candidates", count: remoteCandidates });
    remoteCandidates += 1;
    peer.addRemoteCandidate(message.candidate.candidate, message.candidate.sdpMid ?? "0");
  } else if (message.t === "error") {
    fail(`${message.code}: ${message.message}`);
  }
});

peer.onLocalDescription((sdp, type) => signal({ t: type, call, sdp }));
peer.onLocalCandidate((candidate, mid) => signal({ t: "candidate", call, candidate: { candidate, sdpMid: mid } }));

if (settings.flood) {
  const counts = { answered: 0, refused: 0, broken: 0 };
  let over = false;
  // What is still in flight at the end is not counted.
  setTimeout(() => {
    over = true;
    report({ event: "flood", ...counts });
    peer.close();
    socket.close();
    nodeDataChannel.cleanup();
    process.exit(0);
  }, Number(settings.flood));
  // One exchange on a channel of its own; the next starts when it ends, until the flood is over.
  const exchange = () => {
    if (over) return;
    const one = peer.createDataChannel("vortan/1");
    const parts = [];
    let ended = false;
    const end = (outcome) => {
      if (ended) return;
      ended = true;
      counts[outcome] += 1;
      one.close();
      setImmediate(exchange);
    };
    one.onOpen(() => {
      // The provider closes a channel past the call's share at once, maybe before these go.
      try {
        one.sendMessageBinary(Buffer.concat([Buffer.from([DATA]), request]));
        one.sendMessageBinary(Buffer.from([END]));
      } catch {
        end("broken");
      }
    });
    one.onMessage((message) => {
      const bytes = typeof message === "string" ? Buffer.from(message, "utf8") : Buffer.from(message);
      if (bytes[0] === DATA) return parts.push(bytes.subarray(1));
      const line = Buffer.concat(parts).toString("utf8").split("\n")[0];
      end(line.includes('"NOT_READY"') ? "refused" : "answered");
    });
    one.onClosed(() => end("broken"));
    one.onError(() => end("broken"));
  };
  // The first channels go into the offer; the later ones open on the call they made.
  for (let i = 0; i < Number(settings.channels ?? 4); i += 1) exchange();
} else {
  channel = peer.createDataChannel("vortan/1");
}
if (!settings.flood) {
const received = [];
let messages = 0;
let largest = 0;

// Sends the request's messages, waiting whenever the buffer is above its high mark.
async function sendRequest() {
  channel.setBufferedAmountLowThreshold(SEND_LOW);
  for (let at = 0; at < request.length; at += MAX_MESSAGE - 1) {
    if (channel.bufferedAmount() > SEND_HIGH) {
      await new Promise((resolve) => channel.onBufferedAmountLow(resolve));
    }
    const piece = request.subarray(at, at + MAX_MESSAGE - 1);
    channel.sendMessageBinary(Buffer.concat([Buffer.from([DATA]), piece]));
    handed += piece.length + 1;
  }
  channel.sendMessageBinary(Buffer.from([END]));
}

channel.onOpen(() => {
  report({ event: "open" });
  sendRequest().catch(fail);
});
channel.onMessage((message) => {
  const bytes = typeof message === "string" ? Buffer.from(message, "utf8") : Buffer.from(message);
  messages += 1;
  largest = Math.max(largest, bytes.length);
  if (bytes[0] === DATA) return received.push(bytes.subarray(1));
  if (bytes[0] !== END || bytes.length !== 1) return fail("a malformed message");
  const response = Buffer.concat(received);
  writeFileSync(settings.out, response);
  report({ event: "done", bytes: response.length, messages, largest });
  channel.close();
  peer.close();
  socket.close();
  nodeDataChannel.cleanup();
  process.exit(0);
});
channel.onClosed(() => fail("the channel closed before the end marker"));
}
