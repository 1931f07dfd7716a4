// The simulated node's answer to each of the 44 commands: its checks in order, its result, its
// changes and its events. Every check comes before any change, so a failed command changes nothing.
import {
  MAX_ORDER_PERIODS,
  formatEth,
  formatUsdg,
  marketPriceFor,
  offerPreview,
  orderTerms,
  sendWindowSeconds,
  slotCount,
  toAmount,
  withSlippage,
} from "../format";
import { NODE_SUBFOLDER, gigabytesExact, joinPath } from "../host/rules";
import type { CommandName, RequestOf, ResultOf } from "../node/commands";
import type { CompensationRecord, PendingUpload, StorageOrder, TxOutcome } from "../node/views";
import { MockNode, PHRASES, WALLET_SEEDS, fail, fitsOffer, normalisePhrase, planOf, sum, type Phrase } from "./node";
import { fill, sentence } from "./sentences";
import {
  PEERS,
  PERIOD_LEN,
  SEND_GAS,
  TX_GAS,
  bookEntry,
  sampleAddress,
  sampleNetworkParams,
  sampleTxHash,
} from "./sample";

type Handler<C extends CommandName> = (node: MockNode, req: Exclude<RequestOf<C>, undefined>) => ResultOf<C>;
export type Handlers = { [C in CommandName]: Handler<C> };

const MIN_PASSWORD_CHARS = 8;
const CLAIM_AMOUNT = 2_236_000n;
const SEND_FEE = BigInt(SEND_GAS);
const PLACE_FEE = BigInt(TX_GAS);
const BRIDGE_URL = "http://127.0.0.1:47615/bridge/metamask";
const METAMASK_CONNECT_MS = 500;
const DOWNLOAD_REPORT_MS = 120;
const DOWNLOADS_FOLDER = "C:\\Users\\me\\Downloads";
const LIVE_ORDERS: readonly StorageOrder["status"][] = ["stored", "matching", "at_risk"];

function passwordRule(password: unknown): string {
  const text = typeof password === "string" ? password : "";
  if ([...text].length < MIN_PASSWORD_CHARS) fail("INVALID_INPUT", sentence.short_password);
  return text;
}

function requireMetamask(node: MockNode): void {
  if (node.walletKind !== "metamask") fail("INVALID_INPUT", sentence.files_phrase_only_for_metamask);
}

function isWordList(value: unknown, ...lengths: number[]): value is unknown[] {
  return Array.isArray(value) && lengths.includes(value.length);
}

const words = (phrase: Phrase) => [...phrase.words];
const positions = (phrase: Phrase) => [...phrase.positions];

function addCompensation(node: MockNode, record: Omit<CompensationRecord, "id">): void {
  node.compensations.unshift({ id: node.id("c"), ...record });
}

export const handlers: Handlers = {
  // Views.
  get_status: (node) => node.statusView(),
  get_network_params: (node) => sampleNetworkParams(node.s.testnet),
  get_kpis: (node) => {
    const live = node.files.filter((order) => LIVE_ORDERS.includes(order.status));
    const providing = node.contracts.filter((row) => row.status === "active" || row.status === "missed_once");
    return {
      online: true,
      endpoint: "answering",
      peers: PEERS,
      ...node.market(),
      active_contracts_renter: live.reduce((count, order) => count + order.matched_slots, 0),
      active_files: live.length,
      active_contracts_provider: providing.length,
      total_spent: sum(node.files.flatMap((order) => [order.paid, order.locked])),
      total_compensated: sum(node.compensations.map((record) => record.amount)),
      total_earned: sum(node.contracts.flatMap((row) => [row.earned, row.speed_reward])),
      total_speed_reward: sum(node.contracts.map((row) => row.speed_reward)),
    };
  },
  get_order_book: (node, req) => {
    const minDuration = req.min_duration ?? 0;
    const offers = node.offers
      .filter((offer) => offer.max_duration >= minDuration)
      .sort((a, b) => {
        const difference = toAmount(a.price) - toAmount(b.price);
        return difference !== 0n ? (difference < 0n ? -1 : 1) : a.posted_at - b.posted_at;
      });
    const openOrders = node.openOrders
      .filter((order) => order.open_slots > 0)
      .sort((a, b) => {
        const difference = toAmount(b.price) - toAmount(a.price);
        return difference === 0n ? 0 : difference < 0n ? -1 : 1;
      });
    return {
      offers,
      open_orders: openOrders,
      ...node.market(),
      matched_bytes_24h: node.trades.reduce((total, trade) => total + trade.bytes, 0),
      updated_at: node.clock,
    };
  },
  get_price_history: (node) => node.history,
  list_files: (node, req) => {
    const query = (req.query ?? "").trim().toLowerCase();
    const matches = (entry: { name: string }) => entry.name.toLowerCase().includes(query);
    return [...node.pending.filter(matches), ...node.files.filter(matches)];
  },
  list_compensations: (node) => [...node.compensations].sort((a, b) => b.at - a.at),
  list_retrieval_challenges: (node) => node.challenges,
  list_wallet_activity: (node) => node.activity,
  get_wallet: (node) => node.walletView(),
  estimate_send: () => ({ gas: SEND_GAS }),
  get_host_state: (node) => node.hostState(),
  list_disks: (node) => node.disks,
  list_host_contracts: (node) => node.contracts,
  inspect_upload: (_node, req) => planOf(String(req.path ?? "")),
  quote_order: (node, req) => quote(node, req),
  preview_offer: (_node, req) => {
    const preview = offerPreview({
      price: req.price,
      toleranceBps: req.tolerance_bps,
      maxDuration: req.max_duration,
      periodLen: PERIOD_LEN,
      capacityBytes: req.capacity_bytes,
    });
    return {
      floor_price: preview.floorPrice.toString(),
      collateral: preview.collateral.toString(),
      revenue_min: preview.revenueMin.toString(),
      revenue_max: preview.revenueMax.toString(),
      est_gas: TX_GAS,
    };
  },
  pick_upload_source: (_node, req) =>
    req.kind === "file"
      ? { path: "C:\\Users\\me\\Documents\\board-minutes-2026.pdf", name: "board-minutes-2026.pdf", kind: "file",
          size_bytes: 48_200_000, file_count: 1 }
      : { path: "C:\\Users\\me\\Pictures\\site-photos", name: "site-photos", kind: "folder", size_bytes: 3_140_000_000,
          file_count: 214 },
  open_url: (_node, req) => {
    if (!/^https:\/\//i.test(String(req.url ?? ""))) fail("INVALID_INPUT", sentence.only_https);
    return undefined;
  },

  // Set-up and wallet.
  create_wallet: (node, req) => {
    const password = passwordRule(req.password);
    if (node.walletKind === "in_node") {
      if (!req.replace) fail("INVALID_INPUT", sentence.wallet_exists);
      if (node.backupConfirmed) fail("INVALID_INPUT", sentence.wallet_confirmed);
    }
    const phrase = req.replace ? PHRASES.C : PHRASES.A;
    const address = sampleAddress(req.replace ? WALLET_SEEDS.replacement : WALLET_SEEDS.in_node);
    node.walletKind = "in_node";
    node.walletAddress = address;
    node.newPhrase(phrase.words, phrase.positions, password);
    node.statusEvent();
    return { address, recovery_phrase: words(phrase), confirm_indices: positions(phrase) };
  },
  import_wallet: (node, req) => {
    const password = passwordRule(req.password);
    const phraseWords = "recovery_phrase" in req ? req.recovery_phrase : undefined;
    const key = "private_key" in req && typeof req.private_key === "string" ? req.private_key.trim() : "";
    const usePhrase = isWordList(phraseWords, 12, 24);
    if (!usePhrase && !/^(0x)?[0-9a-fA-F]{64}$/.test(key)) {
      fail("INVALID_INPUT", sentence.wallet_secret_shape);
    }
    const normalised = usePhrase ? normalisePhrase(phraseWords) : null;
    const seed =
      normalised === normalisePhrase(PHRASES.A.words)
        ? WALLET_SEEDS.in_node
        : normalised === normalisePhrase(PHRASES.C.words)
          ? WALLET_SEEDS.replacement
          : WALLET_SEEDS.imported;
    const address = sampleAddress(seed);
    if (node.walletKind === "in_node" && address !== node.walletAddress && node.backupConfirmed) {
      fail("INVALID_INPUT", sentence.another_wallet);
    }
    node.walletKind = "in_node";
    node.walletAddress = address;
    node.importedSecret(password);
    node.statusEvent();
    return node.walletView();
  },
  connect_metamask: (node) => {
    setTimeout(() => {
      node.walletKind = "metamask";
      node.walletAddress = sampleAddress(WALLET_SEEDS.metamask);
      node.emit("node://metamask-connected", { address: node.walletAddress });
    }, METAMASK_CONNECT_MS);
    return { bridge_url: BRIDGE_URL };
  },
  create_files_key: (node, req) => {
    requireMetamask(node);
    const password = passwordRule(req.password);
    if (node.filesKey) {
      if (!req.replace) fail("INVALID_INPUT", sentence.files_phrase_exists);
      if (node.backupConfirmed) fail("INVALID_INPUT", sentence.files_phrase_confirmed);
    }
    const phrase = req.replace ? PHRASES.D : PHRASES.B;
    node.filesKey = true;
    node.filesPhrase = words(phrase);
    node.newPhrase(phrase.words, phrase.positions, password);
    node.statusEvent();
    return { recovery_phrase: words(phrase), confirm_indices: positions(phrase) };
  },
  import_files_key: (node, req) => {
    requireMetamask(node);
    const password = passwordRule(req.password);
    if (!isWordList(req.recovery_phrase, 12)) fail("INVALID_INPUT", sentence.files_phrase_word_count);
    const normalised = normalisePhrase(req.recovery_phrase);
    if (node.filesPhrase && normalised !== normalisePhrase(node.filesPhrase) && node.backupConfirmed) {
      fail("INVALID_INPUT", sentence.another_files_phrase);
    }
    node.filesKey = true;
    node.filesPhrase = normalised.split(" ");
    node.importedSecret(password);
    node.statusEvent();
    return { ok: true };
  },
  confirm_backup: (node, req) => {
    const { phrase, confirmIndices } = node;
    if (!phrase || !confirmIndices) fail("NOT_ONBOARDED", sentence.no_phrase_to_confirm);
    const given = Array.isArray(req.words) ? req.words : [];
    const right =
      given.length === 3 &&
      confirmIndices.every((position, i) => String(given[i] ?? "").trim().toLowerCase() === phrase[position - 1]);
    if (!right) return { ok: false };
    node.backupConfirmed = true;
    node.phrase = null;
    node.confirmIndices = null;
    node.statusEvent();
    return { ok: true };
  },
  finish_onboarding: (node) => {
    if (node.walletAddress === null) fail("NOT_ONBOARDED", sentence.no_wallet_to_confirm);
    if (!node.hasRootSource()) fail("NOT_ONBOARDED", sentence.metamask_needs_files_phrase);
    if (node.rootLocked) fail("NOT_ONBOARDED", sentence.key_locked);
    if (!node.backupConfirmed) fail("NOT_ONBOARDED", sentence.confirm_words);
    node.onboarded = true;
    if (node.walletKind === "metamask") {
      node.usdg = 1_284_520_000n;
      node.eth = 42_100_000_000_000_000n;
    } else {
      node.usdg = 250_000_000n;
      node.eth = 10_000_000_000_000_000n;
    }
    const status = node.statusView();
    node.emit("node://status", status);
    return status;
  },
  unlock_wallet: (node, req) => {
    node.requireWallet();
    if (!node.hasRootSource()) fail("NOT_ONBOARDED", sentence.no_files_phrase_yet);
    // As the node: the password is checked whether or not the wallet is locked.
    if (req.password !== node.password) {
      fail("WALLET_LOCKED", sentence.wrong_password);
    }
    node.walletLocked = false;
    node.rootLocked = false;
    node.waitingForWallet = false;
    node.missedWhileLocked = null;
    node.statusEvent();
    return node.walletView();
  },
  send_token: (node, req) => {
    node.requireWallet();
    if (node.walletLocked) fail("WALLET_LOCKED", sentence.no_signer);
    if (typeof req.to !== "string" || !/^0x[0-9a-fA-F]{40}$/.test(req.to)) fail("INVALID_INPUT", sentence.bad_recipient);
    const amount = toAmount(req.amount);
    if (req.token === "USDG") {
      if (amount > node.usdg) fail("INSUFFICIENT_FUNDS", sentence.not_enough_usdg);
      // The fee comes from the ETH balance, which must not go below zero.
      if (SEND_FEE > node.eth) fail("INSUFFICIENT_FUNDS", sentence.not_enough_eth_for_fee);
      node.usdg -= amount;
    } else {
      if (amount + SEND_FEE > node.eth) fail("INSUFFICIENT_FUNDS", sentence.not_enough_eth_for_fee);
      node.eth -= amount;
    }
    node.eth -= SEND_FEE;
    const tx: TxOutcome = { tx_hash: sampleTxHash(7000 + node.next()), gas_paid: SEND_GAS };
    node.activity.unshift({ tx_hash: tx.tx_hash, kind: "sent", token: req.token, amount: req.amount, counterparty: req.to,
      at: node.clock });
    node.emit("node://wallet-updated", node.walletView());
    return tx;
  },

  // Renting.
  start_upload: (node, req) => {
    node.requireBackup();
    const price = toAmount(req.price);
    if (price <= 0n) fail("INVALID_INPUT", sentence.price_above_zero);
    if (!(req.duration >= 1 && req.duration <= MAX_ORDER_PERIODS)) {
      fail("INVALID_INPUT", fill(sentence.duration_range, MAX_ORDER_PERIODS));
    }
    const plan = planOf(String(req.path ?? ""), req.k);
    const terms = orderTerms({ price, shardBytes: plan.shard_bytes, k: plan.k, duration: req.duration, periodLen: PERIOD_LEN });
    if (terms.total > node.usdg) {
      fail("INSUFFICIENT_FUNDS", fill(sentence.order_costs_more, formatUsdg(terms.total), formatUsdg(node.usdg)));
    }
    if (PLACE_FEE > node.eth) {
      fail("INSUFFICIENT_FUNDS", fill(sentence.order_eth_fee, formatEth(PLACE_FEE), formatEth(node.eth, { round: "down" })));
    }
    const upload: PendingUpload = {
      order_id: null,
      upload_id: node.id("u"),
      name: plan.kind === "folder" ? `${plan.name}.tar` : plan.name,
      kind: plan.kind,
      size_bytes: plan.size_bytes,
      created_at: node.clock,
      status: "waiting",
      percent: 0,
      error: null,
      price: req.price,
      duration: req.duration,
      k: plan.k,
      total_slots: slotCount(plan.k),
    };
    node.pending.unshift(upload);
    node.plans.set(upload.upload_id, plan);
    node.emit("node://upload-progress", { upload_id: upload.upload_id, status: "waiting", percent: 0, order_id: null, error: null });
    node.pumpSoon();
    return upload;
  },
  cancel_upload: (node, req) => {
    const upload = node.upload(req.upload_id);
    if (!["waiting", "preparing", "confirm_metamask"].includes(upload.status)) {
      fail("INVALID_INPUT", sentence.cancel_only_waiting);
    }
    const inWallet = node.active === upload.upload_id && upload.status === "confirm_metamask";
    if (inWallet) {
      // As the node: the page is taken away, but the prompt open in MetaMask can still be
      // confirmed and paid, so the upload stays MetaMask's and is answered, never dropped.
      node.cancelInWallet(upload, sentence.cancel_asked_in_wallet);
      return { ...upload };
    }
    if (node.active === upload.upload_id) node.stopActive();
    node.drop(upload);
    node.pumpSoon();
    return null;
  },
  retry_upload: (node, req) => {
    const upload = node.upload(req.upload_id);
    if (upload.status !== "failed" && upload.status !== "interrupted") {
      fail("INVALID_INPUT", sentence.retry_only_failed);
    }
    upload.status = "waiting";
    upload.error = null;
    upload.percent = node.prepared.has(upload.upload_id) ? 100 : 0;
    const { upload_id, status, percent, error } = upload;
    node.emit("node://upload-progress", { upload_id, status, percent, order_id: null, error });
    node.pumpSoon();
    return upload;
  },
  remove_upload: (node, req) => {
    const upload = node.upload(req.upload_id);
    if (upload.status !== "failed" && upload.status !== "interrupted") {
      fail("INVALID_INPUT", sentence.remove_only_failed);
    }
    if (node.lostSends.has(upload.upload_id)) fail("INVALID_INPUT", sentence.lost_order_kept);
    if (node.unconfirmedSends.has(upload.upload_id)) fail("INVALID_INPUT", sentence.order_may_still_be_mined);
    node.drop(upload);
    return null;
  },
  cancel_order: (node, req) => {
    const order = node.order(req.order_id);
    if (order.open_slots === 0) fail("CHAIN_ERROR", sentence.nothing_to_cancel);
    const cancelled = order.open_slots;
    const refund = (toAmount(order.locked) * BigInt(cancelled)) / BigInt(order.total_slots);
    order.locked = (toAmount(order.locked) - refund).toString();
    order.refunded = (toAmount(order.refunded) + refund).toString();
    order.total_slots -= cancelled;
    order.open_slots = 0;
    order.status = order.matched_slots === 0 ? "cancelled" : "stored";
    node.usdg += refund;
    const tx = node.tx();
    addCompensation(node, {
      kind: "cancel_refund", order_id: order.order_id, file_name: order.name, slot: null, provider: null, period: null,
      reason: "cancelled", amount: refund.toString(), tx_hash: tx.tx_hash, at: node.clock,
    });
    return { refunded: refund.toString(), cancelled_slots: cancelled, ...tx };
  },
  download_file: (node, req) => {
    const order = node.order(req.order_id);
    // As the node: the job starts whatever the order holds; one too few providers hold ends failed
    // before any is asked, and one whose providers all stay silent once they were.
    const jobId = node.id("dl");
    const asked = Math.min(order.matched_slots, order.k + 2);
    const held = order.matched_slots >= order.k;
    const silent = node.silentHolders.has(order.order_id) || !held;
    const providers = Array.from({ length: asked }, (_, j) => {
      const provider = sampleAddress(500 + j);
      if (silent) return { provider, slot: j, state: "timeout" as const, ms: null };
      return j < order.k
        ? { provider, slot: j, state: "delivered" as const, ms: 180 + 45 * j }
        : { provider, slot: j, state: "cancelled" as const, ms: null };
    });
    // The node answers with the job at once; a download that fails ends with its last event.
    const progress = silent
      ? {
          job_id: jobId, order_id: order.order_id, shards_received: 0, shards_needed: 0, providers, done: true, saved_to: null,
          error: held ? sentence.no_shard_came : sentence.not_enough_providers,
        }
      : {
          job_id: jobId, order_id: order.order_id, shards_received: order.k, shards_needed: order.k, providers, done: true,
          saved_to: `${DOWNLOADS_FOLDER}\\${order.name}`,
        };
    setTimeout(() => node.emit("node://download-progress", progress), DOWNLOAD_REPORT_MS);
    return { job_id: jobId, order_id: order.order_id };
  },
  mark_public: (node, req) => {
    const order = node.order(req.order_id);
    if (order.is_public) fail("INVALID_INPUT", sentence.already_public);
    order.is_public = true;
    order.public_url = `/public/${order.order_id}`;
    return { public_url: order.public_url, ...node.tx() };
  },
  check_slot_holder: (node, req) => {
    const order = node.order(req.order_id);
    if (!order.unsent_slots.some((entry) => entry.slot === req.slot)) {
      fail("INVALID_INPUT", sentence.slot_got_its_shard);
    }
    return { outcome: "opened", challenge_id: 100 + node.challenges.length, leaf_start: 0, leaf_count: 8 };
  },
  claim_compensation: (node) => {
    // As the node: the reports waiting for approval are asked again, each a MetaMask prompt that the
    // simulated user confirms unless the scenario rejects them.
    const approved = node.s.metamask_reject ? 0 : node.reportsAwaitingApproval;
    if (approved > 0) {
      node.reportsAwaitingApproval = 0;
      node.statusEvent();
    }
    // As the node: a report turned down again is told with MetaMask's own answer.
    const failure = node.reportsAwaitingApproval > 0 ? "User rejected the request." : null;
    // As the node: a report kept for want of gas is sent again only once the wallet has ETH for it.
    if (node.reportsUnsent > 0 && SEND_FEE > node.eth) {
      return { reported: approved, received: "0", sending: 0, tx_hashes: [], failure: sentence.not_enough_eth_for_fee };
    }
    const resent = node.reportsUnsent;
    if (resent > 0) {
      node.reportsUnsent = 0;
      node.statusEvent();
    }
    if (node.pendingClaims === 0) return { reported: approved + resent, received: "0", sending: 0, tx_hashes: [], failure };
    node.pendingClaims = 0;
    const tx = node.tx();
    node.usdg += CLAIM_AMOUNT;
    addCompensation(node, {
      kind: "first_miss", order_id: "8801", file_name: "customer-archive-2025.tar", slot: 9, provider: sampleAddress(109),
      period: 59_136, reason: "missed_proof", amount: CLAIM_AMOUNT.toString(), tx_hash: tx.tx_hash, at: node.clock,
    });
    // As the node: the reports are counted, their hashes are not listed.
    return { reported: 1 + approved + resent, received: CLAIM_AMOUNT.toString(), sending: 0, tx_hashes: [], failure };
  },

  // Hosting.
  // As the node: the folder set takes another size in place, the shards it holds counted as on the
  // disk already, and moves only while it holds none; the shards of a folder chosen go into the
  // node's own folder inside it.
  set_storage_location: (node, req) => {
    const path = String(req.path ?? "");
    if (!(req.allocated_bytes > 0)) fail("INVALID_INPUT", sentence.allocation_above_zero);
    const disk = node.disks.find((entry) => path.toLowerCase().startsWith(entry.path.toLowerCase()));
    const free = disk?.free_bytes ?? 0;
    const current = node.storage;
    // As the node: the folder set is named by itself or by the folder chosen for it.
    const same =
      current !== null && [path, joinPath(path, NODE_SUBFOLDER)].some((named) => named.toLowerCase() === current.path.toLowerCase());
    if (current && !same && current.used_bytes > 0) {
      fail("INVALID_INPUT", fill(sentence.shards_kept_in, current.path));
    }
    const used = same ? current.used_bytes : 0;
    if (req.allocated_bytes - used > free) fail("INVALID_INPUT", sentence.allocation_above_free);
    if (req.allocated_bytes < used) {
      fail("INVALID_INPUT", fill(sentence.allocate_held_shards, gigabytesExact(used)));
    }
    node.storage = { path: same ? current.path : joinPath(path, NODE_SUBFOLDER), allocated_bytes: req.allocated_bytes, used_bytes: used, disk_free_bytes: free };
    // As the node: an offer larger than the room the folder has left comes down to it.
    const room = req.allocated_bytes - used;
    const offer = node.myOffer;
    if (offer && offer.capacity_bytes > room && room > 0) {
      node.myOffer = { ...offer, capacity_bytes: room, posted_at: node.clock };
      node.offers = [...node.offers.filter((entry) => entry.provider !== offer.provider), bookEntry(node.myOffer)];
    }
    return node.storage;
  },
  remove_storage_location: (node) => {
    const affected = node.contracts.filter((row) => row.status === "active" || row.status === "missed_once");
    node.storage = null;
    node.hostingEnabled = false;
    return { affected_contracts: affected.length, collateral_at_risk: sum(affected.map((row) => row.collateral_remaining)) };
  },
  set_hosting_enabled: (node, req) => {
    const enabled = req.enabled === true;
    if (enabled) {
      const blockers = node.blockers();
      if (blockers.includes("metamask_wallet")) fail("HOSTING_REQUIRES_NODE_WALLET", sentence.hosting_needs_node_wallet);
      if (blockers.includes("wsl_missing")) fail("WSL_MISSING", sentence.hosting_needs_wsl);
      if (blockers.includes("no_storage")) fail("NOT_ONBOARDED", sentence.no_storage);
    }
    node.hostingEnabled = enabled;
    // As the node does: off takes the offer out of automatic matching, on gives back what off took
    // unless the storage folder still keeps it out.
    if (!enabled && node.myOffer?.auto_match) {
      node.setAutoMatch(false);
      node.autoMatchPaused = true;
    } else if (enabled) {
      node.restoreAutoMatch();
    }
    return node.hostState();
  },
  post_offer: (node, req) => {
    const provider = node.requireWallet();
    if (node.walletKind === "metamask") fail("HOSTING_REQUIRES_NODE_WALLET", sentence.hosting_needs_node_wallet);
    // As the node: the market contract is the one to refuse an offer of no room.
    if (!(req.capacity_bytes > 0)) fail("CHAIN_ERROR", sentence.market_rejected_parameters);
    if (!node.storage) fail("NOT_ONBOARDED", sentence.no_storage);
    // The free storage, or the capacity of the offer that stands when that is more.
    const free = Math.max(0, node.storage.allocated_bytes - node.storage.used_bytes);
    if (req.capacity_bytes > Math.max(free, node.myOffer?.capacity_bytes ?? 0)) {
      fail("INVALID_INPUT", fill(sentence.capacity_above_free, req.capacity_bytes, free));
    }
    // With hosting off or the folder gone the intake refuses every shard: the offer stays out of
    // matching until it may match again.
    const autoMatch = req.auto_match && node.holdBackAutoMatch() === null;
    const offer = {
      provider, price: req.price, capacity_bytes: req.capacity_bytes, max_duration: req.max_duration,
      tolerance_bps: req.tolerance_bps, auto_match: autoMatch, posted_at: node.clock,
      used_bytes: node.myOffer?.used_bytes ?? 0,
    };
    node.myOffer = offer;
    node.offers = [...node.offers.filter((entry) => entry.provider !== provider), bookEntry(offer)];
    return { ...node.tx(), offer };
  },
  withdraw_offer: (node) => {
    const offer = node.myOffer;
    // As the node: the market contract refuses a withdrawal with no offer.
    if (!offer) fail("CHAIN_ERROR", sentence.no_active_offer);
    node.offers = node.offers.filter((entry) => entry.provider !== offer.provider);
    node.myOffer = null;
    return node.tx();
  },
  set_auto_match: (node, req) => {
    const offer = node.myOffer;
    if (!offer) fail("NOT_FOUND", sentence.no_offer_posted);
    const enabled = req.enabled === true;
    // As the node: while the offer may not match and is out of matching, the word is only kept.
    if (!offer.auto_match && node.autoMatchRefusal()) {
      node.autoMatchPaused = enabled;
      return { tx_hash: null, gas_paid: "0", offer };
    }
    node.setAutoMatch(enabled);
    return { ...node.tx(), offer };
  },
  withdraw_collateral: (node, req) => {
    const contract = node.contracts.find((row) => row.order_id === String(req.order_id) && row.slot === Number(req.slot));
    if (!contract) fail("CHAIN_ERROR", sentence.order_not_on_chain);
    if (!contract.withdrawable) {
      // As the node: the market contract refuses it.
      fail("CHAIN_ERROR", sentence.collateral_after_end);
    }
    const amount = contract.collateral_remaining;
    node.usdg += toAmount(amount);
    contract.collateral_remaining = "0";
    contract.withdrawable = false;
    contract.status = "withdrawn";
    node.emit("node://host-contract-updated", contract);
    return { amount, ...node.tx() };
  },
};

function quote(node: MockNode, req: Exclude<RequestOf<"quote_order">, undefined>): ResultOf<"quote_order"> {
  const { shard_bytes: shardBytes, k, duration, pricing } = req;
  const n = slotCount(k);
  let price: bigint;
  let marketAvailable: boolean;
  if (pricing.mode === "market") {
    // As the node: the n-th cheapest fitting offer sets the price, the dearest one while fewer than
    // n fit, and with none there is no market price at all.
    const fitting = node.offers.filter(
      (offer) => offer.auto_match && offer.capacity_bytes >= shardBytes && offer.max_duration >= duration,
    ).length;
    const market = marketPriceFor(node.offers, Math.min(n, fitting), duration, shardBytes);
    if (market === null) fail("NOT_ONBOARDED", sentence.no_market_price);
    marketAvailable = fitting >= n;
    price = withSlippage(market, pricing.slippage_bps);
  } else {
    price = toAmount(pricing.price);
    marketAvailable = true;
  }
  const terms = orderTerms({ price, shardBytes, k, duration, periodLen: PERIOD_LEN });
  return {
    k,
    n,
    shard_bytes: shardBytes,
    duration,
    step: terms.step,
    checks: terms.checks,
    price: price.toString(),
    per_check: terms.perCheck.toString(),
    slot_price: terms.slotPrice.toString(),
    total_cost: price === 0n ? "0" : terms.total.toString(),
    fitting_offers: node.offers.filter((offer) => fitsOffer(offer, shardBytes, duration, price)).length,
    market_available: marketAvailable,
    send_window: sendWindowSeconds(terms.step, PERIOD_LEN),
    send_rate: node.s.send_rate,
    est_gas: TX_GAS,
  };
}
