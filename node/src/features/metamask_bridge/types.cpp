/*
 * Carries bridge requests and results between their C++ variants and JSON text. A posted body
 * enters through parse_result, whose json::Reader specialisations pick the variant by its `kind`
 * and then read that variant's one text member. Outgoing values take the opposite path: std::visit
 * picks the writer's overload for the alternative held, and dump turns the object into text. The
 * `kind` strings are spelled out separately in the readers, the writers and request_kind, so a
 * change to one must be made in its counterparts too.
 */
#include "features/metamask_bridge/types.hpp"

#include <nlohmann/json.hpp>

#include "base/json/reader.hpp"

namespace vortan::json {

using features::metamask_bridge::AddressResult;
using features::metamask_bridge::BridgeResult;
using features::metamask_bridge::ErrorResult;
using features::metamask_bridge::SignatureResult;
using features::metamask_bridge::TxHashResult;

template <>
struct Reader<AddressResult> {
  static AddressResult read(Cursor& cursor) {
    return read_record<AddressResult>(cursor, "struct variant BridgeResult::Address",
                                      required("address", &AddressResult::address));
  }
};
template <>
struct Reader<SignatureResult> {
  static SignatureResult read(Cursor& cursor) {
    return read_record<SignatureResult>(cursor, "struct variant BridgeResult::Signature",
                                        required("sig", &SignatureResult::sig));
  }
};
template <>
struct Reader<TxHashResult> {
  static TxHashResult read(Cursor& cursor) {
    return read_record<TxHashResult>(cursor, "struct variant BridgeResult::TxHash",
                                     required("hash", &TxHashResult::hash));
  }
};
template <>
struct Reader<ErrorResult> {
  static ErrorResult read(Cursor& cursor) {
    return read_record<ErrorResult>(cursor, "struct variant BridgeResult::Error",
                                    required("message", &ErrorResult::message));
  }
};
template <>
struct Reader<BridgeResult> {
  static BridgeResult read(Cursor& cursor) {
    // The tags stand in the order of BridgeResult's alternatives, "address" for AddressResult
    // first and "error" for ErrorResult last; nothing else here ties a tag to its type, so both
    // lists must be reordered or extended together.
    return read_tagged<BridgeResult>(cursor, "internally tagged enum BridgeResult", "kind",
                                     {"address", "signature", "tx_hash", "error"});
  }
};

}  // namespace vortan::json

namespace vortan::features::metamask_bridge {

namespace {

// ordered_json keeps members in the order they are inserted, which is what puts `kind` first;
// plain nlohmann::json would sort them by name.
struct RequestWriter {
  nlohmann::ordered_json operator()(const ConnectRequest& r) const {
    return {{"kind", "metamask_connect"}, {"chain_id", r.chain_id}};
  }
  nlohmann::ordered_json operator()(const TxRequest& r) const {
    return {{"kind", "metamask_tx"}, {"chain_id", r.chain_id}, {"from", r.from},
            {"to", r.to},            {"data", r.data},         {"value", r.value}};
  }
  nlohmann::ordered_json operator()(const SignRequest& r) const {
    return {{"kind", "metamask_sign"}, {"chain_id", r.chain_id}, {"from", r.from}, {"message", r.message}};
  }
};

struct ResultWriter {
  nlohmann::ordered_json operator()(const AddressResult& r) const { return {{"kind", "address"}, {"address", r.address}}; }
  nlohmann::ordered_json operator()(const SignatureResult& r) const { return {{"kind", "signature"}, {"sig", r.sig}}; }
  nlohmann::ordered_json operator()(const TxHashResult& r) const { return {{"kind", "tx_hash"}, {"hash", r.hash}}; }
  nlohmann::ordered_json operator()(const ErrorResult& r) const { return {{"kind", "error"}, {"message", r.message}}; }
};

}  // namespace

std::string_view request_kind(const BridgeRequest& request) {
  // The cases are positions in the BridgeRequest variant. Reordering its alternatives would
  // mislabel requests without a compile error, and a fourth alternative would fall into the
  // default and be called "metamask_sign".
  switch (request.index()) {
    case 0: return "metamask_connect";
    case 1: return "metamask_tx";
    default: return "metamask_sign";
  }
}

std::string request_json(const BridgeRequest& request) {
  return std::visit(RequestWriter{}, request).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

BridgeResult parse_result(std::string_view body) {
  json::Cursor cursor = json::Cursor::parse(body);
  // Checked before the tagged read, so that a body such as `[]` or `"address"` is refused as the
  // wrong type.
  if (cursor.peek() != json::Token::BeginObject) cursor.fail_invalid_type("internally tagged enum BridgeResult");
  BridgeResult result = json::read_value<BridgeResult>(cursor);
  // Refuses anything left after the object, as in `{"kind":"error","message":"no"} 1`.
  cursor.expect_end();
  return result;
}

std::string result_json(const BridgeResult& result) {
  // Unlike request_json, invalid UTF-8 does not throw here: the bad bytes are written as U+FFFD,
  // so such a text does not read back identically.
  return std::visit(ResultWriter{}, result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vortan::features::metamask_bridge
