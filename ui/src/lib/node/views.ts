// The node's views and records as they travel to the interface: JSON as the node builds it.
// Amounts are decimal text of whole base units (USDG with 6 decimals, ETH in wei) and become
// BigInt only where the interface computes with them; times are whole Unix seconds; durations are
// periods; prices are USDG base units per TB per 30 days.

export type Amount = string;
export type WalletKind = "in_node" | "metamask";
export type MarketPriceSource = "matched_24h" | "lowest_offer" | "none";

// A page of the node that waits for the user to act in MetaMask, and its address.
export interface BridgePage {
  kind: "metamask_tx" | "metamask_sign" | "metamask_connect";
  url: string;
}

export interface StatusView {
  version: string;
  platform: string;
  online: boolean;
  peers: number;
  // The relay figures are not read by the interface; the simulated node leaves them out.
  relay?: { configured: unknown; servers: unknown; reachable: unknown };
  chain_id: number;
  network_name: string;
  block_number: number;
  // The browser-wallet pages that wait for the user, oldest first.
  bridge_pages: BridgePage[];
  onboarded: boolean;
  wallet: { kind: WalletKind; address: string } | null;
  hosting_enabled: boolean;
  hosting_paused: string | null;
  // While hosting waits for the wallet: when the market counted a check missed meanwhile.
  missed_check_at: number | null;
  // Whether the offer takes part in automatic matching on chain; null without an offer.
  offer_auto_match: boolean | null;
  // Missed-proof reports turned down or left unanswered in MetaMask that wait to be asked again.
  reports_awaiting_approval: number;
  // Missed-proof reports whose send failed otherwise (no ETH for gas, a refusing endpoint), which
  // every scan and claim sends again, and the node's sentence for why the oldest was not sent.
  reports_unsent: number;
  report_unsent_reason: string | null;
  // The hosting screen's last check, as the host state's `last_proof`: a proof accepted later
  // may change nothing else, and the status tells it.
  last_proof: LastProof | null;
  wsl: { required: boolean; installed: boolean };
  locks: { wallet: boolean; root_key: boolean };
  backup: { confirmed: boolean; confirm_indices: number[] | null };
  next_check: number | null;
}

export interface NetworkParams {
  period_len: number;
  window_len: number;
  retrieval_deadline: number;
  retrieval_cooldown: number;
  retrieval_refund: Amount;
  usdg_address: string;
  market_address: string;
  testnet: boolean;
}

// How the chain endpoint met the node's own last request: "refusing" for its rate, or not at all.
export type EndpointState = "answering" | "refusing" | "not_answering" | "unknown";

export interface KeyFigures {
  online: boolean;
  endpoint: EndpointState;
  peers: number;
  market_price: Amount | null;
  market_price_source: MarketPriceSource;
  active_contracts_renter: number;
  active_files: number;
  active_contracts_provider: number;
  total_spent: Amount;
  total_compensated: Amount;
  total_earned: Amount;
  total_speed_reward: Amount;
}

export interface WalletView {
  kind: WalletKind;
  address: string;
  chain_id: number;
  usdg: Amount;
  eth: Amount;
}

export interface WalletActivityRow {
  tx_hash: string;
  kind: string;
  token: string;
  amount: Amount;
  counterparty: string | null;
  at: number;
}

export interface BookOffer {
  provider: string;
  price: Amount;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
  auto_match: boolean;
  posted_at: number;
}

export interface OpenOrder {
  order_id: string;
  owner: string;
  price: Amount;
  duration: number;
  shard_bytes: number;
  open_slots: number;
  total_slots: number;
  placed_at: number;
}

export interface OrderBook {
  offers: BookOffer[];
  open_orders: OpenOrder[];
  market_price: Amount | null;
  market_price_source: MarketPriceSource;
  matched_bytes_24h: number;
  updated_at: number;
}

export interface PriceHistoryPoint {
  at: number;
  price: Amount;
}

export type UploadStatus = "waiting" | "preparing" | "placing" | "confirm_metamask" | "failed" | "interrupted";
export type UploadKind = "file" | "folder";

export interface PendingUpload {
  order_id: null;
  upload_id: string;
  name: string;
  kind: UploadKind;
  size_bytes: number;
  created_at: number;
  status: UploadStatus;
  percent: number;
  error: string | null;
  price: Amount;
  duration: number;
  k: number;
  total_slots: number;
}

export type OrderStatus = "matching" | "stored" | "at_risk" | "expired" | "cancelled";

export interface StorageOrder {
  order_id: string;
  name: string;
  size_bytes: number;
  created_at: number;
  expires_at: number | null;
  price: Amount;
  duration: number;
  step: number;
  checks: number;
  k: number;
  total_slots: number;
  matched_slots: number;
  open_slots: number;
  paid: Amount;
  refunded: Amount;
  // The proofs of the file's slots the market accepted, and its checks past their window without one.
  proofs_accepted: number;
  proofs_missed: number;
  locked: Amount;
  status: OrderStatus;
  is_public: boolean;
  public_url: string | null;
  // Slots taken on chain by a provider that never received the slot's shard from this node.
  unsent_slots: UnsentSlot[];
  // Open slots whose every send failed, none under way, long after the order was placed.
  stalled_slots: StalledSlot[];
}

export interface UnsentSlot {
  slot: number;
  provider: string;
}

export interface StalledSlot {
  slot: number;
  providers: number; // the providers its shard was sent to
  retrying: boolean; // one of them is to be asked again
}

// What a check of a slot's holder came to: answered directly, a challenge opened on chain, or
// refused because the holder was checked lately.
export interface ChallengeOutcome {
  outcome: "answered_offchain" | "opened" | "cooldown";
  challenge_id: number | null;
  leaf_start: number;
  leaf_count: number;
}

export type FileEntry = PendingUpload | StorageOrder;
export type FilesView = FileEntry[];

export interface CompensationRecord {
  id: string;
  kind: string;
  order_id: string;
  file_name: string;
  slot: number | null;
  provider: string | null;
  period: number | null;
  reason: string;
  amount: Amount;
  tx_hash: string;
  at: number;
}

export interface RetrievalChallengeRecord {
  challenge_id: string;
  order_id: string;
  file_name: string;
  slot: number;
  provider: string | null;
  leaf_start: number;
  leaf_count: number;
  opened_at: number | null;
  deadline: number;
  status: "open" | "answered" | "missed";
  refund: Amount;
}

export interface StorageFolder {
  path: string;
  allocated_bytes: number;
  used_bytes: number;
  disk_free_bytes: number;
}

export interface OwnOffer extends BookOffer {
  used_bytes: number;
}

export interface ProofAlert {
  id: string;
  kind: "proof_missed" | "slashed" | "proof_late_risk" | "storage_folder" | "retrieval_open" | "webrtc_missing";
  severity: "critical" | "warning";
  period: number;
  step: number;
  owner: string;
  order_id: string | null;
  message: string;
  at: number;
  deadline: number | null;
}

export type HostBlocker = "metamask_wallet" | "wsl_missing" | "no_storage";

export interface HostState {
  enabled: boolean;
  // Why hosting waits, in words (a locked wallet), while it does.
  paused: string | null;
  blockers: HostBlocker[];
  storage: StorageFolder | null;
  offer: OwnOffer | null;
  collateral_locked: Amount;
  earned_total: Amount;
  speed_reward_total: Amount;
  alerts: ProofAlert[];
  last_proof: LastProof | null;
  // The Auto-match the user chose for the offer, kept while the node holds the offer out of
  // matching (null without an offer), and what holds an "on" back meanwhile.
  auto_match_wanted: boolean | null;
  auto_match_waits: string | null;
}

export interface LastProof {
  period: number;
  step: number;
  at: number;
  ok: boolean;
  // False for a check the market counted missed that no proof of this node went out for (the
  // wallet locked through it): told as a missed check, not as a proof that failed.
  sent: boolean;
}

export type ContractStatus = "active" | "missed_once" | "ended" | "terminated" | "withdrawn";

export interface HostContractRow {
  order_id: string;
  slot: number;
  owner: string;
  shard_bytes: number;
  price: Amount;
  first_period: number;
  duration: number;
  step: number;
  checks: number;
  started_at: number;
  expires_at: number;
  status: ContractStatus;
  collateral: Amount;
  collateral_remaining: Amount;
  earned: Amount;
  speed_reward: Amount;
  speed_rank: number | null;
  speed_points: number;
  miss_count: number;
  withdrawable: boolean;
}

export interface Disk {
  path: string;
  label: string;
  total_bytes: number;
  free_bytes: number;
  // The folder the node proposes for the storage on this disk: one the account can make.
  suggested_folder: string;
}

export interface OrderQuote {
  k: number;
  n: number;
  shard_bytes: number;
  duration: number;
  step: number;
  checks: number;
  price: Amount;
  per_check: Amount;
  slot_price: Amount;
  total_cost: Amount;
  fitting_offers: number;
  market_available: boolean;
  // Seconds each provider has to take its shard, and the bytes a second the node's sends reached
  // lately (null before it has sent a shard large enough to measure).
  send_window: number;
  send_rate: number | null;
  est_gas: Amount;
}

export interface UploadInspection {
  path: string;
  name: string;
  kind: UploadKind;
  size_bytes: number;
  file_count: number;
  encrypted_bytes: number;
  k: number;
  n: number;
  shard_bytes: number;
  estimated: boolean;
}

export interface PickedSource {
  path: string;
  name: string;
  size_bytes: number;
  file_count: number;
  kind: UploadKind;
}

export interface OfferPreviewView {
  floor_price: Amount;
  collateral: Amount;
  revenue_min: Amount;
  revenue_max: Amount;
  est_gas: Amount;
}

export interface TxOutcome {
  tx_hash: string;
  gas_paid: Amount;
}

export interface NewPhrase {
  recovery_phrase: string[];
  confirm_indices: number[];
}

// Event payloads.

export interface OrderProgress {
  order_id: string;
  stage: "matching" | "matched" | "sending_shards" | "failed";
  matched_slots: number;
  total_slots: number;
}

export interface UploadProgress {
  upload_id: string;
  status: UploadStatus | null;
  percent: number;
  order_id: string | null;
  error: string | null;
}

export interface DownloadProvider {
  provider: string;
  slot: number;
  state: "requested" | "delivered" | "mismatch" | "cancelled" | "timeout";
  ms: number | null;
}

export interface DownloadProgress {
  job_id: string;
  order_id: string;
  shards_received: number;
  shards_needed: number;
  providers: DownloadProvider[];
  done: boolean;
  saved_to: string | null;
  error?: string;
}
