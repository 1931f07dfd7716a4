// The simulated node: the state of one sample world in the page's memory, the checks and steps its
// commands share, the upload queue and the matching of slots over time. The clock stands still;
// only timers move things on, so a test that drives the timers sees the same run every time.
import { acceptsPrice, contractEndTime, encryptedSizeFor, marketPriceFrom, orderTerms, shardSizeFor, slotCount } from "../format";
import type { ApiError } from "../node/errors";
import type {
  BookOffer,
  BridgePage,
  CompensationRecord,
  Disk,
  HostBlocker,
  HostContractRow,
  HostState,
  MarketPriceSource,
  OpenOrder,
  OwnOffer,
  PendingUpload,
  PriceHistoryPoint,
  ProofAlert,
  RetrievalChallengeRecord,
  StatusView,
  StorageFolder,
  StorageOrder,
  TxOutcome,
  UploadInspection,
  WalletActivityRow,
  WalletKind,
  WalletView,
} from "../node/views";
import {
  BLOCK_NUMBER,
  CURRENT_PERIOD,
  GENESIS,
  NEXT_CHECK,
  NOW,
  PEERS,
  PERIOD_LEN,
  SAMPLE_STEP,
  TX_GAS,
  bookEntry,
  sampleActivity,
  sampleAddress,
  sampleAlerts,
  sampleChallenges,
  sampleCompensations,
  sampleContracts,
  sampleDisks,
  type SampleTrade,
  sampleFiles,
  sampleMarket,
  sampleOwnOffer,
  sampleStorage,
  sampleTxHash,
  sampleUploads,
} from "./sample";
import { sentence } from "./sentences";
import type { MockSettings } from "./settings";

export const MOCK_PASSWORD = "bishop walnut";

export interface Phrase {
  words: readonly string[];
  positions: readonly number[];
}

const phrase = (text: string, positions: number[]): Phrase => ({ words: text.split(" "), positions });

export const PHRASES = {
  A: phrase("crispy badge tundra lemur pepper gravel cinder musket shrub toucan wedge zephyrs", [3, 7, 11]),
  B: phrase("brook quilt sprout walrus comet timber spruce nozzle puffin goblet mural ferny", [2, 6, 10]),
  C: phrase("plank cobra tassel ginger hermit velour basalt pellet skiff raven sorrel dusky", [4, 8, 12]),
  D: phrase("topaz willow garnet bison sleet kayak hominy parsec quirk scroll nutmeg fjords", [1, 5, 9]),
} as const;
// The check positions of phrase A when a scenario starts with its check pending.
const PENDING_CHECK_POSITIONS = [2, 5, 9];

export const WALLET_SEEDS = { in_node: 1, metamask: 2, imported: 3, replacement: 9 } as const;
const START_USDG = 1_284_520_000n;
const START_ETH = 42_100_000_000_000_000n;
const LAST_PROOF = { period: CURRENT_PERIOD, step: SAMPLE_STEP, at: 1_790_931_540, ok: true, sent: true };

export function normalisePhrase(words: readonly unknown[]): string {
  return words.map((word) => String(word).trim().toLowerCase()).join(" ");
}

export function fail(code: ApiError["code"], message: string): never {
  throw { code, message } satisfies ApiError;
}

// The plan of an upload: what `inspect_upload` answers and what placing an order builds on.
export type Plan = UploadInspection;

// Where the simulated node's bridge pages would be served.
const BRIDGE_ORIGIN = "http://localhost:47615";
const FOLDER_BYTES = 3_140_000_000;
const FILE_BYTES = 48_200_000;
const FOLDER_FILES = 214;
const ARCHIVE_BYTES_PER_FILE = 1024;
const ARCHIVE_END_BYTES = 1024;

function defaultK(size: number): number {
  return size < 1e10 ? 2 : 4;
}

export function filePlan(path: string, name: string, size: number, k = defaultK(size)): Plan {
  const encrypted = encryptedSizeFor(size);
  return {
    name, kind: "file", size_bytes: size, file_count: 1, encrypted_bytes: encrypted, k, n: slotCount(k),
    shard_bytes: shardSizeFor(encrypted, k), estimated: false, path,
  };
}

// A path is looked at only for its last component and whether it has an extension.
export function planOf(path: string, k?: number): Plan {
  const name = path.split(/[\\/]/).pop() || "file";
  if (/\.[A-Za-z0-9]+$/.test(path)) return filePlan(path, name, FILE_BYTES, k);
  const size = FOLDER_BYTES;
  const chosenK = k ?? defaultK(size);
  const archive = size + FOLDER_FILES * ARCHIVE_BYTES_PER_FILE + ARCHIVE_END_BYTES;
  const encrypted = encryptedSizeFor(archive);
  return {
    path, name, kind: "folder", size_bytes: size, file_count: FOLDER_FILES, encrypted_bytes: encrypted, k: chosenK,
    n: slotCount(chosenK), shard_bytes: shardSizeFor(encrypted, chosenK), estimated: true,
  };
}

export function fitsOffer(offer: BookOffer, shardBytes: number, duration: number, price: bigint | string): boolean {
  return (
    offer.auto_match &&
    offer.capacity_bytes >= shardBytes &&
    offer.max_duration >= duration &&
    acceptsPrice(price, offer.price, offer.tolerance_bps)
  );
}

export const sum = (values: Iterable<string | bigint>): string => {
  let total = 0n;
  for (const value of values) total += BigInt(value);
  return total.toString();
};

type Listener = (payload: unknown) => void;
type Timer = ReturnType<typeof setTimeout>;

export interface MockCall {
  cmd: string;
  req: unknown;
}

export class MockNode {
  readonly s: MockSettings;
  readonly listeners = new Map<string, Set<Listener>>();
  readonly calls: MockCall[] = [];

  walletKind: WalletKind | null;
  walletAddress: string | null;
  onboarded: boolean;
  hostingEnabled: boolean;
  password: string | null;
  filesKey: boolean;
  filesPhrase: string[] | null;
  phrase: string[] | null;
  confirmIndices: number[] | null;
  backupConfirmed: boolean;
  walletLocked: boolean;
  rootLocked: boolean;
  usdg: bigint;
  eth: bigint;
  offers: BookOffer[];
  openOrders: OpenOrder[];
  history: PriceHistoryPoint[];
  // The matches of the last 24 hours, newest first.
  trades: SampleTrade[];
  files: StorageOrder[];
  compensations: CompensationRecord[];
  challenges: RetrievalChallengeRecord[];
  storage: StorageFolder | null;
  // The machine's disks, with the free space each has left.
  disks: Disk[] = sampleDisks();
  myOffer: OwnOffer | null;
  contracts: HostContractRow[];
  alerts: ProofAlert[];
  activity: WalletActivityRow[];
  pending: PendingUpload[];
  active: string | null = null;
  activeTimers: Timer[] = [];
  readonly prepared = new Set<string>();
  readonly plans = new Map<string, Plan>();
  pendingClaims: number;
  // Missed-proof reports waiting for the user's approval in MetaMask: the next claim asks again.
  reportsAwaitingApproval: number;
  reportsUnsent: number;
  // Hosting off or the folder gone took the offer out of automatic matching; both set right give it back.
  autoMatchPaused = false;
  // What the node's folder check finds wrong with the storage folder; null while it can be used.
  folderProblem: string | null = null;
  // Restarted with the wallet locked, hosting waits for it; a check the market counted as missed meanwhile.
  waitingForWallet = false;
  missedWhileLocked: number | null = null;
  // Orders whose providers no longer answer a fetch: a download of one fails.
  readonly silentHolders = new Set<string>();
  // The chain takes no transaction in: an order sent stays placing, its upload active, until the
  // node gives up waiting for it.
  chainStalled = false;
  // Uploads whose order transaction the node gave up waiting for, which the stalled chain may still
  // mine: they are kept until it does.
  readonly unconfirmedSends = new Set<string>();
  // Those of them whose transaction the endpoint no longer knows: kept until the nonce is taken.
  readonly lostSends = new Set<string>();
  // The last check as the node last heard of it; the sample one while no check has been missed.
  lastProof: HostState["last_proof"] | undefined;
  seq = 0;
  readonly clock = NOW;

  constructor(settings: MockSettings) {
    const s = (this.s = settings);
    const wallet = s.wallet;
    const onboardedStart = s.onboarded;
    this.walletKind = wallet;
    this.walletAddress = wallet === null ? null : sampleAddress(WALLET_SEEDS[wallet]);
    this.onboarded = s.onboarded;
    this.hostingEnabled = s.hosting_enabled;
    this.password = wallet === null ? null : MOCK_PASSWORD;
    this.filesKey = wallet === "metamask";
    this.filesPhrase = wallet === "metamask" ? [...PHRASES.B.words] : null;
    this.phrase = wallet !== null && s.backup_pending ? [...PHRASES.A.words] : null;
    this.confirmIndices = this.phrase ? [...PENDING_CHECK_POSITIONS] : null;
    this.backupConfirmed = wallet !== null && (s.onboarded || !s.backup_pending);
    this.walletLocked = s.locked && wallet === "in_node";
    this.rootLocked = s.locked && wallet !== null;
    this.usdg = onboardedStart ? START_USDG : 0n;
    this.eth = onboardedStart ? START_ETH : 0n;
    this.myOffer = wallet === "in_node" && s.hosting_enabled ? sampleOwnOffer(this.walletAddress!) : null;
    const market = sampleMarket(s.market, s.matches);
    this.offers = [...market.offers, ...(this.myOffer ? [bookEntry(this.myOffer)] : [])];
    this.openOrders = market.openOrders;
    this.history = market.history;
    this.trades = s.matches ? market.trades : [];
    this.files = onboardedStart ? sampleFiles() : [];
    this.compensations = onboardedStart ? sampleCompensations() : [];
    this.challenges = onboardedStart ? sampleChallenges() : [];
    this.activity = onboardedStart ? sampleActivity() : [];
    if (this.myOffer) {
      this.contracts = sampleContracts();
      this.storage = sampleStorage();
    } else if (onboardedStart && wallet === "in_node") {
      this.contracts = sampleContracts().filter((row) => row.status === "ended" || row.status === "withdrawn");
      this.storage = sampleStorage();
    } else {
      this.contracts = [];
      this.storage = null;
    }
    this.alerts = s.alerts ? sampleAlerts() : [];
    this.pending = s.pending_uploads ? sampleUploads() : [];
    this.pendingClaims = onboardedStart ? 1 : 0;
    this.reportsAwaitingApproval = s.reports_awaiting_approval;
    this.reportsUnsent = s.reports_unsent;
  }

  // Events.

  async on(event: string, handler: Listener): Promise<() => void> {
    let handlers = this.listeners.get(event);
    if (!handlers) this.listeners.set(event, (handlers = new Set()));
    handlers.add(handler);
    return () => {
      handlers.delete(handler);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) {
      try {
        handler(structuredClone(payload));
      } catch (error) {
        // A subscriber's fault must not fail the command that sent the event.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  statusEvent(): void {
    this.emit("node://status", this.statusView());
  }

  // Counters and transactions.

  next(): number {
    this.seq += 1;
    return this.seq;
  }

  id(prefix: string): string {
    return `${prefix}-${this.next()}`;
  }

  tx(): TxOutcome {
    this.nonceTaken();
    return { tx_hash: sampleTxHash(5000 + this.next()), gas_paid: TX_GAS };
  }

  // Shared checks.

  requireWallet(): string {
    if (this.walletAddress === null) fail("NOT_FOUND", sentence.no_wallet);
    return this.walletAddress;
  }

  requireBackup(): void {
    this.requireWallet();
    if (!this.backupConfirmed) {
      fail("NOT_ONBOARDED", sentence.confirm_words_before_upload);
    }
    if (this.rootLocked) fail("WALLET_LOCKED", sentence.key_locked);
  }

  hasRootSource(): boolean {
    return this.walletKind === "in_node" || (this.walletKind === "metamask" && this.filesKey);
  }

  newPhrase(words: readonly string[], positions: readonly number[], password: string): void {
    this.password = password;
    this.phrase = [...words];
    this.confirmIndices = [...positions];
    this.backupConfirmed = false;
    this.walletLocked = false;
    this.rootLocked = false;
  }

  importedSecret(password: string): void {
    this.password = password;
    this.phrase = null;
    this.confirmIndices = null;
    this.backupConfirmed = true;
    this.walletLocked = false;
    this.rootLocked = false;
  }

  blockers(): HostBlocker[] {
    const blockers: HostBlocker[] = [];
    if (this.walletKind === "metamask") blockers.push("metamask_wallet");
    if (this.s.platform === "windows" && !this.s.wsl_installed) blockers.push("wsl_missing");
    if (this.storage === null) blockers.push("no_storage");
    return blockers;
  }

  // What keeps the offer out of automatic matching, as the node says it; null while it may match.
  autoMatchRefusal(): string | null {
    if (!this.hostingEnabled) return sentence.auto_match_needs_hosting;
    if (this.folderProblem) return `${this.folderProblem} ${sentence.auto_match_needs_folder}`;
    return null;
  }

  // An asked "on" that may not be had now is kept, to be given back once it may: what keeps it out.
  holdBackAutoMatch(): string | null {
    const refusal = this.autoMatchRefusal();
    if (refusal) this.autoMatchPaused = true;
    return refusal;
  }

  // Gives back the automatic matching that hosting off or the folder took, once the offer may match.
  restoreAutoMatch(): void {
    if (!this.autoMatchPaused || this.autoMatchRefusal()) return;
    this.setAutoMatch(true);
    this.autoMatchPaused = false;
  }

  // The offer's automatic matching as the chain holds it, in the offer and on the book.
  setAutoMatch(enabled: boolean): void {
    const offer = this.myOffer;
    if (!offer) return;
    offer.auto_match = enabled;
    for (const entry of this.offers) if (entry.provider === offer.provider) entry.auto_match = enabled;
  }

  // Views.

  statusView(): StatusView {
    const windows = this.s.platform === "windows";
    return {
      version: "0.1.0",
      platform: this.s.platform,
      online: true,
      peers: PEERS,
      chain_id: this.s.testnet ? 421_614 : 42_161,
      network_name: this.s.testnet ? "Arbitrum Sepolia" : "Arbitrum One",
      block_number: BLOCK_NUMBER,
      bridge_pages: this.bridgePages(),
      onboarded: this.onboarded,
      wallet: this.walletKind && this.walletAddress ? { kind: this.walletKind, address: this.walletAddress } : null,
      hosting_enabled: this.hostingEnabled && this.blockers().length === 0,
      hosting_paused: this.walletLocked && this.waitingForWallet ? sentence.hosting_paused : null,
      missed_check_at: this.walletLocked && this.waitingForWallet ? this.missedWhileLocked : null,
      offer_auto_match: this.myOffer ? this.myOffer.auto_match : null,
      reports_awaiting_approval: this.reportsAwaitingApproval,
      reports_unsent: this.reportsUnsent,
      report_unsent_reason: this.reportsUnsent > 0 ? sentence.not_enough_eth_for_fee : null,
      last_proof: this.lastCheck(),
      wsl: { required: windows, installed: !windows || this.s.wsl_installed },
      locks: { wallet: this.walletLocked, root_key: this.rootLocked },
      backup: { confirmed: this.backupConfirmed, confirm_indices: this.confirmIndices ? [...this.confirmIndices] : null },
      next_check: this.onboarded ? NEXT_CHECK : null,
    };
  }

  // One page for each upload that waits for MetaMask, as the node lists them.
  bridgePages(): BridgePage[] {
    return this.pending
      .filter((upload) => upload.status === "confirm_metamask")
      .map((upload) => ({ kind: "metamask_tx", url: `${BRIDGE_ORIGIN}/bridge/mock-${upload.upload_id}` }));
  }

  walletView(): WalletView {
    return {
      kind: this.walletKind ?? "in_node",
      address: this.requireWallet(),
      chain_id: 421_614,
      usdg: this.usdg.toString(),
      eth: this.eth.toString(),
    };
  }

  market(): { market_price: string | null; market_price_source: MarketPriceSource } {
    const trades = this.trades.map((trade) => ({ price: trade.price, bytes: trade.bytes, matched_at: this.clock - trade.ageSeconds }));
    const found = marketPriceFrom(trades, this.offers, this.clock);
    return found
      ? { market_price: found.price.toString(), market_price_source: found.source }
      : { market_price: null, market_price_source: "none" };
  }

  hostState(): HostState {
    const blockers = this.blockers();
    const held = this.contracts.filter((row) => ["active", "missed_once", "ended"].includes(row.status));
    return {
      enabled: this.hostingEnabled && blockers.length === 0,
      paused: null,
      blockers,
      storage: this.storage,
      offer: this.myOffer,
      collateral_locked: sum(held.map((row) => row.collateral_remaining)),
      earned_total: sum(this.contracts.flatMap((row) => [row.earned, row.speed_reward])),
      speed_reward_total: sum(this.contracts.map((row) => row.speed_reward)),
      alerts: this.alerts,
      last_proof: this.lastCheck(),
      ...this.autoMatchWish(),
    };
  }

  // The user's automatic matching as the node keeps it beside the offer's flag, and what holds an
  // "on" back while it waits.
  autoMatchWish(): Pick<HostState, "auto_match_wanted" | "auto_match_waits"> {
    const offer = this.myOffer;
    if (!offer || this.storage === null) return { auto_match_wanted: null, auto_match_waits: null };
    const wanted = offer.auto_match || this.autoMatchPaused;
    return { auto_match_wanted: wanted, auto_match_waits: wanted && !offer.auto_match ? this.autoMatchRefusal() : null };
  }

  // The last check, in the host state and in the status alike.
  lastCheck(): HostState["last_proof"] {
    return this.lastProof ?? (this.contracts.length > 0 ? { ...LAST_PROOF } : null);
  }

  upload(uploadId: unknown): PendingUpload {
    const found = this.pending.find((upload) => upload.upload_id === uploadId);
    if (!found) fail("NOT_FOUND", sentence.upload_gone);
    return found;
  }

  order(orderId: unknown): StorageOrder {
    const found = this.files.find((order) => order.order_id === String(orderId));
    if (!found) fail("NOT_FOUND", sentence.order_not_found);
    return found;
  }

  // The upload queue. At most one upload is active; only its timers are kept, so that cancelling
  // it stops its preparation.

  pumpSoon(): void {
    setTimeout(() => this.pump(), 0);
  }

  private later(ms: number, step: () => void): void {
    this.activeTimers.push(setTimeout(step, ms));
  }

  private uploadEvent(upload: PendingUpload): void {
    const { upload_id, status, percent, error } = upload;
    this.emit("node://upload-progress", { upload_id, status, percent, order_id: null, error });
  }

  pump(): void {
    if (this.active !== null || this.s.uploads_paused) return;
    // The queue is kept newest first.
    const oldestWaiting = [...this.pending].reverse().find((upload) => upload.status === "waiting");
    if (!oldestWaiting) return;
    this.active = oldestWaiting.upload_id;
    if (this.prepared.has(oldestWaiting.upload_id)) {
      this.confirm(oldestWaiting);
      return;
    }
    this.setStatus(oldestWaiting, "preparing", 0);
    const steps = 10;
    for (let t = 1; t <= steps; t += 1) {
      this.later((this.s.prepare_ms * t) / steps, () => {
        if (t < steps) {
          oldestWaiting.percent = Math.round((100 * t) / steps);
          this.uploadEvent(oldestWaiting);
        } else {
          this.prepared.add(oldestWaiting.upload_id);
          this.confirm(oldestWaiting);
        }
      });
    }
  }

  private setStatus(upload: PendingUpload, status: PendingUpload["status"], percent = upload.percent): void {
    const wallet = upload.status === "confirm_metamask" || status === "confirm_metamask";
    upload.status = status;
    upload.percent = percent;
    this.uploadEvent(upload);
    if (wallet) this.statusEvent();
  }

  private confirm(upload: PendingUpload): void {
    upload.percent = 100;
    if (this.walletKind !== "metamask") {
      this.placeUpload(upload);
      return;
    }
    this.setStatus(upload, "confirm_metamask");
    if (this.s.metamask_waits) return;
    this.later(Math.max(300, this.s.prepare_ms / 3), () => {
      if (this.s.metamask_reject) this.failUpload(upload, sentence.rejected_in_metamask);
      else this.placeUpload(upload);
    });
  }

  private placeUpload(upload: PendingUpload): void {
    this.setStatus(upload, "placing");
    if (this.s.pool_ms > 0) {
      upload.error = sentence.order_in_pool;
      this.uploadEvent(upload);
    }
    this.later(Math.max(50, this.s.latency_ms) + this.s.pool_ms, () => {
      if (this.chainStalled) return;
      const plan = this.plans.get(upload.upload_id) ?? filePlan("", upload.name, upload.size_bytes, upload.k);
      const terms = orderTerms({
        price: upload.price, shardBytes: plan.shard_bytes, k: upload.k, duration: upload.duration, periodLen: PERIOD_LEN,
      });
      if (terms.total > this.usdg) {
        this.failUpload(upload, sentence.not_enough_usdg);
        return;
      }
      this.usdg -= terms.total;
      // An order sent again goes under the nonce it had; any other takes the wallet's next one.
      if (!this.unconfirmedSends.has(upload.upload_id)) this.nonceTaken();
      const orderId = String(9100 + this.seq);
      this.seq += 1;
      const order: StorageOrder = {
        order_id: orderId, name: upload.name, size_bytes: upload.size_bytes, created_at: this.clock, expires_at: null,
        price: upload.price, duration: upload.duration, step: terms.step, checks: terms.checks, k: upload.k,
        total_slots: plan.n, open_slots: plan.n, matched_slots: 0, paid: "0", refunded: "0", proofs_accepted: 0, proofs_missed: 0, locked: terms.total.toString(),
        status: "matching", is_public: false, public_url: null, unsent_slots: [], stalled_slots: [],
      };
      this.files.unshift(order);
      this.drop(upload, orderId);
      this.emit("node://order-progress", { order_id: orderId, stage: "sending_shards", matched_slots: 0, total_slots: plan.n });
      this.matchOverTime(order, plan.shard_bytes, upload.price, upload.duration);
      this.nextUpload();
    });
  }

  // As the node: once a transaction of the wallet has taken the nonce of an order transaction the
  // network lost, that order can never be mined; its upload says nothing was paid, and may be
  // retried as a new order or removed.
  private nonceTaken(): void {
    for (const id of this.lostSends) {
      this.lostSends.delete(id);
      this.unconfirmedSends.delete(id);
      const upload = this.pending.find((entry) => entry.upload_id === id);
      if (!upload) continue;
      upload.status = "failed";
      upload.error = sentence.order_never_mined;
      this.uploadEvent(upload);
    }
  }

  failUpload(upload: PendingUpload, message: string): void {
    const wallet = upload.status === "confirm_metamask";
    upload.status = "failed";
    upload.error = message;
    this.uploadEvent(upload);
    if (wallet) this.statusEvent();
    this.nextUpload();
  }

  private nextUpload(): void {
    this.active = null;
    this.activeTimers = [];
    this.pump();
  }

  // As the node: an upload cancelled while MetaMask holds its request stays MetaMask's, and the
  // queue behind it waits, until MetaMask answers.
  cancelInWallet(upload: PendingUpload, message: string): void {
    for (const timer of this.activeTimers) clearTimeout(timer);
    this.activeTimers = [];
    upload.error = message;
    this.uploadEvent(upload);
  }

  stopActive(): void {
    for (const timer of this.activeTimers) clearTimeout(timer);
    this.activeTimers = [];
    this.active = null;
  }

  drop(upload: PendingUpload, orderId: string | null = null): void {
    this.pending = this.pending.filter((entry) => entry !== upload);
    this.prepared.delete(upload.upload_id);
    this.unconfirmedSends.delete(upload.upload_id);
    this.lostSends.delete(upload.upload_id);
    this.plans.delete(upload.upload_id);
    this.emit("node://upload-progress", {
      upload_id: upload.upload_id, status: null, percent: upload.percent, order_id: orderId, error: null,
    });
  }

  // Slots are filled one by one, 150 ms apart, by the offers that fit when matching starts.
  private matchOverTime(order: StorageOrder, shardBytes: number, price: string, duration: number): void {
    const fitting = this.offers.filter((offer) => fitsOffer(offer, shardBytes, duration, price)).length;
    const slots = Math.min(order.total_slots, fitting);
    for (let i = 1; i <= slots; i += 1) setTimeout(() => this.matchSlot(order.order_id), 150 * i);
  }

  private matchSlot(orderId: string): void {
    const order = this.files.find((entry) => entry.order_id === orderId);
    if (!order || order.open_slots === 0) return;
    order.matched_slots += 1;
    order.open_slots -= 1;
    const first = Math.floor((this.clock - GENESIS) / PERIOD_LEN) + 1;
    order.expires_at = contractEndTime(GENESIS, PERIOD_LEN, { first, checks: order.checks, step: order.step });
    if (order.open_slots === 0) order.status = "stored";
    this.emit("node://order-progress", {
      order_id: orderId,
      stage: order.open_slots === 0 ? "matched" : "matching",
      matched_slots: order.matched_slots,
      total_slots: order.total_slots,
    });
  }
}
