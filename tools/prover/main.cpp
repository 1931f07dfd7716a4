// vortan-prover stand-in for tests and the dev world: the prover's command line
//   [prefix...] vortan-prover prove --input IN --output OUT --mode MODE
// and its two JSON files. The public values are always the seed, the dataset digest and the
// number 16. VORTAN_PROVER_KIND picks the proof, as the test market's verifier kinds check them:
// "mock" (the default; Keccak-256 of the public values) or "shard-leaves" (the leaves that the
// seed picks from each shard file with their multiproofs, see leaf_proof.hpp).
//
// VORTAN_PROVER_FAULT picks a failure for tests: "stderr" (2,000 characters on standard error,
// exit code 3), "no_output" (exit 0, no file), "bad_json", "missing_key" (no vkey),
// "duplicate_key", "array" (the five values as an array, which is valid), "short_values" (95 bytes
// of public values), "sleep:N" (N seconds before answering). VORTAN_PROVER_ARGS, when set, names a
// file that receives the arguments, one a line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"

#include "leaf_proof.hpp"

namespace {

std::string hex_of(const std::uint8_t* bytes, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

vortan::core::Digest digest_of_hex(const std::string& text) {
  vortan::core::Digest out{};
  std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
  if (digits.size() != 64) throw std::invalid_argument("expected 32 bytes of hex: " + text);
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
  return out;
}

int usage() {
  std::cerr << "usage: vortan-prover prove --input IN --output OUT --mode MODE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* record = std::getenv("VORTAN_PROVER_ARGS")) {
    std::ofstream out(record, std::ios::trunc);
    for (const auto& arg : args) out << arg << '\n';
  }
  if (args.size() != 7 || args[0] != "prove" || args[1] != "--input" || args[3] != "--output" || args[5] != "--mode") {
    return usage();
  }
  const std::string fault = std::getenv("VORTAN_PROVER_FAULT") ? std::getenv("VORTAN_PROVER_FAULT") : "";
  if (fault.rfind("sleep:", 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(std::stoi(fault.substr(6))));
  if (fault == "stderr") {
    std::string noise;
    for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<char>('a' + i % 26));
    std::cerr << noise;
    return 3;
  }
  if (fault == "no_output") return 0;

  const std::string kind = std::getenv("VORTAN_PROVER_KIND") ? std::getenv("VORTAN_PROVER_KIND") : "mock";
  if (kind != "mock" && kind != "shard-leaves") {
    std::cerr << "vortan-prover: VORTAN_PROVER_KIND is \"mock\" or \"shard-leaves\", not \"" << kind << "\"\n";
    return 2;
  }

  nlohmann::json input;
  try {
    std::ifstream in(args[2]);
    input = nlohmann::json::parse(in);
    std::vector<std::uint8_t> records;
    std::vector<vortan::prover::ShardSlot> slots;
    for (const auto& slot : input.at("slots")) {
      const auto root = digest_of_hex(slot.at("root").get<std::string>());
      records.insert(records.end(), root.begin(), root.end());
      const auto leaves = slot.at("leaf_count").get<std::uint64_t>();
      for (int shift = 56; shift >= 0; shift -= 8) records.push_back(static_cast<std::uint8_t>(leaves >> shift));
      slots.push_back({slot.at("shard_path").get<std::string>(), root, leaves});
    }
    const auto digest = vortan::core::merkle::keccak256(vortan::core::ByteSlice(records));
    const auto seed = digest_of_hex(input.at("seed").get<std::string>());
    const auto values = vortan::core::abi_words_with_16(seed, digest);
    std::string public_values = hex_of(values.data(), fault == "short_values" ? values.size() - 1 : values.size());
    std::string proof_text;
    if (kind == "shard-leaves") {
      const auto proof = vortan::prover::leaf_proof(seed, slots);
      proof_text = hex_of(proof.data(), proof.size());
    } else {
      const auto proof = vortan::core::merkle::keccak256(vortan::core::ByteSlice(values.data(), values.size()));
      proof_text = hex_of(proof.data(), proof.size());
    }

    std::ostringstream text;
    if (fault == "bad_json") {
      text << "{\"public_values\": \"" << public_values << "\", ";
    } else if (fault == "array") {
      text << nlohmann::json::array({public_values, proof_text, "", kind, 1}).dump();
    } else if (fault == "missing_key") {
      text << nlohmann::json{{"public_values", public_values}, {"proof", proof_text}, {"mode", "mock"}, {"prove_ms", 1}}
                  .dump();
    } else if (fault == "duplicate_key") {
      text << "{\"public_values\":\"" << public_values << "\",\"proof\":\"" << proof_text << "\",\"proof\":\""
           << proof_text << "\",\"vkey\":\"\",\"mode\":\"mock\",\"prove_ms\":1}";
    } else {
      nlohmann::ordered_json out;
      out["public_values"] = public_values;
      out["proof"] = proof_text;
      out["vkey"] = "";
      out["mode"] = kind;
      out["prove_ms"] = 1;
      text << out.dump();
    }
    std::ofstream out(args[4], std::ios::trunc | std::ios::binary);
    out << text.str();
  } catch (const std::exception& error) {
    std::cerr << "vortan-prover: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
