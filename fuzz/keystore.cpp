// A keystore document opened with a fixed password. Documents whose key derivation the node
// would run at a real wallet's cost are skipped (the fuzzer would spend its time in scrypt); those
// beyond the node's bounds and the cheap ones are read in full.
#include <nlohmann/json.hpp>

#include <optional>

#include "base/error.hpp"
#include "features/wallet/keystore.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

namespace {

std::uint64_t number_at(const nlohmann::json& params, const char* name) {
  const auto found = params.find(name);
  return found != params.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// True when opening the document would derive a key at more than a toy cost within the bounds
// that the node accepts.
bool costly(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return false;
  for (const char* crypto : {"crypto", "Crypto"}) {
    const auto found = document.find(crypto);
    if (found == document.end() || !found->is_object()) continue;
    const auto params = found->find("kdfparams");
    if (params == found->end() || !params->is_object()) continue;
    const std::uint64_t n = number_at(*params, "n");
    const std::uint64_t r = number_at(*params, "r");
    const std::uint64_t p = number_at(*params, "p");
    const std::uint64_t c = number_at(*params, "c");
    const bool scrypt_in_bounds = n <= (1u << 18) && r <= 16 && p <= 16;
    if (scrypt_in_bounds && n * r * p > (1u << 12)) return true;
    if (c > (1u << 12) && c <= (1u << 21)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (costly(text)) return 0;
  fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple, 1 << 20);
  try {
    (void)features::wallet::decrypt_keystore_json(text, "fuzzing password");
  } catch (const NodeError&) {
  }
  return 0;
}
