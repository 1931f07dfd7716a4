// The simulated node's sample world: one frozen moment on a test chain, addresses and transaction
// hashes made from small integer seeds, and the sample records. The builders return new records on
// every call, so what one simulated node changes never reaches another.
import { roundHalfUp } from "../format";
import { fill, sentence } from "./sentences";
import type {
  BookOffer,
  CompensationRecord,
  Disk,
  HostContractRow,
  NetworkParams,
  OpenOrder,
  OwnOffer,
  PendingUpload,
  PriceHistoryPoint,
  ProofAlert,
  RetrievalChallengeRecord,
  StorageFolder,
  StorageOrder,
  WalletActivityRow,
} from "../node/views";

export const NOW = 1_790_931_600;
export const PERIOD_LEN = 300;
export const CURRENT_PERIOD = 60_000;
export const GENESIS = 1_790_931_480 - CURRENT_PERIOD * PERIOD_LEN;
export const NEXT_CHECK = 1_790_931_780;
export const SAMPLE_STEP = 864;
export const BLOCK_NUMBER = 198_442_017;
export const PEERS = 23;
export const TX_GAS = "2600000000000";
export const SEND_GAS = "1400000000000";
export const MARKET_ADDRESS = "0xc10d7e5a2f0a3b1e9d4c6b8a7e0f1d2c3b4a5e6f";
export const USDG_ADDRESS = "0x5fd84259d66cd46123540766be93dfe6d43130d7";

const DAY = 86_400;
const PERIODS_PER_DAY = DAY / PERIOD_LEN;

const daysAgo = (days: number) => NOW - days * DAY;
const periodsOfDays = (days: number) => days * PERIODS_PER_DAY;

// `x` scaled by 10^places and rounded half up, from its decimal form, so 0.0399 gives 39900
// exactly where binary arithmetic could land a hair below.
function scaled(x: number, places: number): bigint {
  return BigInt(roundHalfUp(x, places).replace(".", ""));
}

export function usdgUnits(x: number): string {
  return scaled(x, 6).toString();
}

const gb = (x: number) => Number(scaled(x, 9));
const tb = (x: number) => Number(scaled(x, 12));

export function sampleAddress(seed: number): string {
  let t = Math.imul(seed, 2_654_435_761) >>> 0;
  let digits = "";
  for (let i = 0; i < 40; i += 1) {
    t = (Math.imul(t, 1_103_515_245) + 12_345) >>> 0;
    digits += ((t >>> 16) & 15).toString(16);
  }
  return `0x${digits}`;
}

export function sampleTxHash(seed: number): string {
  return `0x${sampleAddress(seed).slice(2)}${sampleAddress(seed + 7).slice(2, 26)}`;
}

export function sampleNetworkParams(testnet: boolean): NetworkParams {
  return {
    period_len: PERIOD_LEN,
    window_len: 270,
    retrieval_deadline: 180,
    retrieval_cooldown: 180,
    retrieval_refund: "50000",
    usdg_address: USDG_ADDRESS,
    market_address: MARKET_ADDRESS,
    testnet,
  };
}

// price (USDG per TB·30d), capacity (TB), max duration (days), tolerance, automatic matching
const OFFERS: [number, number, number, number, boolean][] = [
  [3.2, 4, 365, 500, true],
  [3.45, 1.2, 180, 300, true],
  [3.6, 12, 365, 0, true],
  [3.75, 0.8, 90, 500, true],
  [3.9, 2.5, 365, 1000, true],
  [4.1, 6, 180, 300, true],
  [4.25, 0.4, 365, 200, true],
  [4.4, 9.5, 365, 500, true],
  [4.5, 1.6, 90, 0, false],
  [4.6, 3, 365, 500, true],
  [4.8, 20, 730, 1000, true],
  [5.05, 0.9, 180, 500, true],
  [5.3, 2.2, 365, 300, true],
  [5.6, 5, 365, 0, true],
  [6.2, 1, 90, 500, true],
  [7.9, 15, 730, 1500, true],
];

export function sampleOffers(): BookOffer[] {
  return OFFERS.map(([price, capacity, days, tolerance, autoMatch], i) => ({
    provider: sampleAddress(100 + i),
    price: usdgUnits(price),
    capacity_bytes: tb(capacity),
    max_duration: periodsOfDays(days),
    tolerance_bps: tolerance,
    auto_match: autoMatch,
    posted_at: NOW - 3917 * (i + 1),
  }));
}

// price, duration (days), shard size (GB), open slots, total slots
const OPEN_ORDERS: [number, number, number, number, number][] = [
  [4.9, 90, 120, 2, 6],
  [4.4, 180, 48, 5, 12],
  [3.8, 90, 2.5, 6, 6],
  [3.1, 365, 700, 9, 12],
  [2.6, 90, 15, 3, 6],
];

export function sampleOpenOrders(): OpenOrder[] {
  return OPEN_ORDERS.map(([price, days, shardGb, open, total], i) => ({
    order_id: String(9041 + 7 * i),
    owner: sampleAddress(300 + i),
    price: usdgUnits(price),
    duration: periodsOfDays(days),
    shard_bytes: gb(shardGb),
    open_slots: open,
    total_slots: total,
    placed_at: NOW - 5400 * (i + 1),
  }));
}

export interface SampleTrade {
  price: string;
  bytes: number;
  ageSeconds: number;
}

// The market's trades of the last 24 hours, newest first.
export const RECENT_TRADES: readonly SampleTrade[] = [
  { price: usdgUnits(4.2), bytes: gb(180), ageSeconds: 3_600 },
  { price: usdgUnits(3.9), bytes: gb(420), ageSeconds: 9_000 },
  { price: usdgUnits(4.6), bytes: gb(60), ageSeconds: 30_000 },
  { price: usdgUnits(4.0), bytes: gb(900), ageSeconds: 50_000 },
];

// age in days, price in USDG; oldest first
const HISTORY: readonly [number, number][] = [
  [29.6, 3.55], [29.5, 3.55], [27.2, 3.7], [25.8, 3.62], [25.7, 3.62], [23.1, 3.8], [21.4, 3.74],
  [19.9, 3.9], [19.8, 3.9], [17.3, 3.85], [15.6, 4.05], [13.2, 3.95], [11.9, 4.1], [11.8, 4.1],
  [9.4, 4.3], [7.7, 4.15], [6.1, 4.0], [4.6, 4.25], [3.2, 4.35], [2.4, 4.1], [1.6, 3.95],
];

export function samplePriceHistory(withTrades: boolean): PriceHistoryPoint[] {
  const points = HISTORY.map(([days, price]) => ({ at: NOW - Math.round(days * DAY), price: usdgUnits(price) }));
  if (withTrades) {
    for (const trade of [...RECENT_TRADES].reverse()) points.push({ at: NOW - trade.ageSeconds, price: trade.price });
  }
  return points;
}

// The market the simulated node mirrors: the sample one above, or one of the sizes the screens
// are checked at. A small market has the few offers and tiny prices of a fresh test network; a
// large one hundreds of offers and orders and thousands of matches, at prices up to 1,000,000
// USDG; an empty one nothing at all.
export type MarketSize = "sample" | "small" | "large" | "empty";

export interface SampleMarket {
  offers: BookOffer[];
  openOrders: OpenOrder[];
  history: PriceHistoryPoint[];
  trades: SampleTrade[];
}

function smallMarket(): SampleMarket {
  const prices = [0.00095, 0.001, 0.00125];
  return {
    offers: prices.map((price, i) => ({
      provider: sampleAddress(600 + i), price: usdgUnits(price), capacity_bytes: gb(1 + i), max_duration: periodsOfDays(365),
      tolerance_bps: 500, auto_match: true, posted_at: NOW - 600 * (i + 1),
    })),
    openOrders: [{ order_id: "12", owner: sampleAddress(650), price: usdgUnits(0.001), duration: periodsOfDays(30),
      shard_bytes: 1_048_576, open_slots: 1, total_slots: 3, placed_at: NOW - 120 }],
    // Three matches within a few minutes, as a first order on a fresh network gives.
    history: [0.001, 0.001, 0.00103].map((price, i) => ({ at: NOW - 300 + 60 * i, price: usdgUnits(price) })),
    trades: [{ price: usdgUnits(0.00103), bytes: 1_048_576, ageSeconds: 240 }],
  };
}

function largeMarket(): SampleMarket {
  const offers = Array.from({ length: 400 }, (_, i) => ({
    provider: sampleAddress(2_000 + i), price: usdgUnits(0.5 + 2_500 * i), capacity_bytes: tb(1 + (i % 40)),
    max_duration: periodsOfDays([90, 180, 365, 730][i % 4]!), tolerance_bps: 100 * (i % 10), auto_match: i % 7 !== 3,
    posted_at: NOW - 97 * (i + 1),
  }));
  const openOrders = Array.from({ length: 150 }, (_, i) => ({
    order_id: String(20_000 + i), owner: sampleAddress(3_000 + i), price: usdgUnits(1_000_000 - 6_000 * i),
    duration: periodsOfDays([30, 90, 365][i % 3]!), shard_bytes: gb(1 + (i % 90) * 11), open_slots: 1 + (i % 12),
    total_slots: 12, placed_at: NOW - 311 * (i + 1),
  }));
  // A price that wanders between about 100,000 and 900,000 over the month, a little apart each match.
  const history = Array.from({ length: 3_000 }, (_, i) => ({
    at: NOW - (3_000 - i) * 851,
    price: usdgUnits(Math.round(500_000 + 400_000 * Math.sin(i / 400) + ((i * 7_919) % 101) * 300)),
  }));
  const trades = [0, 1, 2, 3].map((i) => ({ price: usdgUnits(250_000 * (i + 1)), bytes: tb(2 + i), ageSeconds: 3_000 * (i + 1) }));
  return { offers, openOrders, history, trades };
}

export function sampleMarket(size: MarketSize, matches: boolean): SampleMarket {
  if (size === "small") return smallMarket();
  if (size === "large") return largeMarket();
  if (size === "empty") return { offers: [], openOrders: [], history: [], trades: [] };
  return {
    offers: sampleOffers(),
    openOrders: sampleOpenOrders(),
    history: samplePriceHistory(matches),
    trades: matches ? [...RECENT_TRADES] : [],
  };
}

interface OrderRow {
  order_id: string;
  name: string;
  size_bytes: number;
  status: StorageOrder["status"];
  k: number;
  matched: number;
  open: number;
  days: number;
  checks: number;
  price: number;
  created: number;
  expires: number | null;
  paid?: number;
  refunded?: number;
  locked?: number;
  public?: boolean;
}

const ORDERS: readonly OrderRow[] = [
  { order_id: "8712", name: "q3-2026-audit-report.pdf", size_bytes: 38_400_000, status: "stored", k: 2, matched: 6, open: 0,
    days: 365, checks: 122, price: 4.2, created: daysAgo(41), expires: 1_818_925_200, paid: 0.004871, locked: 0.043214 },
  { order_id: "8650", name: "token-prospectus-v2.pdf", size_bytes: 12_900_000, status: "stored", k: 2, matched: 6, open: 0,
    days: 365, checks: 122, price: 4.0, created: daysAgo(63), expires: 1_817_024_400, paid: 0.002118, locked: 0.012384,
    public: true },
  { order_id: "9033", name: "model-weights-7b.safetensors", size_bytes: gb(640), status: "matching", k: 4, matched: 9, open: 3,
    days: 90, checks: 30, price: 4.6, created: daysAgo(2), expires: 1_798_534_800, paid: 0.66, locked: 13.25 },
  { order_id: "8801", name: "customer-archive-2025.tar", size_bytes: gb(1820), status: "at_risk", k: 4, matched: 12, open: 0,
    days: 180, checks: 60, price: 3.9, created: daysAgo(27), expires: 1_804_150_800, paid: 10.41, refunded: 3.284,
    locked: 63.88 },
  { order_id: "7420", name: "legal-scans-2024.zip", size_bytes: gb(7.3), status: "expired", k: 2, matched: 6, open: 0,
    days: 90, checks: 30, price: 4.8, created: daysAgo(120), expires: daysAgo(30), paid: 0.315 },
  { order_id: "9002", name: "drone-footage-raw.mov", size_bytes: gb(86), status: "cancelled", k: 4, matched: 0, open: 0,
    days: 90, checks: 30, price: 2.4, created: daysAgo(5), expires: null, refunded: 0.619 },
];

// A file's checks so far, a sample: one a slot and day since it was stored, the file at
// risk with two missed.
function sampleChecks(row: OrderRow): Pick<StorageOrder, "proofs_accepted" | "proofs_missed"> {
  if (row.matched === 0) return { proofs_accepted: 0, proofs_missed: 0 };
  const days = Math.max(0, Math.floor((NOW - row.created) / DAY));
  const missed = row.status === "at_risk" ? 2 : 0;
  return { proofs_accepted: Math.max(0, days - missed) * row.matched, proofs_missed: missed };
}

export function sampleFiles(): StorageOrder[] {
  return ORDERS.map((row) => ({
    order_id: row.order_id,
    name: row.name,
    size_bytes: row.size_bytes,
    created_at: row.created,
    expires_at: row.expires,
    price: usdgUnits(row.price),
    duration: periodsOfDays(row.days),
    step: SAMPLE_STEP,
    checks: row.checks,
    k: row.k,
    total_slots: 3 * row.k,
    matched_slots: row.matched,
    open_slots: row.open,
    paid: usdgUnits(row.paid ?? 0),
    refunded: usdgUnits(row.refunded ?? 0),
    ...sampleChecks(row),
    locked: usdgUnits(row.locked ?? 0),
    status: row.status,
    is_public: row.public ?? false,
    public_url: row.public ? `/public/${row.order_id}` : null,
    // One slot of the big upload was taken by a provider it was never sent to.
    unsent_slots: row.order_id === "9033" ? [{ slot: 4, provider: sampleAddress(740) }] : [],
    stalled_slots: [],
  }));
}

const fileName = (orderId: string) => ORDERS.find((row) => row.order_id === orderId)?.name ?? "";

export function sampleUploads(): PendingUpload[] {
  const upload = (fields: Partial<PendingUpload> & Pick<PendingUpload, "upload_id" | "name" | "size_bytes" | "status" | "created_at">): PendingUpload => ({
    order_id: null,
    kind: "file",
    percent: 0,
    error: null,
    price: usdgUnits(4.4),
    duration: periodsOfDays(90),
    k: 2,
    total_slots: 6,
    ...fields,
  });
  return [
    upload({ upload_id: "u4", name: "q4-board-pack.pdf", size_bytes: 92_400_000, status: "waiting", created_at: NOW - 60 }),
    upload({ upload_id: "u3", name: "site-survey-2026.tar", kind: "folder", size_bytes: 3_140_000_000, status: "preparing",
      percent: 42, k: 4, total_slots: 12, created_at: NOW - 300 }),
    upload({ upload_id: "u2", name: "tenant-ledger.xlsx", size_bytes: 4_800_000, status: "failed",
      error: sentence.file_changed_while_prepared, created_at: NOW - 3_600 }),
    upload({ upload_id: "u1", name: "lease-scans.zip", size_bytes: 720_000_000, status: "interrupted", created_at: NOW - DAY }),
  ];
}

export function sampleCompensations(): CompensationRecord[] {
  const missedAt = NOW - 2 * DAY - 3_000;
  const missed = { order_id: "8801", file_name: fileName("8801"), slot: 7, provider: sampleAddress(107), period: 58_560,
    reason: "missed_proof", tx_hash: sampleTxHash(901), at: missedAt };
  return [
    { id: "c1", kind: "first_miss", ...missed, amount: usdgUnits(3.194) },
    { id: "c2", kind: "period_refund", ...missed, amount: usdgUnits(0.0399) },
    { id: "c3", kind: "retrieval_refund", order_id: "8801", file_name: fileName("8801"), slot: 3, provider: sampleAddress(103),
      period: 59_982, reason: "retrieval_opened", amount: usdgUnits(0.05), tx_hash: sampleTxHash(902), at: 1_790_926_200 },
    { id: "c4", kind: "cancel_refund", order_id: "9002", file_name: fileName("9002"), slot: null, provider: null, period: null,
      reason: "cancelled", amount: usdgUnits(0.619), tx_hash: sampleTxHash(903), at: daysAgo(4) },
  ];
}

export function sampleChallenges(): RetrievalChallengeRecord[] {
  const challenge = (challenge_id: string, status: RetrievalChallengeRecord["status"], order_id: string, slot: number,
    providerSeed: number, leaf_count: number, leaf_start: number, opened_at: number): RetrievalChallengeRecord => ({
    challenge_id, order_id, file_name: fileName(order_id), slot, provider: sampleAddress(providerSeed), leaf_start,
    leaf_count, opened_at, deadline: opened_at + DAY, status, refund: usdgUnits(0.05),
  });
  return [
    challenge("311", "open", "8801", 3, 103, 128, 1_048_576, 1_790_926_200),
    challenge("298", "answered", "8712", 1, 111, 64, 2_048, daysAgo(9)),
    challenge("276", "missed", "8801", 7, 107, 128, 77_000, daysAgo(14)),
  ];
}

// A Windows drive's root is open to its users, so the folder is proposed at the top of each drive.
const DISKS: readonly Disk[] = [
  { path: "C:\\", label: "System (C:)", total_bytes: gb(512), free_bytes: gb(118), suggested_folder: "C:\\VortanStorage" },
  { path: "D:\\", label: "Data (D:)", total_bytes: gb(2_000), free_bytes: gb(1_412), suggested_folder: "D:\\VortanStorage" },
  { path: "E:\\", label: "Backup (E:)", total_bytes: gb(4_000), free_bytes: gb(3_650), suggested_folder: "E:\\VortanStorage" },
];

export function sampleDisks(): Disk[] {
  return DISKS.map((disk) => ({ ...disk }));
}

export function sampleStorage(): StorageFolder {
  return { path: "D:\\VortanStorage\\vortan-storage", allocated_bytes: gb(800), used_bytes: gb(312), disk_free_bytes: gb(1_412) };
}

export function sampleOwnOffer(provider: string): OwnOffer {
  return {
    provider,
    price: usdgUnits(4.4),
    capacity_bytes: gb(488),
    max_duration: periodsOfDays(365),
    tolerance_bps: 500,
    auto_match: true,
    posted_at: daysAgo(12),
    used_bytes: gb(312),
  };
}

export function bookEntry(offer: OwnOffer): BookOffer {
  const { used_bytes: _held, ...entry } = offer;
  return entry;
}

interface ContractRow {
  status: HostContractRow["status"];
  shardGb: number;
  collateral: number;
  remaining?: number;
  earned: number;
  speed: [number, number | null, number];
  extra?: Partial<HostContractRow>;
}

const CONTRACTS: readonly ContractRow[] = [
  { status: "active", shardGb: 96, collateral: 2.53, earned: 0.84, speed: [0.31, 1, 1204] },
  { status: "missed_once", shardGb: 60, collateral: 1.58, remaining: 1.106, earned: 0.39, speed: [0, null, 0],
    extra: { miss_count: 1 } },
  { status: "active", shardGb: 120, collateral: 3.31, earned: 0.41, speed: [0.12, 3, 512],
    extra: { price: usdgUnits(4.6), started_at: daysAgo(9), first_period: 57_408, expires_at: 1_805_706_000 } },
  { status: "active", shardGb: 36, collateral: 1.06, earned: 0.21, speed: [0.01, 4, 88] },
  { status: "ended", shardGb: 18, collateral: 0.24, earned: 0.29, speed: [0.05, 2, 340],
    extra: { withdrawable: true, duration: periodsOfDays(90), checks: 30, started_at: daysAgo(93), expires_at: daysAgo(3) } },
  { status: "terminated", shardGb: 25, collateral: 0.66, remaining: 0, earned: 0.08, speed: [0, null, 0],
    extra: { miss_count: 2, expires_at: daysAgo(20) } },
  { status: "withdrawn", shardGb: 12, collateral: 0.16, remaining: 0, earned: 0.19, speed: [0.04, 2, 340],
    extra: { duration: periodsOfDays(90), checks: 30, started_at: daysAgo(130), expires_at: daysAgo(40) } },
];

export function sampleContracts(): HostContractRow[] {
  return CONTRACTS.map((row, index) => {
    const i = index + 1;
    const [speedReward, speedRank, speedPoints] = row.speed;
    return {
      order_id: String(8500 + 37 * i),
      slot: (5 * i) % 12,
      owner: sampleAddress(400 + i),
      shard_bytes: gb(row.shardGb),
      price: usdgUnits(4.4),
      first_period: CURRENT_PERIOD - 20 * SAMPLE_STEP,
      duration: periodsOfDays(180),
      step: SAMPLE_STEP,
      checks: 60,
      started_at: daysAgo(60),
      expires_at: 1_801_299_600,
      status: row.status,
      collateral: usdgUnits(row.collateral),
      collateral_remaining: usdgUnits(row.remaining ?? row.collateral),
      earned: usdgUnits(row.earned),
      speed_reward: usdgUnits(speedReward),
      speed_rank: speedRank,
      speed_points: speedPoints,
      miss_count: 0,
      withdrawable: false,
      ...row.extra,
    };
  });
}

export function sampleAlerts(): ProofAlert[] {
  return [
    {
      id: "a-check-1",
      kind: "proof_missed",
      severity: "critical",
      period: 59_424,
      step: SAMPLE_STEP,
      owner: sampleAddress(402),
      order_id: "8574",
      // As the node tells a check missed while the wallet was locked.
      message: [
        fill(sentence.miss_counted_no_proof, 59_424, `order 8574 slot ${(5 * 2) % 12}`),
        sentence.first_miss_cost_one,
        sentence.keep_unlocked_to_prove,
      ].join(" "),
      at: daysAgo(2),
      deadline: null,
    },
  ];
}

export function sampleActivity(): WalletActivityRow[] {
  const first = daysAgo(2);
  const row = (seed: number, kind: string, token: string, amount: string, counterparty: string, at: number) =>
    ({ tx_hash: sampleTxHash(seed), kind, token, amount, counterparty, at });
  return [
    row(1001, "compensation", "USDG", usdgUnits(3.194), MARKET_ADDRESS, first),
    row(1002, "payment", "USDG", usdgUnits(0.33), MARKET_ADDRESS, first - 9_000),
    row(1003, "order_locked", "USDG", usdgUnits(13.25), MARKET_ADDRESS, first - 20_000),
    row(1004, "received", "ETH", "20000000000000000", sampleAddress(77), daysAgo(6)),
    row(1005, "sent", "USDG", usdgUnits(25), sampleAddress(78), daysAgo(9)),
    row(1006, "received", "USDG", usdgUnits(500), sampleAddress(79), daysAgo(30)),
  ];
}
