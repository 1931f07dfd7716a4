// What the prover program leaves in its output file; an answer that reads keeps its hex texts
// decodable or refused with the prover's own error, never anything else.
#include <optional>

#include "base/error.hpp"
#include "features/proofs/prover.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<features::proofs::ProofOut> out;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    try {
      out = features::proofs::prover::parse_proof_out(fuzz::as_text(data, size));
    } catch (const NodeError& error) {
      fuzz::check(error.kind() == NodeError::Kind::Prover, "a bad prover output failed with another kind");
      return 0;
    }
  }
  for (const auto* text : {&out->public_values, &out->proof}) {
    try {
      const auto bytes = features::proofs::prover::parse_hex_output(*text);
      fuzz::check(bytes.size() <= text->size() / 2, "hex decoded to more bytes than it has digits");
    } catch (const NodeError& error) {
      fuzz::check(error.text() == "The prover returned non-hex output.", "hex refused with another text");
    }
  }
  return 0;
}
