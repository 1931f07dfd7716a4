// What changes on the simulated chain and disk without a command, for the tests that live a
// provider's life through the hosting screen or an owner's through the renting one: each step
// changes the simulated node as the chain or the disk would, then sends the events the node's
// publisher sends for it. Nothing here runs on its own; the page never calls it.
import type { BookOffer, HostContractRow, ProofAlert } from "../node/views";
import type { MockNode } from "./node";
import { CURRENT_PERIOD, NOW, SAMPLE_STEP, sampleAddress, sampleTxHash } from "./sample";
import { fill, sentence } from "./sentences";

const FOLDER_ALERT = "storage_folder";
const CHALLENGE_DEADLINE_S = 180;
// As the node: the answer is read from the shard's file, so it fails while the folder is gone.
function retrievalMessage(orderId: string, slot: number, folderProblem: string | null): string {
  const asked = fill(sentence.retrieval_asked, orderId, slot);
  return folderProblem
    ? `${asked} ${fill(sentence.retrieval_unanswerable, folderProblem)}`
    : `${asked} ${sentence.retrieval_answered_by_itself}`;
}

export class MockWorld {
  // The open retrieval checks' alerts: their order and slot.
  private readonly retrievalChecks = new Map<string, [string, number]>();

  constructor(private readonly node: MockNode) {}

  // The offer's matching changed on chain without a command of the window (the node's own
  // transaction, another window): only the status tells it.
  autoMatchChanges(enabled: boolean): void {
    this.node.setAutoMatch(enabled);
    this.node.statusEvent();
  }

  // The market accepted the proof of this node's newest check: no payment reaches a row (too
  // small to show), and the node's status is what tells the window. As the node, the alerts of
  // earlier checks of the same step go: the node proves again.
  proofAccepted(): void {
    const node = this.node;
    const period = CURRENT_PERIOD + SAMPLE_STEP;
    node.lastProof = { period, step: SAMPLE_STEP, at: NOW, ok: true, sent: true };
    for (const alert of node.alerts) {
      if (alert.kind === "proof_missed" && alert.step === SAMPLE_STEP && alert.period !== null && alert.period < period) {
        this.clear(alert.id);
      }
    }
    node.statusEvent();
  }

  // An order matched the offer and its shard, of this many bytes, is now kept in the storage
  // folder: a new contract, and that much less room for the offer.
  shardStored(bytes: number): void {
    const node = this.node;
    const like = node.contracts.find((row) => row.status === "active");
    if (!node.storage || !node.myOffer || !like) throw new Error("The simulated node hosts no offer with an active contract.");
    const row: HostContractRow = {
      ...like, order_id: String(9700 + node.next()), slot: 0, shard_bytes: bytes, started_at: NOW, earned: "0", speed_reward: "0",
      speed_rank: null, speed_points: 0, miss_count: 0,
    };
    node.contracts = [row, ...node.contracts];
    node.storage = { ...node.storage, used_bytes: node.storage.used_bytes + bytes };
    node.myOffer.used_bytes += bytes;
    node.emit("node://host-contract-updated", row);
  }

  // Other files filled a disk: this much of it is left free.
  diskFills(path: string, freeBytes: number): void {
    const disk = this.node.disks.find((entry) => entry.path === path);
    if (!disk) throw new Error(`No disk ${path} in the simulated node.`);
    disk.free_bytes = freeBytes;
    const storage = this.node.storage;
    if (storage?.path.toLowerCase().startsWith(path.toLowerCase())) storage.disk_free_bytes = freeBytes;
  }

  // The storage folder went away: the node takes the offer out of automatic matching and warns.
  folderGone(): void {
    const node = this.node;
    if (!node.storage || node.alerts.some((alert) => alert.id === FOLDER_ALERT)) return;
    const held = node.contracts.filter((row) => row.status === "active" || row.status === "missed_once");
    const names = held.map((row) => `order ${row.order_id} slot ${row.slot}`).join(", ");
    node.folderProblem = fill(sentence.folder_missing, node.storage.path, "No such file or directory");
    this.warn({
      id: FOLDER_ALERT, kind: FOLDER_ALERT, severity: "critical", period: 0, step: 0, owner: "", order_id: null, at: NOW, deadline: null,
      message: held.length === 0
        ? `${node.folderProblem} ${sentence.folder_holds_no_contract} ${sentence.folder_comes_back}`
        : `${node.folderProblem} ${fill(sentence.folder_contracts_at_risk, names)} ${sentence.folder_comes_back}`,
    });
    if (node.myOffer?.auto_match) {
      node.setAutoMatch(false);
      node.autoMatchPaused = true;
      node.statusEvent();
    }
  }

  // The folder is back: the warning goes and, with hosting on, the offer is matched again.
  folderBack(): void {
    const node = this.node;
    node.folderProblem = null;
    // The open retrieval checks can be answered again.
    for (const [id, [orderId, slot]] of this.retrievalChecks) {
      const alert = node.alerts.find((entry) => entry.id === id);
      if (alert) this.warn({ ...alert, message: retrievalMessage(orderId, slot, null) });
    }
    const paused = node.autoMatchPaused;
    node.restoreAutoMatch();
    if (paused && !node.autoMatchPaused) node.statusEvent();
    this.clear(FOLDER_ALERT);
  }

  // The chain stopped taking transactions in (or mining them): an order sent waits to be confirmed,
  // and the uploads behind it wait their turn.
  chainStalls(): void {
    this.node.chainStalled = true;
  }

  // The node waited out the order it sent without a receipt: the upload fails, and a retry looks
  // for the same transaction again.
  placementUnconfirmed(): void {
    const node = this.node;
    const placing = node.pending.find((upload) => upload.upload_id === node.active && upload.status === "placing");
    if (!placing) throw new Error("The simulated node is placing no order.");
    node.stopActive();
    node.unconfirmedSends.add(placing.upload_id);
    node.failUpload(placing, sentence.order_not_confirmed);
  }

  // The endpoint lost the latest order transaction the node gave up waiting for: the node says so
  // on its upload, which it keeps.
  transactionLost(): void {
    const node = this.node;
    const latest = [...node.unconfirmedSends].at(-1);
    const upload = node.pending.find((entry) => entry.upload_id === latest);
    if (!upload) throw new Error("The simulated node waits for no order transaction.");
    node.lostSends.add(upload.upload_id);
    upload.error = sentence.order_lost_by_network;
    node.emit("node://upload-progress", { upload_id: upload.upload_id, status: upload.status, percent: upload.percent, order_id: null,
      error: upload.error });
  }

  // The chain takes transactions in again: an order retried is placed.
  chainMines(): void {
    this.node.chainStalled = false;
  }

  // Another provider posted `offer` to the book: the owner's next order that fits it is matched
  // to it, and the provider takes the slot's shard.
  offerPosted(offer: Omit<BookOffer, "provider" | "posted_at">): void {
    const node = this.node;
    node.offers = [...node.offers, { ...offer, provider: sampleAddress(600 + node.next()), posted_at: node.clock }];
  }

  // The providers of one of the owner's orders stopped answering: its next download fails.
  holdersSilent(orderId: string): void {
    this.node.order(orderId);
    this.node.silentHolders.add(orderId);
  }

  // An owner opened a retrieval challenge against one of the contracts held.
  challengeOpens(orderId: string, slot: number): void {
    const row = this.contract(orderId, slot);
    const id = `retrieval_open:${this.node.next()}`;
    this.retrievalChecks.set(id, [orderId, slot]);
    this.warn({
      id, kind: "retrieval_open", severity: "critical", period: CURRENT_PERIOD, step: row.step,
      owner: row.owner, order_id: orderId, at: NOW, deadline: NOW + CHALLENGE_DEADLINE_S,
      message: retrievalMessage(orderId, slot, this.node.folderProblem),
    });
  }

  // The node started again with its wallet locked: hosting waits for the password.
  restartLocked(): void {
    const node = this.node;
    node.walletLocked = true;
    node.rootLocked = true;
    node.waitingForWallet = true;
    node.statusEvent();
  }

  // The wallet stayed locked through a check: the market counted the miss on every contract of
  // the owner, sending 30 % of the slot's collateral to the data owner, and the node tells it once
  // it reads the chain.
  checkMissedWhileLocked(orderId: string, slot: number): void {
    this.firstMiss(orderId, slot, sentence.miss_counted_no_proof, [sentence.first_miss_cost_one, sentence.keep_unlocked_to_prove], false);
    this.node.missedWhileLocked = NOW;
    this.node.statusEvent();
  }

  // The market refused the node's proof of a check as invalid (the shard files changed) and
  // counted the miss: the node tells both.
  proofRefused(orderId: string, slot: number): void {
    this.firstMiss(orderId, slot, sentence.miss_counted_proof_failed, [sentence.proof_refused, sentence.first_miss_cost_one], true);
  }

  // The alert says the miss `counted` (the node's sentence of it), then the sentences of `told`;
  // `sent`: whether a proof of the check went out from the node (refused) or none did (locked).
  private firstMiss(orderId: string, slot: number, counted: string, told: string[], sent: boolean): void {
    const node = this.node;
    const row = this.contract(orderId, slot);
    row.status = "missed_once";
    row.miss_count = 1;
    const left = BigInt(row.collateral_remaining);
    row.collateral_remaining = (left - (left * 3_000n) / 10_000n).toString();
    const period = CURRENT_PERIOD - SAMPLE_STEP;
    this.warn({
      id: `proof_missed:${row.owner}:${period}:${row.step}`, kind: "proof_missed", severity: "critical", period, step: row.step,
      owner: row.owner, order_id: orderId, at: NOW, deadline: null,
      message: [fill(counted, period, `order ${orderId} slot ${slot}`), ...told].join(" "),
    });
    node.lastProof = { period, step: row.step, at: NOW, ok: false, sent };
    node.emit("node://host-contract-updated", row);
  }

  // Tokens reached or left the wallet from outside (a transfer from another account): the node
  // reads the new balances from the chain, finds the USDG that came among the wallet's transfers,
  // and tells the window.
  balancesChange(usdg: string, eth: string): void {
    const node = this.node;
    const came = BigInt(usdg) - node.usdg;
    node.usdg = BigInt(usdg);
    node.eth = BigInt(eth);
    if (came > 0n) {
      node.activity.unshift({ tx_hash: sampleTxHash(8000 + node.next()), kind: "received", token: "USDG", amount: came.toString(),
        counterparty: null, at: node.clock });
    }
    node.emit("node://wallet-updated", node.walletView());
  }

  private contract(orderId: string, slot: number): HostContractRow {
    const row = this.node.contracts.find((entry) => entry.order_id === orderId && entry.slot === slot);
    if (!row) throw new Error(`No contract ${orderId}/${slot} in the simulated node.`);
    return row;
  }

  private warn(alert: ProofAlert): void {
    this.node.alerts = [...this.node.alerts.filter((entry) => entry.id !== alert.id), alert];
    this.node.emit("node://proof-alert", alert);
  }

  // A dropped alert is told once as well, marked cleared, so that the window reads the state again.
  private clear(id: string): void {
    const gone = this.node.alerts.find((alert) => alert.id === id);
    if (!gone) return;
    this.node.alerts = this.node.alerts.filter((alert) => alert.id !== id);
    this.node.emit("node://proof-alert", { ...gone, cleared: true });
  }
}
