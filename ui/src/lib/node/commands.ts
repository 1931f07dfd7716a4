// The interface's whole dependence on the node in one list: the 44 commands it invokes, each with
// the `req` it sends and the result it gets, and the eight `node://` events it listens to.
import type {
  Amount,
  ChallengeOutcome,
  CompensationRecord,
  Disk,
  DownloadProgress,
  FilesView,
  HostContractRow,
  HostState,
  KeyFigures,
  NetworkParams,
  NewPhrase,
  OfferPreviewView,
  OrderBook,
  OrderProgress,
  OrderQuote,
  OwnOffer,
  PendingUpload,
  PickedSource,
  PriceHistoryPoint,
  ProofAlert,
  RetrievalChallengeRecord,
  StatusView,
  StorageFolder,
  TxOutcome,
  UploadInspection,
  UploadProgress,
  WalletActivityRow,
  WalletView,
} from "./views";

export type Pricing = { mode: "market"; slippage_bps: number } | { mode: "manual"; price: Amount };

export interface OfferTermsRequest {
  price: Amount;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
}

interface Command<Req, Result> {
  req: Req;
  result: Result;
}

// `undefined` as the request: the command is sent without `req`.
export interface Commands {
  get_status: Command<undefined, StatusView>;
  get_network_params: Command<undefined, NetworkParams>;
  get_kpis: Command<undefined, KeyFigures>;
  open_url: Command<{ url: string }, void>;
  unlock_wallet: Command<{ password: string }, WalletView>;
  import_wallet: Command<
    { private_key: string; password: string } | { recovery_phrase: string[]; password: string },
    WalletView
  >;
  import_files_key: Command<{ recovery_phrase: string[]; password: string }, { ok: boolean }>;
  create_wallet: Command<{ password: string; replace?: boolean }, NewPhrase & { address: string }>;
  connect_metamask: Command<undefined, { bridge_url: string }>;
  create_files_key: Command<{ password: string; replace?: boolean }, NewPhrase>;
  confirm_backup: Command<{ words: string[] }, { ok: boolean }>;
  finish_onboarding: Command<undefined, StatusView>;
  get_wallet: Command<undefined, WalletView>;
  list_wallet_activity: Command<undefined, WalletActivityRow[]>;
  estimate_send: Command<{ token: string; to: string; amount: Amount }, { gas: Amount }>;
  send_token: Command<{ token: string; to: string; amount: Amount }, TxOutcome>;
  get_order_book: Command<{ min_duration?: number }, OrderBook>;
  get_price_history: Command<undefined, PriceHistoryPoint[]>;
  list_files: Command<{ query?: string }, FilesView>;
  pick_upload_source: Command<{ kind: "file" | "folder" }, PickedSource | null>;
  inspect_upload: Command<{ path: string }, UploadInspection>;
  quote_order: Command<{ shard_bytes: number; k: number; duration: number; pricing: Pricing }, OrderQuote>;
  start_upload: Command<{ path: string; k: number; price: Amount; duration: number }, PendingUpload>;
  // null once the upload is gone; the kept upload when MetaMask may still send its order.
  cancel_upload: Command<{ upload_id: string }, PendingUpload | null>;
  retry_upload: Command<{ upload_id: string }, PendingUpload | null>;
  remove_upload: Command<{ upload_id: string }, null>;
  cancel_order: Command<
    { order_id: string },
    TxOutcome & { refunded: Amount; cancelled_slots: number }
  >;
  download_file: Command<{ order_id: string; dest_dir: string | null }, { job_id: string; order_id: string }>;
  mark_public: Command<{ order_id: string }, TxOutcome & { public_url: string }>;
  list_compensations: Command<undefined, CompensationRecord[]>;
  // `failure`: why a report that was due could not be sent (null when every one was); such a
  // report is kept and tried again.
  claim_compensation: Command<
    undefined,
    { reported: number; received: Amount; sending: number; tx_hashes: string[]; failure: string | null }
  >;
  list_retrieval_challenges: Command<undefined, RetrievalChallengeRecord[]>;
  check_slot_holder: Command<{ order_id: string; slot: number }, ChallengeOutcome>;
  get_host_state: Command<undefined, HostState>;
  list_disks: Command<undefined, Disk[]>;
  set_storage_location: Command<{ path: string; allocated_bytes: number }, StorageFolder>;
  remove_storage_location: Command<undefined, { affected_contracts: number; collateral_at_risk: Amount }>;
  set_hosting_enabled: Command<{ enabled: boolean }, HostState>;
  preview_offer: Command<OfferTermsRequest, OfferPreviewView>;
  post_offer: Command<OfferTermsRequest & { auto_match: boolean }, TxOutcome & { offer?: OwnOffer }>;
  withdraw_offer: Command<undefined, TxOutcome>;
  // No transaction (tx_hash null) when the choice is only kept while the offer may not match.
  set_auto_match: Command<{ enabled: boolean }, { tx_hash: string | null; gas_paid: Amount; offer?: OwnOffer }>;
  list_host_contracts: Command<undefined, HostContractRow[]>;
  withdraw_collateral: Command<{ order_id: string; slot: number }, TxOutcome & { amount: Amount }>;
}

export type CommandName = keyof Commands;
export type RequestOf<C extends CommandName> = Commands[C]["req"];
export type ResultOf<C extends CommandName> = Commands[C]["result"];

export interface Events {
  "node://status": StatusView;
  "node://wallet-updated": WalletView;
  "node://order-progress": OrderProgress;
  // A dropped alert comes once more, marked cleared.
  "node://proof-alert": ProofAlert & { cleared?: boolean };
  "node://host-contract-updated": HostContractRow;
  "node://upload-progress": UploadProgress;
  "node://download-progress": DownloadProgress;
  "node://metamask-connected": { address: string };
}

export type EventName = keyof Events;
