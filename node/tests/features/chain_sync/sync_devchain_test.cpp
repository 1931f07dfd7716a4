// Chain sync against the dev chain: an order's whole life (offer, placement, match, cancellation,
// publication, retrieval challenge) mirrored by event passes and by the running sync task, a
// restart that resumes from the cursor, a corrupt cursor, and the wallet's transfer scan
// with its per-wallet cursor; slots read in batches mirror what single calls mirror, also through
// endpoints that limit or garble batches and log queries, or are slow, drop connections, limit the
// rate or answer too much (a scripted endpoint in front of the chain).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/signing_key.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/chain_sync/task.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/scripted_rpc.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::chain_sync {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::word;

// The root of a one-leaf shard: the leaf's hash with the leaf domain byte.
std::string one_leaf_root(const std::string& leaf_hex) {
  // The text must be valid hex without a 0x prefix, as the helper below produces it; the result of
  // decoding is used without a check.
  const auto leaf = *hex::decode(leaf_hex);
  std::vector<std::uint8_t> input{0x00};
  input.insert(input.end(), leaf.begin(), leaf.end());
  return hex::encode(core::merkle::keccak256(core::ByteSlice(input.data(), input.size())));
}

// 64 hex digits make a 32-byte leaf. The digit has to be a hex digit, and no 0x is added because
// the result is pasted into calldata.
std::string leaf(char digit) { return std::string(64, digit); }

// Hashes the characters of a text, while the next function hashes the bytes that a hex text stands
// for. Swapping the two gives a valid-looking but wrong digest.
std::string keccak_hex(std::string_view text) { return hex::encode(core::merkle::keccak256(text)); }
std::string keccak_of_hex(const std::string& data) {
  const auto bytes = *hex::decode(data);
  return hex::encode(core::merkle::keccak256(core::ByteSlice(bytes.data(), bytes.size())));
}

// Text padded to whole words, as an ABI string tail: its length word, then its bytes.
std::string string_tail(std::string_view text) {
  std::string bytes = hex::encode(core::ByteSlice(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  bytes.resize((bytes.size() + 63) / 64 * 64, '0');
  return word(text.size()) + bytes;
}

// Ties a mirror database to the dev chain: tests send transactions as numbered accounts, run
// passes over the resulting logs, and compare the mirror with what the contract returns.
class ChainSyncOnDevChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    // Must come first: everything below reads the deployment that the base class sets up.
    DevChainTest::SetUp();
    config::ChainConfig settings;
    settings.rpc_url = deployment().rpc_url;
    settings.chain_id = deployment().chain_id;
    settings.market = *Address::parse(deployment().market);
    settings.usdg = *Address::parse(deployment().usdg);
    settings.start_block = deployment().start_block;
    source = make_event_source(chain::connect_provider(settings));
    // The source and the service are built here rather than as member initialisers because they
    // need the deployment. Mirroring begins at its start block.
    service = std::make_shared<ChainSyncService>(pool, clock, deployment().start_block);
  }

  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  // The sender is an account index, and the answer is the transaction's receipt, from which a test
  // can read the block number.
  json send(std::size_t from, const std::string& to, const std::string& data) const {
    return chain().send_transaction(account(from), to, data);
  }
  void approve_market(std::size_t from) const {
    // An allowance of 2^256 - 1 covers every later payment and collateral, so each account
    // approves once per test.
    send(from, deployment().usdg,
         calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
  }

  // Order 1 of the owner (account 1): three one-leaf slots, slot 0 matched by the provider
  // (account 2), the other two cancelled, the file made public and slot 0 challenged.
  void live_an_order() const {
    const auto& market = deployment().market;
    approve_market(1);
    approve_market(2);
    // Six head words come before the string, so its offset is 6 * 32 = 192 bytes. The offer has to
    // exist before the provider matches a slot.
    send(2, market,
         calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                  {word(1'000'000), word(1 << 20), word(1000), word(0), word(1), word(6 * 32),
                   string_tail("quic://provider")}));
    // An array's tail is its length word followed by its elements, so three roots take four words.
    const std::string roots = word(3) + one_leaf_root(leaf('1')) + one_leaf_root(leaf('2')) + one_leaf_root(leaf('3'));
    const std::string leaf_counts = word(3) + word(1) + word(1) + word(1);
    // Three bytes of manifest: the length word, then c0ffee filled up with 58 zeros to one word of
    // 64 digits.
    const std::string manifest = word(3) + "c0ffee" + std::string(58, '0');
    // Offsets count from the start of the arguments. The head has 7 words, so the roots start at
    // 224; they take 4 words, so the leaf counts start at 352; another 4 words put the manifest at
    // 480. Changing the number of slots moves the later offsets.
    send(1, market,
         calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                  {word(1'000'000), word(20), word(32), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                   word(7 * 32 + 8 * 32), roots, leaf_counts, manifest}));
    // The leaf shown must be the one slot 0's root was made from. In a tree of one leaf the root
    // is the leaf's hash, so the second array, the proof, is empty: one length word of 0.
    send(2, market,
         calldata("matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])",
                  {word(1), word(0), word(1'000'000), word(chain().block_number()), word(6 * 32), word(8 * 32),
                   word(1), leaf('1'), word(0)}));
    // Has to follow the match: it takes every slot still open, and slot 0 must already be matched
    // to stay out of it.
    send(1, market, calldata("cancelUnmatched(uint64)", {word(1)}));
    send(1, market, calldata("markPublic(uint64,bytes32)", {word(1), leaf('a')}));
    send(1, market, calldata("openRetrieval(uint64,uint32,uint64,uint32)", {word(1), word(0), word(0), word(1)}));
  }

  // Order 1 as live_an_order leaves it, three more orders of 12 open slots each, 150 empty blocks
  // amid them, and 54 offers posted one after the other: more slots than a batch of 10, a history
  // wider than 100 blocks, and more than 50 market logs.
  void a_busy_market() const {
    // Uses up order id 1, so the orders placed in the loop below get the ids 2 to 4.
    live_an_order();
    const auto& market = deployment().market;
    for (std::uint64_t order = 2; order <= 4; ++order) {
      std::string roots = word(12);
      std::string leaf_counts = word(12);
      for (std::uint64_t slot = 0; slot < 12; ++slot) {
        // Roots only need to be distinct here, since none of these slots is matched: order 2 gets
        // 201 to 212, order 3 gets 301 to 312.
        roots += word(order * 100 + slot + 1);
        leaf_counts += word(1);
      }
      // Each array takes 13 words, a length and 12 elements, so the tails start at words 7, 20 and
      // 33. The last is an empty manifest.
      send(1, market,
           calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                    {word(1'000'000), word(20), word(32), word(4), word(7 * 32), word(7 * 32 + 13 * 32),
                     word(7 * 32 + 26 * 32), roots, leaf_counts, word(0)}));
      // 0x96 is 150 blocks, mined once, after order 2. They separate the orders so that a log
      // window of 100 blocks cannot span the whole history.
      if (order == 2) chain().rpc("anvil_mine", json::array({"0x96"}));
    }
    // The price changes each time, so each call is a different offer. The provider still has a
    // single offer row in the mirror, while the event table gets one row per call.
    for (std::uint64_t price = 1; price <= 54; ++price) {
      send(2, market,
           calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                    {word(price), word(1 << 20), word(1000), word(0), word(1), word(6 * 32), string_tail("quic://p")}));
    }
  }

  // The result is how far the pass moved: the restart test expects 0 when the chain has not grown
  // and 1 after one mined block.
  std::uint64_t pass() { return runtime::block_on(apply_round(*service, *source)); }
  std::int64_t count(const std::string& table) {
    return runtime::block_on(pool.run([](db::Connection& c, const std::string& t) {
      // A table name cannot be bound as a parameter, so it is joined into the statement. The
      // callers pass fixed names.
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + t);
    }, table));
  }
  std::optional<std::string> setting(std::string key) { return runtime::block_on(db::kv_get(pool, std::move(key))); }

  // The directory comes first, so it exists when the database opens and outlives the pool, which
  // in turn outlives the service using it.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::SystemClock> clock = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<const EventSource> source;
  std::shared_ptr<ChainSyncService> service;
};

// Every row of the four mirror tables as text, table by table in key order (events without their
// row id), to compare two mirrors.
std::vector<std::string> mirror_rows(const db::Pool& pool) {
  // The first two columns of each list also serve as the sort key, so a table's key has to stay in
  // front when columns are added.
  const std::pair<std::string_view, std::string_view> tables[] = {
      {"chain_offers", "provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, endpoint, "
                       "posted_at"},
      {"chain_orders", "order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, "
                       "file_key, placed_at"},
      {"chain_slots", "order_id, slot, root, leaf_count, provider, status, collateral, first_period, "
                      "last_proof_period, last_miss_period, matched_at"},
      {"chain_events", "block, log_index, tx_hash, name, order_id, owner, provider, data, ts"},
  };
  std::vector<std::string> rows;
  for (const auto& [table, columns] : tables) {
    std::string quoted;
    std::string column;
    // Runs one step past the end on purpose: the last column has no comma after it and is added
    // there. The size test comes first, so the character is not read at that step.
    for (std::size_t at = 0; at <= columns.size(); ++at) {
      if (at == columns.size() || columns[at] == ',') {
        // Turns "a, b" into quote(a) || '|' || quote(b). Without quote() a single null would make
        // the whole joined text null; with it, null, the number 1 and the text '1' also stay
        // distinct.
        quoted += (quoted.empty() ? "" : " || '|' || ") + std::string("quote(") + column + ")";
        column.clear();
      } else if (columns[at] != ' ') {
        column.push_back(columns[at]);
      }
    }
    // Cuts the column list at its second comma for the ORDER BY, so the slots sort by "order_id,
    // slot". Without a fixed order two equal mirrors could list their rows differently.
    const auto sql = "SELECT '" + std::string(table) + ": ' || " + quoted + " FROM " + std::string(table) +
                     " ORDER BY " + std::string(columns.substr(0, columns.find(',', columns.find(',') + 1)));
    auto found = runtime::block_on(
        pool.run([](db::Connection& c, const std::string& q) { return c.query_all<std::string>(q); }, sql));
    rows.insert(rows.end(), found.begin(), found.end());
  }
  return rows;
}

// A mirror of its own: a database, a service on a clock that stands still (so that the times a
// pass writes are the same in every mirror) and an event source over its own client.
struct Mirror {
  Mirror(const test_support::Deployment& deployment, std::string rpc_url, std::size_t slot_batch)
      : client(chain::connect_provider([&] {
          // The lambda is called on the spot, which lets the settings be filled in field by field
          // inside the initialiser list. The client must be ready before the source that is built
          // from it.
          config::ChainConfig settings;
          settings.rpc_url = std::move(rpc_url);
          settings.chain_id = deployment.chain_id;
          settings.market = *Address::parse(deployment.market);
          settings.usdg = *Address::parse(deployment.usdg);
          settings.start_block = deployment.start_block;
          return settings;
        }())),
        source(make_event_source(client, {.slot_batch = slot_batch})),
        service(pool, std::make_shared<runtime::VirtualClock>(1'800'000'000, runtime::VirtualClock::Mode::Manual),
                deployment.start_block) {}

  // Passes until the cursor reaches `head`; the number of passes.
  int follow(std::uint64_t head) {
    int passes = 0;
    // The cursor is stored as decimal text, so the head is compared as text. A cursor not yet
    // written differs from any head and lets the first pass run. The bound of 100 keeps a stuck
    // mirror from looping forever, and a result of 100 tells the caller so.
    while (runtime::block_on(db::kv_get(pool, std::string(kCursorKey))) != std::to_string(head) && passes < 100) {
      runtime::block_on(apply_round(service, *source));
      ++passes;
    }
    return passes;
  }

  // The same through an endpoint that fails passes now and then: a failed pass is tried again, as
  // the sync task does. The number of passes, failed ones included.
  int follow_despite_failures(std::uint64_t head) {
    int passes = 0;
    while (runtime::block_on(db::kv_get(pool, std::string(kCursorKey))) != std::to_string(head) && passes < 100) {
      // Counted before the attempt, so failed passes use up the bound as well.
      ++passes;
      try {
        // A failed pass must leave the cursor where the next attempt can carry on. Just a
        // NodeError is swallowed; any other exception still ends the test.
        runtime::block_on(apply_round(service, *source));
      } catch (const NodeError&) {
      }
    }
    return passes;
  }

  // Initialisation follows this order, not the one in the constructor: the client is built before
  // the source, and the pool before the service.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  chain::ChainClient client;
  std::shared_ptr<const EventSource> source;
  ChainSyncService service;
};

TEST_F(ChainSyncOnDevChain, AnOrdersWholeLifeIsMirroredAsTheContractHoldsIt) {
  live_an_order();
  const auto head = chain().block_number();
  // A single pass covers the whole history, which is why the cursor can be compared with the head
  // right after it.
  pass();
  EXPECT_EQ(setting(std::string(kCursorKey)), std::to_string(head));
  // One change for the pass, although it stored six events and several rows.
  EXPECT_EQ(service->changes, 1u);

  const auto owner = account(1);
  const auto provider = account(2);
  const auto order = runtime::block_on(service->get_order(1));
  ASSERT_TRUE(order);
  // Read from the contract itself, so the mirrored row is compared with the chain and not with
  // numbers repeated from the setup.
  const auto terms = runtime::block_on(source->get_order(1));
  EXPECT_EQ(order->owner, owner);
  // The placement time is taken from the row under test, so this comparison does not check it. The
  // file key is the one given to markPublic.
  EXPECT_EQ(*order, (ChainOrder{1, terms.owner, terms.price, static_cast<std::int64_t>(terms.duration),
                                static_cast<std::int64_t>(terms.step), static_cast<std::int64_t>(terms.checks),
                                terms.per_check, static_cast<std::int64_t>(terms.shard_bytes), 1, 3,
                                db::Bytes{0xc0, 0xff, 0xee}, "0x" + leaf('a'), order->placed_at}));

  const auto slots = runtime::block_on(service->list_slots(1));
  ASSERT_EQ(slots.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto contract = runtime::block_on(source->get_slot(1, i));
    EXPECT_EQ(slots[i].root, contract.root);
    EXPECT_EQ(slots[i].provider, contract.provider);
    EXPECT_EQ(slots[i].status, contract.status);
    EXPECT_EQ(slots[i].collateral, contract.collateral);
    EXPECT_EQ(slots[i].first_period, static_cast<std::int64_t>(contract.first_period));
    // A match time is present exactly when the contract names a provider: on slot 0 and not on the
    // two cancelled ones.
    EXPECT_EQ(slots[i].matched_at.has_value(), contract.provider.has_value());
  }
  EXPECT_EQ(slots[0].provider, provider);
  EXPECT_EQ(slots[0].status, 1);
  // Slot 1 was cancelled without a match, so it has status 3 and still no provider.
  EXPECT_EQ(slots[1].status, 3);
  EXPECT_EQ(slots[1].provider, std::nullopt);

  const auto offer = runtime::block_on(service->get_offer(provider));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->endpoint, "quic://provider");
  EXPECT_EQ(offer->price, "1000000");
  EXPECT_TRUE(offer->auto_match);

  std::vector<std::string> names;
  const auto events = runtime::block_on(service->list_events(std::nullopt, std::nullopt, 0, -1));
  // The list comes newest first; walking it backwards gives the order in which the transactions
  // were sent. The two approvals are missing because they are logs of the token, not of the
  // market.
  for (auto it = events.rbegin(); it != events.rend(); ++it) names.push_back(it->name);
  EXPECT_EQ(names, (std::vector<std::string>{"OfferPosted", "OrderPlaced", "SlotMatched", "OrderCancelled",
                                             "MarkedPublic", "RetrievalOpened"}));
  const auto& opened = events[0];
  EXPECT_EQ(opened.owner, owner) << "the challenge's owner comes from the mirrored order";
  EXPECT_EQ(opened.provider, provider);
  // The deadline depends on the chain's clock, so it is read from the event and put back into the
  // expected text. The check is then about the other fields, the sorted keys and the amount being
  // a text.
  const auto deadline = json::parse(opened.data).at("deadline").get<std::uint64_t>();
  EXPECT_EQ(opened.data, R"({"challenge_id":1,"deadline":)" + std::to_string(deadline) +
                             R"(,"leaf_count":1,"leaf_start":0,"refund":"50000","slot":0})");
  // The owner is passed as the party, so this also shows that the cancellation was stored with its
  // owner.
  const auto cancelled = runtime::block_on(service->list_events(std::string("OrderCancelled"), owner, 0, 1));
  ASSERT_EQ(cancelled.size(), 1u);
  // The refund is taken from the event itself, while the number of slots is fixed: the two that
  // were not matched.
  EXPECT_EQ(cancelled[0].data, R"({"refund":")" + json::parse(cancelled[0].data).at("refund").get<std::string>() +
                                   R"(","slots":2})");
  EXPECT_NE(cancelled[0].tx_hash, "");
  EXPECT_EQ(events[1].name, "MarkedPublic");
  EXPECT_EQ(events[1].data, "{}");
}

TEST_F(ChainSyncOnDevChain, ARestartResumesFromTheCursorWithoutDuplicates) {
  live_an_order();
  pass();
  // Taken after the first pass as the numbers that no later pass may raise.
  const auto events = count("chain_events");
  const auto slots = count("chain_slots");

  // A new service over the same database, as after a restart.
  service = std::make_shared<ChainSyncService>(pool, clock, deployment().start_block);
  // The stored cursor already stands at the head, so the new service has nothing to do. Had it
  // started again from its start block, the result would not be 0.
  EXPECT_EQ(pass(), 0u);
  // An empty block moves the cursor by one without adding an event.
  chain().mine();
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(count("chain_events"), events);

  // Reading the whole history again stores nothing twice.
  runtime::block_on(db::kv_set(pool, std::string(kCursorKey), std::to_string(deployment().start_block)));
  // Goes over every log again: events at stored positions are ignored and the other rows are
  // updated in place, so the counts hold.
  pass();
  EXPECT_EQ(count("chain_events"), events);
  EXPECT_EQ(count("chain_slots"), slots);
  EXPECT_EQ(count("chain_orders"), 1);
}

TEST_F(ChainSyncOnDevChain, SlotsReadInBatchesMirrorExactlyWhatSingleCallsMirror) {
  a_busy_market();
  const auto head = chain().block_number();
  // The two mirrors differ only in the size of a slot batch, 100 against 1, so any difference
  // between their rows comes from batching.
  Mirror batched(deployment(), deployment().rpc_url, 100);
  Mirror single(deployment(), deployment().rpc_url, 1);
  EXPECT_EQ(batched.follow(head), 1);
  EXPECT_EQ(single.follow(head), 1);
  // The rows hold times as text too; they can be equal because both mirrors use a clock that
  // stands still at the same moment.
  const auto rows = mirror_rows(batched.pool);
  EXPECT_EQ(rows, mirror_rows(single.pool));
  EXPECT_EQ(runtime::block_on(batched.service.list_slots(3)).size(), 12u);

  // The next pass over one empty block re-reads the 39 slots: one batch against 39 requests.
  chain().mine();
  // The counters run from the start of each client, so they are noted here and the next pass is
  // measured by the difference.
  const auto batched_before = batched.client.provider().requests_sent();
  const auto single_before = single.client.provider().requests_sent();
  batched.follow(head + 1);
  single.follow(head + 1);
  EXPECT_EQ(batched.client.provider().requests_sent() - batched_before, 3u) << "head, logs, one batch";
  // 39 slots are 3 of order 1 and 3 * 12 of orders 2 to 4. Adding the head and the logs gives 41
  // requests, against 3 with batches.
  EXPECT_EQ(single.client.provider().requests_sent() - single_before, 2u + 39u);
  EXPECT_EQ(mirror_rows(batched.pool), mirror_rows(single.pool));
}

// The chain's own answer to a request, as the endpoint in front of it passes it on.
std::optional<std::string> forwarded(const test_support::DevChain& chain, const json& request) {
  try {
    // A request without params is passed on with an empty list.
    return test_support::ScriptedRpcServer::result(request, chain.rpc(request.at("method").get<std::string>(),
                                                                      request.value("params", json::array())));
  } catch (const test_support::RpcError& error) {
    // The chain's error is rebuilt with its code and, if there is one, its data, so the client
    // sees the same refusal as it would directly. Any other failure is not caught here.
    json object = {{"code", error.code()}, {"message", error.what()}};
    if (!error.data().empty()) object["data"] = error.data();
    // The answer repeats the request's id, by which a client matches answers to requests.
    return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"error", object}}.dump();
  }
}

TEST_F(ChainSyncOnDevChain, EndpointsThatLimitOrGarbleBatchesAndLogsStillGetEveryEventMirroredOnce) {
  a_busy_market();
  const auto head = chain().block_number();
  Mirror reference(deployment(), deployment().rpc_url, 100);
  // The mirror that talks to the chain directly must need just one pass; the passes of the limited
  // endpoints are judged against that.
  ASSERT_EQ(reference.follow(head), 1);
  const auto expected = mirror_rows(reference.pool);
  // The history has 63 events: 6 from order 1, 3 further orders and 54 offers. It must exceed 50,
  // or the case that limits log results would not limit anything.
  ASSERT_GT(runtime::block_on(reference.service.list_events(std::nullopt, std::nullopt, 0, -1)).size(), 60u);

  using Limits = test_support::ScriptedRpcServer::Limits;
  struct Case {
    std::string name;
    Limits limits;
  };
  const Case cases[] = {
      {"batches above 10 refused", {.max_batch = 10}},
      {"batch answers in reverse order", {.reversed_batches = true}},
      {"one answer of each batch left out", {.dropped_answer = 5}},
      {"logs over at most 100 blocks", {.max_log_blocks = 100}},
      {"logs of at most 50 results", {.max_log_results = 50}},
  };
  for (const auto& c : cases) {
    // Each case gets its own endpoint and its own empty mirror, so no case profits from rows or a
    // narrowed window left by the one before.
    test_support::ScriptedRpcServer endpoint([&](const json& request) { return forwarded(chain(), request); },
                                             c.limits);
    Mirror mirror(deployment(), endpoint.url(), 100);
    const auto passes = mirror.follow(head);
    EXPECT_LT(passes, 100) << c.name << ": the mirror never reached the head";
    EXPECT_EQ(mirror_rows(mirror.pool), expected) << c.name;
    if (c.limits.max_log_blocks || c.limits.max_log_results) {
      // A direct mirror needs one pass, so more than one shows that the log window was really cut
      // and the limit was not simply missed.
      EXPECT_GT(passes, 1) << c.name << ": the history fits no single window the endpoint allows";
    }
  }
}

// The blocks an eth_getLogs request covers; 0 for any other request.
std::uint64_t log_blocks(const json& request) {
  // A batch arrives as an array, not an object, and counts as 0 like any other request that is not
  // for logs.
  if (!request.is_object() || request.value("method", "") != "eth_getLogs") return 0;
  const auto& filter = request.at("params").at(0);
  // Drops the 0x and reads the rest as hex. Both ends must be numbers; a tag such as "latest"
  // would make the conversion throw.
  const auto from = std::stoull(filter.at("fromBlock").get<std::string>().substr(2), nullptr, 16);
  const auto to = std::stoull(filter.at("toBlock").get<std::string>().substr(2), nullptr, 16);
  // Both ends are included: 0x10 to 0x13 is 4 blocks. A reversed range gives 0, where the
  // subtraction would wrap around.
  return to >= from ? to - from + 1 : 0;
}

// A fault-injecting endpoint in front of the dev chain: each case misbehaves as real endpoints do,
// and the mirror it feeds must come out row for row as the one fed by the chain directly.
TEST_F(ChainSyncOnDevChain, AFaultyEndpointInFrontOfTheChainStillGetsTheDirectMirror) {
  a_busy_market();
  const auto head = chain().block_number();
  Mirror reference(deployment(), deployment().rpc_url, 100);
  ASSERT_EQ(reference.follow(head), 1);
  const auto expected = mirror_rows(reference.pool);

  using Fault = test_support::HttpFault;
  using Script = test_support::ScriptedRpcServer::Script;
  using Faults = test_support::ScriptedRpcServer::FaultScript;
  // Holds the test's chain by reference, so it must not outlive the test; the endpoints using it
  // are gone at the end of each loop step.
  const Script direct = [&](const json& request) { return forwarded(chain(), request); };
  // An outage: the requests from the 3rd to the 8th meet the fault, the others pass.
  const auto outage = [](Fault fault) -> Faults {
    // The counter sits behind a shared pointer so that copies of the returned function keep one
    // count, and it is atomic in case requests are served by several threads.
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [seen, fault](const json&) {
      // The increment comes first, so the first request has number 1. Requests 3 to 8 fail, six in
      // all, and the endpoint then recovers for good.
      const int number = ++*seen;
      return number >= 3 && number <= 8 ? fault : Fault{};
    };
  };
  // Log answers over more than 100 blocks: over the client's 64 MiB, or cut off halfway (as JSON
  // of its own length, or on the wire short of the length announced).
  const Script oversized = [&](const json& request) -> std::optional<std::string> {
    if (log_blocks(request) <= 100) return forwarded(chain(), request);
    // 65 << 20 bytes are 65 MiB, just above the 64 MiB the client accepts. Narrower requests get
    // the true answer, so the mirror can get through by asking for fewer blocks.
    return test_support::ScriptedRpcServer::result(request, json::array({std::string(65u << 20, 'a')}));
  };
  const Script cut_short = [&](const json& request) -> std::optional<std::string> {
    auto reply = forwarded(chain(), request);
    // Half of a JSON text no longer parses, although its transfer is complete: the client has to
    // notice this from the content.
    if (log_blocks(request) > 100) reply->resize(reply->size() / 2);
    return reply;
  };
  struct Case {
    std::string name;
    Script script;
    Faults faults;
    bool halves;  // the log window must have been cut to pass
  };
  const Case cases[] = {
      {"slow answers", direct,
       [](const json&) { return Fault{.kind = Fault::Kind::None, .delay = std::chrono::milliseconds(15)}; }, false},
      {"dropped connections", direct, outage(Fault{.kind = Fault::Kind::Drop}), false},
      {"too many requests", direct, outage(Fault{.kind = Fault::Kind::Status, .status = 429}), false},
      {"oversized log answers", oversized, {}, true},
      {"log answers cut short", cut_short, {}, true},
      // The whole length announced, half of it sent, then the connection closed.
      {"log answers cut off with the connection", direct,
       [](const json& request) { return log_blocks(request) > 100 ? Fault{.kind = Fault::Kind::Truncate} : Fault{}; },
       true},
  };
  for (const auto& c : cases) {
    test_support::ScriptedRpcServer endpoint(c.script, {}, c.faults);
    Mirror mirror(deployment(), endpoint.url(), 100);
    // Failed passes are repeated here because an outage or an unusable answer may end one with an
    // error; the rows must come out the same regardless.
    const auto passes = mirror.follow_despite_failures(head);
    EXPECT_LT(passes, 100) << c.name << ": the mirror never reached the head";
    EXPECT_EQ(mirror_rows(mirror.pool), expected) << c.name;
    // The window may shrink just for answers that are too large or cut off, where fewer blocks
    // help. After slow answers, dropped connections or refusals for too many requests it must keep
    // its full width.
    EXPECT_EQ(mirror.service.log_window < kWindowBlocks, c.halves) << c.name;
  }
}

// A window cut at 5000 blocks is tested on a scripted chain: anvil mines some 200 blocks a second,
// so a chain 5000 blocks ahead would cost this suite half a minute.
TEST_F(ChainSyncOnDevChain, ACorruptCursorStopsThePassAndMovesNothing) {
  // Writes a valid cursor first, so the value put in its place below is one that a running mirror
  // would meet.
  pass();
  // Starts with digits on purpose: a lenient conversion would read it as 12 and quietly go back to
  // block 12.
  runtime::block_on(db::kv_set(pool, std::string(kCursorKey), "12a"));
  chain().mine();
  try {
    pass();
    // Reached if the pass did not throw, which is a failure in itself; without this line the test
    // would pass in that case.
    ADD_FAILURE() << "a corrupt cursor was read";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), "The chain sync cursor is corrupted.");
  }
  // The bad value is left as it was: the pass neither resets the cursor nor moves it.
  EXPECT_EQ(setting(std::string(kCursorKey)), "12a");
}

TEST_F(ChainSyncOnDevChain, TheRunningTaskFollowsTheChain) {
  live_an_order();
  const auto head = chain().block_number();
  runtime::CancelToken cancel;
  runtime::Runtime runtime(2);
  // The task runs until it is cancelled and block_on waits for its end, so it needs a thread of
  // its own while the test watches the cursor.
  std::thread task([&] {
    runtime.block_on(run(poll_interval(200), service, source, cancel, {}, *Address::parse(deployment().usdg)));
  });
  // Bounds the wait to 20 seconds, so a task that makes no progress fails the check below instead
  // of hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (setting(std::string(kCursorKey)) != std::to_string(head) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must come before the join, which would otherwise wait for a task that has no reason to end.
  cancel.cancel();
  task.join();
  // Checked again after the loop, since the loop also ends when the time is up.
  EXPECT_EQ(setting(std::string(kCursorKey)), std::to_string(head));
  EXPECT_EQ(runtime::block_on(service->list_slots(1)).size(), 3u);
}

TEST_F(ChainSyncOnDevChain, TheWalletsTransfersAreScannedOncePerLogWithItsOwnCursor) {
  const auto& usdg = deployment().usdg;
  const auto& wallet = account(3);
  // From here on: the deployment's funding of the wallet lies before.
  service = std::make_shared<ChainSyncService>(pool, clock, chain().block_number() + 1);
  const auto transfer = [&](const std::string& to, std::uint64_t value) {
    return calldata("transfer(address,uint256)", {address_word(to), word(value)});
  };
  // A receive and a send in one block.
  chain().rpc("evm_setAutomine", json::array({false}));
  // Sent as a raw request: with automatic mining off there is no receipt until the block is mined,
  // and the helper used elsewhere returns one. Both transactions wait and then share a block.
  chain().rpc("eth_sendTransaction", json::array({{{"from", account(1)}, {"to", usdg}, {"data", transfer(wallet, 1'500'000)}}}));
  chain().rpc("eth_sendTransaction", json::array({{{"from", wallet}, {"to", usdg}, {"data", transfer(account(1), 250)}}}));
  chain().mine();
  // Switched back on before the next send, which again needs its transaction mined at once.
  chain().rpc("evm_setAutomine", json::array({true}));
  send(3, usdg, transfer(wallet, 7));  // to itself
  // Another token's Transfer that names the wallet.
  const std::string other = "0x00000000000000000000000000000000000d0d0e";
  // Puts the token's code at a second address, so its Transfer logs have the same form and differ
  // by the emitting address alone. The scan must leave them out.
  chain().rpc("anvil_setCode", json::array({other, chain().rpc("eth_getCode", json::array({usdg, "latest"}))}));
  send(1, other, calldata("mint(address,uint256)", {address_word(wallet), word(5)}));

  const auto wallet_address = *Address::parse(wallet);
  runtime::block_on(scan_transfers(*service, *source, *Address::parse(usdg), wallet_address, 4));
  const auto rows = runtime::block_on(service->list_events(std::string("Transfer"), std::nullopt, 0, -1));
  // Three rows: the receive, the send and the transfer to itself, the last stored once although
  // the wallet is both its sender and its receiver. The other token's mint is not among them.
  ASSERT_EQ(rows.size(), 3u);
  const auto data = [](const std::string& from, const std::string& to, const std::string& value) {
    return R"({"from":")" + from + R"(","to":")" + to + R"(","value":")" + value + R"("})";
  };
  EXPECT_EQ(rows[2].data, data(account(1), wallet, "1500000"));
  EXPECT_EQ(rows[1].data, data(wallet, account(1), "250"));
  // Same block for the first two, so their order in the list comes from the log index.
  EXPECT_EQ(rows[1].block, rows[2].block);
  EXPECT_EQ(rows[0].data, data(wallet, wallet, "7"));
  EXPECT_EQ(rows[0].owner, rows[0].provider);
  EXPECT_EQ(service->changes, 3u);

  // The cursor's key carries the wallet's address and the cursor stands at the head, past the last
  // transfer. Another wallet has no cursor and would start on its own.
  EXPECT_EQ(setting("transfers." + wallet), std::to_string(chain().block_number()));
  EXPECT_EQ(setting("transfers." + account(4)), std::nullopt);
  runtime::block_on(scan_transfers(*service, *source, *Address::parse(usdg), wallet_address, 4));
  EXPECT_EQ(service->changes, 3u) << "nothing new after the cursor";
}

TEST_F(ChainSyncOnDevChain, AnsweredAndMissedChallengesAreMirroredWithTheirPaymentsAndPenalties) {
  live_an_order();
  const auto& market = deployment().market;
  // Challenge 1 answered with the slot's one leaf; challenge 2 left to pass its deadline.
  send(2, market, calldata("answerRetrieval(uint64,bytes,bytes32[])",
                           {word(1), word(3 * 32), word(5 * 32), word(32), leaf('1'), word(0)}));
  // The same slot can be challenged again after the cooldown, so time moves one second past it;
  // mining a block makes the new time take effect.
  chain().increase_time(deployment().retrieval_cooldown + 1);
  chain().mine();
  send(1, market, calldata("openRetrieval(uint64,uint32,uint64,uint32)", {word(1), word(0), word(0), word(1)}));
  // One second past the deadline, without an answer from the provider, so that the miss can be
  // reported.
  chain().increase_time(deployment().retrieval_deadline + 1);
  chain().mine();
  send(1, market, calldata("reportMissedRetrieval(uint64)", {word(2)}));
  pass();

  const auto one = [&](const std::string& name) {
    const auto found = runtime::block_on(service->list_events(name, std::nullopt, 0, -1));
    EXPECT_EQ(found.size(), 1u) << name;
    // The check above does not stop the test, so an empty event is returned instead of reading the
    // first element of an empty list.
    return found.empty() ? ChainEvent{} : found[0];
  };
  const auto payment = one("PaymentReleased");
  // The period depends on the chain's clock, so it is read from the event before the whole text is
  // compared.
  const auto period = json::parse(payment.data).at("period").get<std::uint64_t>();
  // Kind 2 marks the payment for an answered challenge. Its amount is the 50000 that the opening
  // of the challenge showed as its refund.
  EXPECT_EQ(payment.data, R"({"amount":"50000","kind":2,"period":)" + std::to_string(period) + R"(,"slot":0})");
  EXPECT_EQ(payment.order_id, 1);
  EXPECT_EQ(payment.provider, account(2));
  const auto answered = one("RetrievalAnswered");
  EXPECT_EQ(answered.data, R"({"challenge_id":1,"data":"0x)" + leaf('1') + R"("})");
  // The event names its challenge but not its order, and the mirror leaves the order empty rather
  // than filling it in.
  EXPECT_EQ(answered.order_id, std::nullopt);

  // The contract emits the provider before the owner here.
  const auto slashed = one("Slashed");
  EXPECT_EQ(slashed.owner, account(1));
  EXPECT_EQ(slashed.provider, account(2));
  const auto fields = json::parse(slashed.data);
  const std::string share = fields.at("amount_to_owner").get<std::string>();
  EXPECT_EQ(slashed.data, R"({"amount_to_owner":")" + share + R"(","cause":1,"miss_number":1,"period":)" +
                              std::to_string(fields.at("period").get<std::uint64_t>()) +
                              R"(,"refund_to_owner":"50000","slot":0})");
  const auto slot = runtime::block_on(service->list_slots(1)).at(0);
  // The miss appears in two places, the event and the slot read again from the contract, and both
  // must name the same period.
  EXPECT_EQ(slot.last_miss_period, fields.at("period").get<std::int64_t>());
  // A first miss sends 30 % of the slot's collateral to the owner; the mirror holds what is left.
  const chain::U256 sent(share);
  const chain::U256 left(slot.collateral);
  // Guards the next check, which would also hold if nothing had been taken at all.
  EXPECT_GT(sent, 0);
  // What was sent plus what is left is the collateral before the miss. With 300'000 sent and
  // 700'000 left: 1'000'000 * 3'000 / 10'000 = 300'000. Multiplying first keeps the integer
  // division from losing the fraction.
  EXPECT_EQ(sent, (sent + left) * 3'000 / 10'000);
}

TEST_F(ChainSyncOnDevChain, AProvenCheckWithItsReceiptItsRewardsAndTheCollateralComeBackAreMirrored) {
  const auto& market = deployment().market;
  approve_market(1);
  approve_market(2);
  send(2, market,
       calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                {word(1'000'000), word(1 << 20), word(1000), word(0), word(1), word(6 * 32), string_tail("quic://p")}));
  // One period: one check, one period apart.
  const std::string roots = word(3) + one_leaf_root(leaf('1')) + one_leaf_root(leaf('2')) + one_leaf_root(leaf('3'));
  // The same layout as before with an empty manifest: its tail is a length word of 0.
  send(1, market,
       calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                {word(1'000'000), word(1), word(32), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                 word(7 * 32 + 8 * 32), roots, word(3) + word(1) + word(1) + word(1), word(0)}));
  send(2, market,
       calldata("matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])",
                {word(1), word(0), word(1'000'000), word(chain().block_number()), word(6 * 32), word(8 * 32), word(1),
                 leaf('1'), word(0)}));
  // Read from the contract because matching decides it; the proof, the receipt and the expected
  // events are all built on this number.
  const auto first = runtime::block_on(source->get_slot(1, 0)).first_period;

  // The check's period begins now; its seed is drawn and the provider proves its one slot.
  send(0, market, calldata("setCurrentPeriod(uint64)", {word(first)}));
  // The period has to be opened before its seed is read in the next line.
  send(3, market, calldata("openPeriod(uint64)", {word(first)}));
  const auto seed = chain().call(market, calldata("periodSeed(uint64)", {word(first)})).substr(2);
  // 40 bytes: the slot's 32-byte root followed by the number 1 in eight bytes, not padded to a
  // word as ABI values are.
  std::vector<std::uint8_t> records = *hex::decode(one_leaf_root(leaf('1')) + "0000000000000001");
  const auto digest = core::merkle::keccak256(core::ByteSlice(records.data(), records.size()));
  // The seed, the digest of the records and one more word are joined as hex and then decoded, so
  // the hash runs over 96 bytes and not over their text.
  std::vector<std::uint8_t> values = *hex::decode(seed + hex::encode(digest) + word(16));
  const auto proof = hex::encode(core::merkle::keccak256(core::ByteSlice(values.data(), values.size())));
  // With it, the owner's speed receipt for the check before, signed as typed data.
  const auto domain = keccak_of_hex(
      keccak_hex("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)") +
      keccak_hex("Vortan") + keccak_hex("1") + word(deployment().chain_id) + address_word(market));
  // The period, the step and the points signed here must equal those sent with the proof, or the
  // signature would cover another receipt. The period is the one before the check.
  const auto record = keccak_of_hex(
      keccak_hex("SpeedReceipt(address owner,address provider,uint64 period,uint64 step,uint64 points)") +
      address_word(account(1)) + address_word(account(2)) + word(first - 1) + word(1) + word(5));
  chain::Hash typed_digest{};
  // Typed data is signed over the bytes 19 01, the domain's hash and the record's hash. The domain
  // holds the chain id and the market's address, which binds the receipt to this deployment.
  const auto digest_bytes = *hex::decode(keccak_of_hex("1901" + domain + record));
  std::copy(digest_bytes.begin(), digest_bytes.end(), typed_digest.begin());
  // The key of account 1, the owner: the receipt is the owner's statement, though the provider
  // sends it.
  const auto secret = *hex::decode(deployment().accounts.at(1).private_key);
  const auto signature =
      chain::SigningKey::from_secret(std::span<const std::uint8_t, 32>(secret.data(), 32))
          .sign_digest(typed_digest);
  // r, s and one byte for the parity, 27 (0x1b) or 28 (0x1c), make 65 bytes; 62 zeros pad them to
  // three words.
  const auto signature_hex = hex::encode(signature.r) + hex::encode(signature.s) +
                             (signature.y_parity == 0 ? "1b" : "1c") + std::string(62, '0');
  // Six head words put the proof at 192; its length and one word put the signature at 256. The
  // fifth value is the points and must match the signed 5.
  send(2, market,
       calldata("submitProof(address,uint64,uint64,bytes,uint64,bytes)",
                {address_word(account(1)), word(first), word(1), word(6 * 32), word(5), word(8 * 32), word(32), proof,
                 word(65), signature_hex}));
  // After the check's window: the reward pool is shared out and the collateral comes back.
  chain().increase_time(2 * deployment().period_len + 3600);
  chain().mine();
  // The settlement, the two withdrawals and the proof are all on the chain before the one pass
  // below, so the mirror sees the slot and the offer in their final state.
  send(2, market, calldata("settleRewards(uint64,uint64)", {word(1), word(0)}));
  send(2, market, calldata("withdrawCollateral(uint64,uint32)", {word(1), word(0)}));
  send(2, market, calldata("withdrawOffer()", {}));
  pass();

  const auto named = [&](const std::string& name) {
    return runtime::block_on(service->list_events(name, std::nullopt, 0, -1));
  };
  const auto accepted = named("ProofAccepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].owner, account(1));
  EXPECT_EQ(accepted[0].provider, account(2));
  EXPECT_EQ(accepted[0].data, R"({"period":)" + std::to_string(first) + R"(,"step":1})");

  const auto receipts = named("ReceiptAccepted");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].owner, account(1));
  EXPECT_EQ(receipts[0].provider, account(2));
  EXPECT_EQ(receipts[0].data, R"({"period":)" + std::to_string(first - 1) + R"(,"points":5,"step":1})");

  const auto payments = named("PaymentReleased");  // newest first: the reward, then the proof's share
  ASSERT_EQ(payments.size(), 2u);
  // Amounts are read back from the events, so the texts below check the other fields and the form,
  // not the sums.
  const auto amount = [](const ChainEvent& event) { return json::parse(event.data).at("amount").get<std::string>(); };
  // The payment for the proof itself has kind 0, the share of the reward pool kind 1; both name
  // the period of the check.
  EXPECT_EQ(payments[1].data, R"({"amount":")" + amount(payments[1]) + R"(","kind":0,"period":)" +
                                  std::to_string(first) + R"(,"slot":0})");
  EXPECT_EQ(payments[0].data, R"({"amount":")" + amount(payments[0]) + R"(","kind":1,"period":)" +
                                  std::to_string(first) + R"(,"slot":0})");

  const auto settled = named("RewardsSettled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].order_id, 1);
  // The pool equals the reward paid out above: with one winner the whole pool goes to a single
  // provider, which ties the two events together.
  EXPECT_EQ(settled[0].data, R"({"check":0,"pool":")" + amount(payments[0]) + R"(","winners":1})");

  const auto withdrawn = named("CollateralWithdrawn");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].provider, account(2));
  EXPECT_EQ(withdrawn[0].data, R"({"collateral":"1000000","slot":0,"unpaid":"0"})");
  const auto slot = runtime::block_on(service->list_slots(1)).at(0);
  EXPECT_EQ(slot.status, 4) << "the slot is refreshed after the withdrawal";
  EXPECT_EQ(slot.collateral, "0");
  // The period of the last proof survives the withdrawal, which resets just the collateral and the
  // status.
  EXPECT_EQ(slot.last_proof_period, static_cast<std::int64_t>(first));

  const auto offer_withdrawn = named("OfferWithdrawn");
  ASSERT_EQ(offer_withdrawn.size(), 1u);
  EXPECT_EQ(offer_withdrawn[0].provider, account(2));
  EXPECT_EQ(offer_withdrawn[0].data, "{}");
  // Withdrawing does not delete the offer's row: it is still found by address, but as inactive,
  // and the active list is empty.
  EXPECT_FALSE(runtime::block_on(service->get_offer(account(2)))->active);
  EXPECT_TRUE(runtime::block_on(service->list_active_offers()).empty());
}

TEST_F(ChainSyncOnDevChain, TheEventSourceConvertsWhatTheContractReturns) {
  // Mined in a block of its own before the order, which gives the check on the block before
  // something to leave out.
  approve_market(1);
  const std::string roots = word(3) + one_leaf_root(leaf('1')) + one_leaf_root(leaf('2')) + one_leaf_root(leaf('3'));
  const json placed = send(1, deployment().market,
                           calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                                    {word(1'000'000), word(20), word(32), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                                     word(7 * 32 + 8 * 32), roots, word(3) + word(1) + word(1) + word(1), word(0)}));
  // The block number comes as hex text; base 16 accepts its 0x prefix.
  const auto block = std::stoull(placed.at("blockNumber").get<std::string>(), nullptr, 16);
  // A range of one block, with both ends included.
  const auto logs = runtime::block_on(source->market_logs(block, block));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].block_number, block);
  EXPECT_TRUE(runtime::block_on(source->market_logs(block - 1, block - 1)).empty()) << "the approval's block";

  const auto slot = runtime::block_on(source->get_slot(1, 2));
  EXPECT_EQ(slot, (ContractSlot{"0x" + one_leaf_root(leaf('3')), 1, std::nullopt, 0, "0", 0, 0, 0}))
      << "an unmatched slot has no provider, not the zero address";

  // An endpoint that is not UTF-8 reads with a replacement character for the bad byte.
  send(2, deployment().market,
       calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                {word(5), word(100), word(10), word(0), word(0), word(6 * 32), word(3) + "6162ff" + std::string(58, '0')}));
  const auto offer = runtime::block_on(source->get_offer(*Address::parse(account(2))));
  // The three bytes 61 62 ff are "ab" and one that is not valid UTF-8. It becomes U+FFFD, written
  // here as its bytes ef bf bd.
  EXPECT_EQ(offer.endpoint, "ab\xef\xbf\xbd");
  EXPECT_EQ(offer.price, "5");
  EXPECT_FALSE(offer.auto_match);
  EXPECT_TRUE(offer.active);
  // An address that posted no offer reads as an offer of zeros that is not active. It is not an
  // error, so callers have to look at the active flag.
  const auto none = runtime::block_on(source->get_offer(*Address::parse(account(5))));
  EXPECT_EQ(none, (OfferTerms{"0", "", 0, 0, 0, false, false}));
  try {
    // A block 50 past the head does not exist yet, and asking for its time must give a chain error
    // rather than a time of 0.
    runtime::block_on(source->block_time(chain().block_number() + 50));
    ADD_FAILURE() << "a future block has a time";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
  }
}

}  // namespace
}  // namespace vortan::features::chain_sync
