/*
 * Issues numbered speed receipts: it signs a count of points for a provider's check and sends it
 * to that provider. The unlocked wallet gives the signer, the market's timing gives the current
 * period, and the schedule gives the check to name. One database transaction then reads the last
 * points, signs the next ones and stores them; delivery follows the commit. The timing is kept
 * after the first successful read and shared by later calls under a lock.
 */
#include "features/receipts/service.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/signing_key.hpp"
#include "features/receipts/repo.hpp"
#include "features/wallet/service.hpp"
#include "store/db/connection.hpp"
#include "vortan/core/arithmetic.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::receipts {
namespace {

using core::merkle::keccak256;
using Word = std::array<std::uint8_t, 32>;

constexpr std::string_view kDomainType = "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
constexpr std::string_view kReceiptType =
    "SpeedReceipt(address owner,address provider,uint64 period,uint64 step,uint64 points)";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Big-endian in the last 8 bytes, the rest zero, as ABI encoding lays out an integer: 258 puts 1
// in byte 30 and 2 in byte 31.
Word number_word(std::uint64_t value) {
  Word word{};
  for (std::size_t i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return word;
}

Word address_word(const chain::Address& address) {
  Word word{};
  std::copy(address.bytes.begin(), address.bytes.end(), word.begin() + 12);
  return word;
}

// Tests against the room left before adding, because the sum itself would wrap.
std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t product_capped(std::uint64_t a, std::uint64_t b) {
  const core::u128 product = core::u128{a} * b;
  return product > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(product);
}

// The stored type is signed 64-bit, so larger values become 2^63 - 1 rather than turning negative.
std::int64_t stored_number(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, max));
}

// The check a receipt issued in `current` names: the latest check so far, unless it is the
// contract's last (or the contract is over), which no later proof can carry.
std::optional<std::uint64_t> receipted_check(const CheckSchedule& schedule, std::uint64_t current) {
  const auto point = core::latest_schedule_point({schedule.first_period, schedule.step, schedule.checks}, current);
  if (!point) return std::nullopt;
  // With first_period 10, step 5 and 3 checks, the end is 25. In period 17 the point is 15 and 20
  // < 25, so 15 is named; in period 20 the point is 20 and 25 >= 25, so none is.
  const std::uint64_t end = sum_capped(schedule.first_period, product_capped(schedule.checks, schedule.step));
  if (sum_capped(*point, std::max<std::uint64_t>(schedule.step, 1)) >= end) return std::nullopt;
  return point;
}

}  // namespace

// An EIP-712 digest: the domain hash binds the signature to one chain and market, the record hash
// to the receipt's values. The words must follow the field order in the type strings, or a
// verifier computes another digest.
chain::Hash speed_receipt_digest(std::uint64_t chain_id, const chain::Address& market, const SpeedReceipt& receipt) {
  const Word domain_type = keccak256(kDomainType);
  const Word name = keccak256(std::string_view("Vortan"));
  const Word version = keccak256(std::string_view("1"));
  const Word chain_word = number_word(chain_id);
  const Word market_word = address_word(market);
  const Word domain = core::merkle::keccak256_concat({domain_type, name, version, chain_word, market_word});
  const Word receipt_type = keccak256(kReceiptType);
  const Word owner = address_word(receipt.owner);
  const Word provider = address_word(receipt.provider);
  const Word period = number_word(receipt.period);
  const Word step = number_word(receipt.step);
  const Word points = number_word(receipt.points);
  const Word record = core::merkle::keccak256_concat({receipt_type, owner, provider, period, step, points});
  static constexpr std::array<std::uint8_t, 2> kPrefix{0x19, 0x01};
  return core::merkle::keccak256_concat({kPrefix, domain, record});
}

ReceiptService::ReceiptService(db::Pool db, std::shared_ptr<wallet::WalletState> wallet,
                               std::shared_ptr<const ReceiptsChain> chain, std::shared_ptr<const ReceiptSender> sender,
                               std::shared_ptr<const runtime::Clock> clock)
    : db_(std::move(db)), wallet_(std::move(wallet)), chain_(std::move(chain)), sender_(std::move(sender)),
      clock_(std::move(clock)) {}

runtime::Task<std::uint64_t> ReceiptService::current_period() {
  auto timing = co_await timing_.lock();
  // The lock is held across the read, so simultaneous first callers cause one read; if it throws,
  // the cache stays empty and the next call tries again.
  if (!*timing) *timing = co_await chain_->timing();
  const auto [genesis, period_len] = **timing;
  if (period_len == 0) throw NodeError::chain("The market reports a zero period length.");
  const std::uint64_t now = clock_->now();
  // Any time before genesis counts as period 0. With genesis 100 and length 50, time 220 gives 120
  // / 50 = 2.
  co_return (now > genesis ? now - genesis : 0) / period_len;
}

runtime::Task<void> ReceiptService::issue_receipt(std::string provider, std::string endpoint, CheckSchedule schedule) {
  auto signer = co_await wallet::service::unlocked_signer(*wallet_);
  if (!signer) throw NodeError::coded(std::string(sentence::kReceiptsNeedUnlockedWallet), ErrorCode::NotReady);
  const std::uint64_t current = co_await current_period();
  const auto period = receipted_check(schedule, current);
  if (!period) throw NodeError::coded(std::string(sentence::kNoCheckForReceipt), ErrorCode::NotReady);
  const auto provider_address = chain::Address::parse(provider);
  if (!provider_address) throw NodeError::invalid_input(std::string(sentence::kInvalidAddress));

  SpeedReceipt receipt{signer->address(), *provider_address, *period, schedule.step, 0};
  const std::uint64_t chain_id = chain_->chain_id();
  const chain::Address market = chain_->market_address();
  // The read of the last points, the signing and the write are one transaction, so that two
  // downloads rewarding the same provider at once sign successive points.
  auto sign_and_record = [](db::Connection& connection, SpeedReceipt& draft, const wallet::LocalSigner& key,
                            std::uint64_t chain, const chain::Address& verifying, const std::string& provider_text) {
    // Immediate mode takes the write lock before the read, so no other writer can change the
    // points in between.
    db::Transaction transaction(connection, db::Transaction::Mode::Immediate);
    const auto stored = repo::signed_points(connection, provider_text, stored_number(draft.period), stored_number(draft.step));
    // No row gives 1, a stored 4 gives 5, and a negative stored value counts as 0 and gives 1.
    draft.points = stored ? static_cast<std::uint64_t>(std::max<std::int64_t>(*stored, 0)) + 1 : 1;
    const std::string signature = chain::signature_text(key.sign_hash(speed_receipt_digest(chain, verifying, draft)));
    repo::save_receipt(connection, {provider_text, stored_number(draft.period), stored_number(draft.step),
                                    stored_number(draft.points), signature});
    transaction.commit();
    return std::pair(draft.points, signature);
  };
  auto recorded = co_await db_.run(sign_and_record, receipt, *signer, chain_id, market, provider);
  // Runs only after the commit: if delivery throws, the row stays and the next receipt for this
  // check takes the following number.
  co_await sender_->send_receipt(std::move(endpoint), receipt.owner.text(), receipt.period, receipt.step,
                                 recorded.first, std::move(recorded.second));
}

}  // namespace vortan::features::receipts
