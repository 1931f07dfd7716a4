/*
 * Reads upload and order requests into local records, reshapes them into the order service's types
 * and turns its answers into JSON views. Wrong input stops in the reading step, before the service
 * is called. Prices come in two forms: start_upload takes a plain decimal text, while
 * place_order_file takes a tagged choice that passes through the Reader specializations and
 * read_tagged_price, which the quote command uses too. Upload and order ids arrive as text and are
 * parsed after the record has been read.
 */
#include "api/commands/uploads.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <variant>

#include "api/commands/request.hpp"
#include "api/views/records.hpp"
#include "base/error.hpp"
#include "features/orders/service.hpp"
#include "features/wallet/amounts.hpp"

namespace vortan {
namespace {

// The two variants of a tagged price, each a record of its one field beside the tag. The tag's
// names list them in this order.
struct ManualPrice {
  std::string price;
};
struct MarketPrice {
  std::uint32_t slippage_bps = 0;
};
using TaggedPrice = std::variant<ManualPrice, MarketPrice>;

}  // namespace

namespace json {

// Read from the tagged object itself, never from an array, so their names show in no message.
template <>
struct Reader<ManualPrice> {
  // read_tagged reaches this through the variant's type, so the specialization must be declared
  // before read_tagged_price instantiates it.
  static ManualPrice read(Cursor& cursor) {
    return read_record<ManualPrice>(cursor, "struct Manual", required("price", &ManualPrice::price));
  }
};
template <>
struct Reader<MarketPrice> {
  static MarketPrice read(Cursor& cursor) {
    return read_record<MarketPrice>(cursor, "struct Market", required("slippage_bps", &MarketPrice::slippage_bps));
  }
};

}  // namespace json

namespace api::commands {
namespace {

namespace orders = features::orders;
namespace pricing = features::orders::pricing;

struct InspectUploadReq {
  std::string path;
};

// The price stays text here and is passed on unparsed; PlaceOrderDto instead holds a choice
// already sorted into manual or market.
struct StartUploadDto {
  std::filesystem::path path;
  std::uint32_t k = 0;
  std::string price;
  std::uint64_t duration = 0;
};

struct PlaceOrderDto {
  std::filesystem::path path;
  std::uint64_t duration = 0;
  pricing::PricingRequest price;
  // Empty when the request gives no k; the empty value is handed on to the order service as it is.
  std::optional<std::uint32_t> k;
};

struct UploadIdReq {
  std::string upload_id;
};

struct ListFilesReq {
  std::optional<std::string> query;
};

struct OrderIdReq {
  std::string order_id;
};

pricing::PricingRequest read_price_choice(json::Cursor& cursor) {
  return read_tagged_price(cursor, "internally tagged enum PriceChoice", "kind");
}

// Shared by cancel, retry and remove, so the three accept the same ids and fail alike. There are
// two steps: the JSON must hold a text, then parse_upload_id turns that text into the number.
std::int64_t read_upload_id(const nlohmann::json& req) {
  const auto request =
      read_request<UploadIdReq>(req, "struct UploadIdReq", json::required("upload_id", &UploadIdReq::upload_id));
  return orders::parse_upload_id(request.upload_id);
}

}  // namespace

// The tag names match the variant by position: "manual" is the first alternative and "market" the
// second, so a new variant has to be added at the same place in both lists. For example, {"kind":
// "market", "slippage_bps": 250} read with the tag "kind" becomes MarketRequest{250}. Neither the
// slippage nor the price text is checked here.
pricing::PricingRequest read_tagged_price(json::Cursor& cursor, std::string_view name, std::string_view tag) {
  auto tagged = json::read_tagged<TaggedPrice>(cursor, name, tag, {"manual", "market"});
  if (auto* manual = std::get_if<ManualPrice>(&tagged)) return pricing::ManualRequest{std::move(manual->price)};
  // std::get cannot throw here: the variant has two alternatives and the manual one has already
  // returned.
  return pricing::MarketRequest{std::get<MarketPrice>(tagged).slippage_bps};
}

runtime::Task<nlohmann::json> inspect_upload(const orders::OrderService& orders, const nlohmann::json& req) {
  auto request = read_request<InspectUploadReq>(req, "struct R", json::required("path", &InspectUploadReq::path));
  std::filesystem::path path = std::move(request.path);
  co_return views::inspect_upload_json(co_await orders.inspect(std::move(path)));
}

runtime::Task<nlohmann::json> start_upload(orders::OrderService& orders, const nlohmann::json& req) {
  auto dto = read_request<StartUploadDto>(
      req, "struct StartUploadDto", json::required("path", &StartUploadDto::path),
      json::required("k", &StartUploadDto::k), json::required("price", &StartUploadDto::price),
      json::required("duration", &StartUploadDto::duration));
  // The fields are given by position, so their order must follow StartUploadRequest. The path goes
  // back to text because that is the form in which the request is built.
  orders::StartUploadRequest request{dto.path.string(), dto.k, std::move(dto.price), dto.duration};
  co_return views::pending_upload_json(co_await orders.start_upload(std::move(request)));
}

runtime::Task<nlohmann::json> cancel_upload(orders::OrderService& orders, const nlohmann::json& req) {
  // The id is read before the first wait, so a malformed one never reaches the queue.
  const std::int64_t id = read_upload_id(req);
  // Null only when the upload is gone with nothing charged; an upload kept because its order may
  // still be sent from the browser wallet answers its own entry, which tells why.
  const auto kept = co_await orders.cancel_upload(id);
  if (!kept) co_return nullptr;
  co_return views::pending_upload_json(*kept);
}

runtime::Task<nlohmann::json> retry_upload(orders::OrderService& orders, const nlohmann::json& req) {
  const std::int64_t id = read_upload_id(req);
  co_return views::pending_upload_json(co_await orders.retry_upload(id));
}

runtime::Task<nlohmann::json> remove_upload(orders::OrderService& orders, const nlohmann::json& req) {
  const std::int64_t id = read_upload_id(req);
  co_await orders.remove_upload(id);
  // Null stands for success; a refusal comes out of the service as an exception.
  co_return nullptr;
}

runtime::Task<nlohmann::json> place_order_file(orders::OrderService& orders, const nlohmann::json& req) {
  auto dto = read_request<PlaceOrderDto>(
      req, "struct PlaceOrderDto", json::required("path", &PlaceOrderDto::path),
      json::required("duration", &PlaceOrderDto::duration),
      json::required("price", &PlaceOrderDto::price, &read_price_choice), json::nullable("k", &PlaceOrderDto::k));
  // The price is moved as a whole variant, so the manual or market choice made while reading
  // reaches the service unchanged.
  orders::PlaceOrderRequest request{dto.path.string(), dto.duration, std::move(dto.price), dto.k};
  co_return views::placed_order_json(co_await orders.place_order_file(std::move(request)));
}

std::optional<std::string> read_files_query(const nlohmann::json& req) {
  // A null argument would not pass as a record, so it is answered before the strict read. A
  // missing or null query gives the same empty result; an empty text is kept as a text.
  if (req.is_null()) return std::nullopt;
  return read_request<ListFilesReq>(req, "struct R", json::nullable("query", &ListFilesReq::query)).query;
}

std::uint64_t read_order_id(const nlohmann::json& req) {
  const auto request =
      read_request<OrderIdReq>(req, "struct OrderIdReq", json::required("order_id", &OrderIdReq::order_id));
  // The id travels as text, which keeps values above 2^53 exact for a client that holds JSON
  // numbers as doubles. "18446744073709551615" is the largest that fits.
  return features::wallet::parse_u64(request.order_id, "order_id");
}

}  // namespace api::commands

}  // namespace vortan
