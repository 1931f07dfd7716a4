/*
 * Works out quotes, upload inspections and fee estimates, builds the lists of files and order
 * progress, and settles uploads that failed. A prepared upload lives in two halves, its database
 * row and a staging folder named after its id; restore_prepared accepts it when both agree, and
 * keep_failed uses that answer to keep or delete the preparation. The slots of an order pass
 * through count_by_status, whose array then feeds file_status or progress_stage. Running uploads
 * are shared through the job map, from which callers take copies that still act on the same job.
 * File system work runs on the blocking pool, in lambdas that own copies of what they use.
 */
#include "features/orders/service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/keys/service.hpp"
#include "features/upload/service.hpp"
#include "store/db/settings.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/manifest.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::orders {
namespace {

// Ten failed attempts with their pauses add up to at least 2 seconds before remove_staging gives
// up.
constexpr int kRemoveAttempts = 10;
constexpr auto kRemovePause = std::chrono::milliseconds(200);
// The placeholder order of a fee estimate: roots of this byte and a manifest of this many Z's.
constexpr std::uint8_t kPlaceholderRootByte = 0x01;
constexpr std::size_t kPlaceholderManifestBytes = 512;

// Splits the number into 64-bit halves and joins them again in the chain's type. For 2^64 + 5 the
// halves are 1 and 5, and (1 << 64) | 5 gives the same number back.
chain::U128 to_chain(u128 value) {
  return (chain::U128(static_cast<std::uint64_t>(value >> 64)) << 64) | chain::U128(static_cast<std::uint64_t>(value));
}

// One removal on the blocking pool: none on success, else the failure's text.
runtime::Task<std::optional<std::string>> remove_once(const RemoveFolder& remove, const std::filesystem::path& folder) {
  try {
    // The job runs on another thread, so it owns copies of the callable and the path and does not
    // lean on the caller's references.
    auto job = [remove, folder] { return remove(folder); };
    const std::error_code error = co_await runtime::run_blocking(std::move(job));
    // A folder that is already gone is the state wanted, so it counts as success and ends the
    // retries.
    if (!error || error == std::errc::no_such_file_or_directory) co_return std::nullopt;
    co_return error.message();
  } catch (const boost::system::system_error& error) {
    // The caller's own cancellation ends the removal; anything else is a failed attempt.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    co_return std::string("background task failed");
  } catch (...) {
    // Other exceptions also become a failure text, so that the loop in remove_staging can try
    // again instead of ending on the first one.
    co_return std::string("background task failed");
  }
}

// Reads a JSON array of hex strings into 32-byte hashes, in their stored order. One bad item
// refuses the whole list, since skipping it would shift every later root to the wrong shard. An
// empty array gives an empty list, which restore_prepared then refuses by its count.
std::optional<std::vector<chain::Hash>> decode_roots(const std::string& text) {
  // With exceptions turned off, a parse error yields a discarded value, which is not an array, so
  // the next check covers broken text too.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<chain::Hash> roots;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    // The view points into the string held by the parsed document and stays valid for this pass of
    // the loop.
    std::string_view digits = item.get_ref<const std::string&>();
    while (digits.starts_with("0x")) digits.remove_prefix(2);
    // Checked after any 0x prefixes are gone: 64 digits are exactly the 32 bytes that the copy
    // below puts into the hash.
    if (digits.size() != 64) return std::nullopt;
    const auto bytes = hex::decode(digits);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    chain::Hash root{};
    std::copy(bytes->begin(), bytes->end(), root.begin());
    roots.push_back(root);
  }
  return roots;
}

// Follows the all-or-nothing rule of decode_roots: position i belongs to shard i, so no item may
// be skipped.
std::optional<std::vector<std::uint64_t>> decode_leaf_counts(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::uint64_t> counts;
  for (const auto& item : json) {
    // Negative numbers, fractions and numbers in quotes are refused here, so the read below cannot
    // wrap or round.
    if (!item.is_number_unsigned()) return std::nullopt;
    counts.push_back(item.get<std::uint64_t>());
  }
  return counts;
}

// Ids are signed in the mirror's rows but unsigned in the slot lookup. A negative one becomes 0
// instead of wrapping to a huge number.
std::uint64_t non_negative_id(std::int64_t id) { return id < 0 ? 0 : static_cast<std::uint64_t>(id); }

// The matched slots whose provider never took the slot's shard from this node: no delivery of it
// to that provider was made or is under way, or the provider refused it. Such a provider got the
// shard from elsewhere, or took the slot without it.
std::vector<UnsentSlot> unsent_slots(const std::vector<chain_sync::ChainSlot>& slots,
                                     const std::vector<repo::Assignment>& deliveries) {
  constexpr std::int64_t kMatched = 1;
  std::vector<UnsentSlot> unsent;
  for (const auto& slot : slots) {
    if (slot.status != kMatched || !slot.provider) continue;
    // Addresses may differ in letter case between the mirror and the delivery rows, so both sides
    // are lowered before they are compared. The entry reported keeps the spelling of the mirror.
    const std::string holder = text::to_lower(*slot.provider);
    const bool delivered = std::any_of(deliveries.begin(), deliveries.end(), [&](const repo::Assignment& row) {
      return row.slot == slot.slot && text::to_lower(row.provider) == holder && row.state != "rejected";
    });
    if (!delivered) unsent.push_back(UnsentSlot{slot.slot, *slot.provider});
  }
  return unsent;
}

// The open slots that every send so far came to nothing for, none under way, once the order has
// been placed for kStalledAfterSecs.
std::vector<StalledSlot> stalled_slots(const std::vector<chain_sync::ChainSlot>& slots,
                                       const std::vector<repo::Assignment>& deliveries, std::int64_t placed_at,
                                       std::int64_t now) {
  constexpr std::int64_t kOpen = 0;
  std::vector<StalledSlot> stalled;
  // With the limit of 600 seconds, an order placed 599 seconds ago reports nothing and one placed
  // 600 seconds ago is examined.
  if (now - placed_at < kStalledAfterSecs) return stalled;
  for (const auto& slot : slots) {
    if (slot.status != kOpen) continue;
    StalledSlot entry{slot.slot, 0, false};
    bool under_way = false;
    // Gathers all delivery rows of this slot. Rows "rejected" and "retry" give two providers with
    // retrying set, and the slot is stalled; a third row in state "sent" would mean a send is
    // under way and keep the slot out.
    for (const auto& row : deliveries) {
      if (row.slot != slot.slot) continue;
      ++entry.providers;
      under_way = under_way || row.state == "sending" || row.state == "sent" || row.state == "matched";
      entry.retrying = entry.retrying || row.state == "retry";
    }
    // A slot without any delivery row is not stalled: nothing has been tried for it yet.
    if (entry.providers > 0 && !under_way) stalled.push_back(entry);
  }
  return stalled;
}

// The shard layout is computed from the encrypted length, not the plain one, because the encrypted
// stream is what gets cut into shards.
UploadInspection inspection_of(const std::filesystem::path& path, const upload::SourceInfo& source, std::uint32_t k) {
  const std::uint64_t encrypted = codec::stream::encrypted_len(source.payload_len);
  codec::stream::Layout layout;
  try {
    layout = codec::stream::Layout::make(encrypted, k);
  } catch (const codec::Error& error) {
    // Turns the codec's refusal of this k or length into the node's own error type, which callers
    // of the service handle.
    throw NodeError(error);
  }
  // A file path may hold bytes that are not UTF-8 text, so it is converted before it is reported.
  // The name is passed on as the source walk gave it.
  return UploadInspection{text::to_valid_utf8(path.string()),
                          source.name,
                          source.folder ? "folder" : "file",
                          source.size_bytes,
                          source.file_count,
                          encrypted,
                          k,
                          layout.n,
                          layout.shard_bytes,
                          source.estimated};
}

}  // namespace

UploadJob::UploadJob()
    : cancel(std::make_shared<std::atomic<bool>>(false)),
      progress(std::make_shared<runtime::WatchSender<std::uint8_t>>(0)),
      in_wallet(std::make_shared<std::atomic<bool>>(false)) {
  // Set in the body because prepare_progress is declared before progress. In the initialiser list
  // it would be built first and copy a pointer that does not exist yet.
  prepare_progress = progress;
}

void UploadJob::cancel_job() const {
  // The flag goes first, so that whoever wakes on the token already finds it set. Work that polls
  // the flag and work that waits on the token thus both stop.
  cancel->store(true);
  token.cancel();
}

// Uses the overload that reports through an error code, so a failed deletion comes back as a value
// that remove_once can turn into text.
std::error_code remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return error;
}

runtime::Task<void> remove_staging(const runtime::Clock& clock, std::filesystem::path folder, RemoveFolder remove) {
  std::string last_failure;
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    auto failure = co_await remove_once(remove, folder);
    if (!failure) co_return;
    // Kept from one attempt to the next, because the error thrown at the end quotes the failure
    // seen last.
    last_failure = std::move(*failure);
    co_await clock.sleep(kRemovePause);
  }
  throw NodeError::storage(std::string(kRemoveStagingText) + last_failure);
}

OrderService::OrderService(OrderServicePorts ports)
    : staging_root_(std::move(ports.staging_root)),
      pool_(ports.pool),
      chain_sync_(ports.chain_sync),
      keys_(ports.keys),
      chain_(ports.chain),
      clock_(ports.clock),
      shards_(ports.shards),
      user_message_(ports.user_message),
      placement_(*this, ports),
      matching_(*this, ports),
      queue_(*this, placement_, ports),
      worker_(*this, placement_, queue_, ports) {}

std::shared_ptr<OrderService> OrderService::make_shared(OrderServicePorts ports) {
  return std::make_shared<OrderService>(std::move(ports));
}

std::int64_t OrderService::now() const {
  const std::uint64_t seconds = clock_->now();
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is applied before the cast, since a larger unsigned value would turn into a negative
  // time.
  return static_cast<std::int64_t>(std::min(seconds, max));
}

// Depends on nothing but the root and the id, so a later run finds the folder of an earlier one:
// upload 7 has pending-7. A change of the pattern would leave existing folders unfound.
std::filesystem::path OrderService::staging_dir(std::int64_t upload_id) const {
  return staging_root_ / ("pending-" + std::to_string(upload_id));
}

runtime::BroadcastReceiver<UploadProgress> OrderService::subscribe_progress() const { return progress_.subscribe(); }

void OrderService::emit_upload_progress(std::int64_t upload_id, std::optional<std::string> status,
                                        std::uint8_t percent, std::optional<std::uint64_t> order_id,
                                        std::optional<std::string> error) const {
  // Ids travel as decimal text, and an upload that has no order yet sends none rather than 0,
  // which would read as a real order id.
  std::optional<std::string> order_text;
  if (order_id) order_text = std::to_string(*order_id);
  progress_.send(UploadProgress{std::to_string(upload_id), std::move(status), percent, std::move(order_text),
                           std::move(error)});
}

// Runs the checks on the row first and the file checks last, so an incomplete row costs no disk
// access. Whatever does not fit gives none rather than an error, and callers then treat the upload
// as not prepared.
runtime::Task<std::optional<PreparedUpload>> OrderService::restore_prepared(const repo::PendingUpload& row) const {
  if (!row.plaintext_len || *row.plaintext_len < 0) co_return std::nullopt;
  // The row stores k as a wider signed number. This range check makes the narrowing cast to 32
  // bits below exact.
  if (row.k < 0 || row.k > std::numeric_limits<std::uint32_t>::max()) co_return std::nullopt;
  if (!row.roots || !row.leaf_counts || !row.manifest) co_return std::nullopt;
  const auto leaf_counts = decode_leaf_counts(*row.leaf_counts);
  if (!leaf_counts) co_return std::nullopt;
  const auto plaintext_len = static_cast<std::uint64_t>(*row.plaintext_len);
  codec::stream::Layout layout;
  try {
    // The layout is computed again from the length and k instead of being stored, so it must come
    // out as it did when the shards were written.
    layout = codec::stream::Layout::make(codec::stream::encrypted_len(plaintext_len), static_cast<std::uint32_t>(row.k));
  } catch (const codec::Error&) {
    co_return std::nullopt;
  }
  const auto roots = decode_roots(*row.roots);
  // Roots, leaf counts and shard files are matched by index, so each list needs exactly n entries.
  // With n = 6, a list of 5 roots makes the preparation unusable.
  if (!roots || roots->size() != layout.n || leaf_counts->size() != layout.n) co_return std::nullopt;
  const auto folder = staging_dir(row.id);
  // Captures by value because it runs on a pool thread. It stops at the first shard that is
  // missing or has another size.
  auto shards_in_place = [folder, layout] {
    for (std::uint32_t index = 0; index < layout.n; ++index) {
      std::error_code error;
      const auto size = std::filesystem::file_size(folder / (std::to_string(index) + ".shard"), error);
      if (error || size != layout.shard_bytes) return false;
    }
    return true;
  };
  if (!co_await runtime::run_blocking(std::move(shards_in_place))) co_return std::nullopt;
  co_return PreparedUpload{row.name, *roots, *leaf_counts, *row.manifest, folder, plaintext_len, layout};
}

runtime::Task<void> OrderService::remove_staging(std::filesystem::path folder) const {
  // The qualified name is needed: inside the class, the member of the same name hides the free
  // function.
  co_await orders::remove_staging(*clock_, std::move(folder));
}

runtime::Task<void> OrderService::register_job(std::int64_t upload_id, UploadJob job) {
  auto jobs = co_await jobs_.lock();
  // Replaces an entry with the same id without calling cancel_job on the old one, so a caller that
  // wants the older run stopped must cancel it first.
  jobs->insert_or_assign(upload_id, std::move(job));
}

runtime::Task<void> OrderService::remove_job(std::int64_t upload_id) {
  auto jobs = co_await jobs_.lock();
  jobs->erase(upload_id);
}

runtime::Task<std::optional<UploadJob>> OrderService::find_job(std::int64_t upload_id) {
  auto jobs = co_await jobs_.lock();
  const auto found = jobs->find(upload_id);
  if (found == jobs->end()) co_return std::nullopt;
  // Hands out a copy, so the caller needs no lock to use it. Cancelling the copy still reaches the
  // running upload, as both share one flag and token.
  co_return found->second;
}

std::string OrderService::message_of(const NodeError& error) const {
  // Calling an empty std::function throws, so the function is tested first and the error's own
  // text stands in for it.
  if (user_message_) return user_message_(error);
  return error.text();
}

runtime::Task<void> OrderService::keep_failed(std::int64_t upload_id, const std::string& message) {
  // Reads the row again because the run may have stored a transaction hash or a preparation since
  // the caller loaded its copy. Deciding from an old row could delete shards that an order still
  // needs.
  const auto fresh = co_await repo::get_pending_upload(pool_, upload_id);
  // The upload was removed in the meantime, so there is no status to write and no event to send.
  if (!fresh) co_return;
  // The percent tells how much of the preparation survives: 100 when it can be restored, with or
  // without a transaction, and 0 when a transaction is out but the shards cannot be restored, or
  // when nothing is kept.
  std::uint8_t percent = 0;
  const bool kept = (co_await restore_prepared(*fresh)).has_value();
  if (kept || fresh->tx_hash) {
    // A kept preparation is placed without preparing again; one with a transaction out is never
    // thrown away, since the order may be on the chain.
    percent = fresh->tx_hash && !kept ? 0 : 100;
  } else {
    bool removed = true;
    try {
      co_await remove_staging(staging_dir(upload_id));
    } catch (const NodeError&) {
      // A folder that cannot be deleted must not hide the original failure. The row is still
      // marked failed below, but its preparation columns stay until the folder is gone.
      removed = false;
    }
    if (removed) co_await repo::reset_prepared(pool_, upload_id, now());
  }
  // The row is written before the event goes out, so a subscriber that reads the row on the event
  // finds the failed status. If the write throws, no event is sent.
  co_await repo::set_upload_status(pool_, upload_id, "failed", message, now());
  emit_upload_progress(upload_id, "failed", percent, std::nullopt, message);
}

runtime::Task<CheckSchedule> OrderService::check_schedule(u128 price, std::uint64_t shard_bytes,
                                                          std::uint64_t duration) const {
  const std::uint64_t period_len = co_await chain_->period_len();
  co_return schedule_for(price, shard_bytes, duration, period_len);
}

runtime::Task<OrderQuote> OrderService::quote(QuotePricing pricing, std::uint64_t shard_bytes, std::uint64_t duration,
                                              std::uint32_t k) const {
  if (k == 0 || duration == 0) throw NodeError::invalid_input(std::string(sentence::kShardsAndDurationAboveZero));
  // The price is resolved for all n shards of the order and not just for k, so n must be known
  // before the offers are weighed.
  const std::uint32_t n = shard_count(k);
  const auto offers = co_await chain_sync_->list_active_offers();
  const u128 price = resolve_price(pricing, offers, shard_bytes, duration, n);
  const std::uint64_t period_len = co_await chain_->period_len();
  // Passes on the same offers that set the price, so that price and quote rest on one reading of
  // the market.
  OrderQuote quote = quote_from(price, shard_bytes, duration, k, offers, period_len);
  const auto stored = co_await db::kv_get(pool_, std::string(kSendRateKey));
  // The rate is stored as text. A missing, unreadable or zero value leaves send_rate unset, so the
  // quote says nothing about speed rather than something false.
  const auto rate = stored ? units::parse_u64(*stored) : std::nullopt;
  if (rate && *rate > 0) quote.send_rate = rate;
  co_return quote;
}

runtime::Task<std::uint32_t> OrderService::suggest_k() const {
  co_return suggested_k(co_await chain_sync_->list_active_offers());
}

runtime::Task<UploadInspection> OrderService::inspect_upload(std::filesystem::path path, std::uint32_t k) const {
  upload::SourceInfo source;
  try {
    // Walking a large folder can take long, so it runs on the blocking pool with its own copy of
    // the path and does not hold up other tasks.
    auto walk = [path] { return upload::service::walk_source(path); };
    source = co_await runtime::run_blocking(std::move(walk));
  } catch (const NodeError&) {
    // The handlers go from the special to the general. This error already carries its meaning, for
    // example a path that was not found, and must not be rewrapped as a storage error.
    throw;
  } catch (const boost::system::system_error& error) {
    // A cancelled caller has to see its cancellation; reported as a storage error it would look
    // like a disk fault.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    throw NodeError::storage(error.what());
  } catch (const std::exception& error) {
    throw NodeError::storage(error.what());
  }
  co_return inspection_of(path, source, k);
}

runtime::Task<UploadInspection> OrderService::inspect(std::filesystem::path path) const {
  const std::uint32_t k = co_await suggest_k();
  co_return co_await inspect_upload(std::move(path), k);
}

// Builds an order with the sizes of the real one before any file has been prepared. Its roots and
// manifest are filler, while price, duration, shard size and counts come from the quote.
runtime::Task<std::string> OrderService::estimate_order_fee(const OrderQuote& quote) const {
  PlaceOrderParams placeholder;
  // The quote carries its amounts as decimal text. Text that does not parse counts as 0 here
  // instead of raising an error.
  placeholder.price = to_chain(units::parse_u128(quote.price).value_or(0));
  placeholder.duration = quote.duration;
  placeholder.shard_bytes = quote.shard_bytes;
  placeholder.k = quote.k;
  chain::Hash root{};
  root.fill(kPlaceholderRootByte);
  placeholder.roots.assign(quote.n, root);
  // All shards of an order have the same size, so one leaf count computed from that size serves
  // for all n.
  placeholder.leaf_counts.assign(quote.n, core::merkle::leaf_count(quote.shard_bytes));
  placeholder.manifest.assign(kPlaceholderManifestBytes, 'Z');
  const chain::U128 amount = to_chain(units::parse_u128(quote.total_cost).value_or(0));
  const PlacementEstimate estimate = co_await chain_->estimate_placement(placeholder, amount);
  co_return estimate.fee.str();
}

runtime::Task<std::vector<repo::PendingUpload>> OrderService::list_uploads(std::optional<std::string> query) const {
  std::optional<std::string> needle;
  if (query) needle = text::to_lower(*query);
  auto uploads = co_await repo::list_pending_uploads(pool_);
  if (needle) {
    // Both sides are lowered, so "REP" finds "report.pdf". An empty query is found in every name
    // and removes nothing.
    std::erase_if(uploads, [&](const repo::PendingUpload& upload) {
      return text::to_lower(upload.name).find(*needle) == std::string::npos;
    });
  }
  co_return uploads;
}

// Joins three sources for each order: the mirror for the order and its slots, the local rows for
// files uploaded from this node, and the encrypted manifest for the names and sizes of the rest.
runtime::Task<std::vector<FileEntry>> OrderService::list_files(std::string owner) const {
  if (owner.empty()) co_return std::vector<FileEntry>{};
  std::optional<SecretBytes> files_key;
  try {
    files_key = co_await keys_->unlocked_root_key();
  } catch (const NodeError&) {
    // Locked or missing: names and sizes come from the local rows alone.
  }
  const auto local_files = co_await repo::list_local_files(pool_);
  const auto orders = co_await chain_sync_->list_orders_by_owner(owner);
  std::vector<FileEntry> entries;
  for (const auto& order : orders) {
    const auto slots = co_await chain_sync_->list_slots(non_negative_id(order.order_id));
    const auto counts = count_by_status(slots);
    const auto local = std::find_if(local_files.begin(), local_files.end(),
                                    [&](const repo::LocalFile& file) { return file.order_id == order.order_id; });
    std::optional<codec::stream::Manifest> manifest;
    // The length is tested before the fixed-size span is formed, because building a 32-byte span
    // over a key of another length is undefined behaviour.
    if (files_key && files_key->size() == 32 && order.manifest) {
      try {
        manifest = codec::stream::open_manifest(std::span<const std::uint8_t, 32>(files_key->data(), 32),
                                                *order.manifest);
      } catch (const codec::Error&) {
        // A manifest that does not open is as good as none.
      }
    }
    FileEntry entry;
    entry.order_id = order.order_id;
    entry.status = file_status(counts);
    entry.price = order.price;
    // The local row wins over the manifest. Otherwise the manifest gives name and size, and if it
    // cannot be opened, order 42 is listed as order-42 with size 0.
    if (local != local_files.end()) {
      entry.name = local->name;
      entry.size_bytes = local->size;
      entry.created_at = local->created_at;
    } else {
      entry.name = manifest ? manifest->name : "order-" + std::to_string(order.order_id);
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The entry holds a signed size, so a length above 2^63 - 1 is shown as 0 instead of
      // wrapping to a negative number.
      entry.size_bytes = manifest && manifest->plaintext_len <= max ? static_cast<std::int64_t>(manifest->plaintext_len)
                                                                    : 0;
      entry.created_at = order.placed_at;
    }
    entry.duration = order.duration;
    entry.k = order.k;
    entry.total_slots = order.n;
    // The index is the slot status: 1 is matched and 0 is open.
    entry.matched_slots = counts[1];
    entry.open_slots = counts[0];
    entry.is_public = order.file_key.has_value();
    // Without a local row this node has no delivery records for the order, and every matched slot
    // would wrongly look unsent.
    if (local != local_files.end()) {
      const auto deliveries = co_await repo::list_assignments(pool_, order.order_id);
      entry.unsent_slots = unsent_slots(slots, deliveries);
      entry.stalled_slots = stalled_slots(slots, deliveries, order.placed_at, now());
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

runtime::Task<std::vector<OrderProgressEntry>> OrderService::order_progress() const {
  const std::string owner = co_await chain_->owner_address();
  // Three reads whatever the number of orders: the scan runs every two seconds.
  const auto orders = co_await chain_sync_->list_orders_by_owner(owner);
  const auto slots = co_await chain_sync_->list_slots_of_owner(owner);
  const auto sending = co_await repo::orders_sending_shards(pool_);
  std::map<std::int64_t, std::vector<chain_sync::ChainSlot>> slots_by_order;
  // Groups the slots of all orders in one pass, which replaces a database query for each order.
  for (const auto& slot : slots) slots_by_order[slot.order_id].push_back(slot);
  std::vector<OrderProgressEntry> entries;
  entries.reserve(orders.size());
  for (const auto& order : orders) {
    // An order without slots in the mirror gets all-zero counts, and with no open slot
    // progress_stage reports it as failed.
    const auto held = slots_by_order.find(order.order_id);
    const auto counts =
        count_by_status(held == slots_by_order.end() ? std::vector<chain_sync::ChainSlot>{} : held->second);
    const bool is_sending = sending.contains(order.order_id);
    // A negative count would turn into a huge total when cast, so it is shown as 0.
    const std::uint64_t total = order.n < 0 ? 0 : static_cast<std::uint64_t>(order.n);
    entries.push_back(OrderProgressEntry{
        OrderProgress{std::to_string(order.order_id), progress_stage(order.n, counts[1], counts[0], is_sending),
                      counts[1], total},
        order.file_key.has_value()});
  }
  co_return entries;
}

std::array<std::uint64_t, 5> count_by_status(const std::vector<chain_sync::ChainSlot>& slots) {
  std::array<std::uint64_t, 5> counts{};
  for (const auto& slot : slots) {
    // The range is checked before the status is used as an index; a status of 7 or -1 would
    // otherwise write outside the array.
    if (slot.status >= 0 && slot.status < 5) ++counts[static_cast<std::size_t>(slot.status)];
  }
  return counts;
}

// The first match wins, from the most urgent state down. Counts of 2 open, 4 matched and 1
// degraded give "degraded"; without the degraded slot they give "partial"; 3 cancelled and 1
// expired give "expired".
std::string file_status(const std::array<std::uint64_t, 5>& by_status) {
  // The names are bound by position, so their order must stay that of the status numbers 0 to 4.
  const auto [open, matched, degraded, cancelled, expired] = by_status;
  if (degraded > 0) return "degraded";
  if (open > 0 && matched > 0) return "partial";
  if (open > 0) return "matching";
  if (matched > 0) return "stored";
  if (expired > 0) return "expired";
  if (cancelled > 0) return "cancelled";
  // Reached when no slot was counted at all, as for an order whose slots are not in the mirror.
  return "stored";
}

// The order of the tests matters. With n = 6, six matched give "matched"; five matched and none
// open give "failed", since the last slot can no longer fill; five matched and one open give
// "sending_shards" or "matching", depending on whether a send is under way.
std::string progress_stage(std::int64_t n, std::uint64_t matched, std::uint64_t open, bool sending) {
  const std::uint64_t total = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  // Requiring n of at least 1 keeps an order with no slots from counting as matched because 0
  // equals 0.
  if (n >= 1 && matched == total) return "matched";
  if (open == 0) return "failed";
  if (sending) return "sending_shards";
  return "matching";
}

}  // namespace vortan::features::orders
