// The node's side of the external prover program: the prover built from the configuration (run
// natively, run through WSL, or the mock that computes the substitute proof itself), the input and
// output files of one run and its command line, the reading of the program's JSON answer, the
// decoding of its hex texts and the translation of Windows paths for WSL. A run is bounded: it is
// killed with its process group when its time limit passes, and only the last bytes of its
// standard error and at most 16 MiB of its output file are read. Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/proofs/ports.hpp"
#include "store/config/config.hpp"

namespace vortan::features::proofs::prover {

// The largest output file a run may leave.
inline constexpr std::uintmax_t kMaxOutputBytes = 16u << 20;

// "native", "wsl" or "mock" from the configuration; the folder holds the run files.
std::shared_ptr<const Prover> new_prover(const config::ProverConfig& config, std::filesystem::path work_dir);

// Leading and trailing white space trimmed, every leading "0x" removed, then an even number of
// hex digits of either case. NodeError Prover "The prover returned non-hex output." else.
std::vector<std::uint8_t> parse_hex_output(std::string_view text);

// A ProofOut from an object with each of its five keys once (others ignored) or an array of the
// five values. NodeError Prover "The prover output is invalid: {reader's message}." else.
ProofOut parse_proof_out(std::string_view text);

// The compact input file: {"seed":..,"slots":[{"root":..,"leaf_count":..,"shard_path":..}]}.
std::string input_json(const ProveInput& input, bool wsl);

// Drive paths become /mnt/<drive>/...; backslashes become slashes; others are unchanged.
std::string to_wsl_path(std::string_view path);

// "prove-{first 6 seed bytes in hex}.json" and "proof-{…}.json".
std::string input_file_name(const core::Digest& seed);
std::string output_file_name(const core::Digest& seed);

struct RunnerSettings {
  std::string binary;
  std::string wsl_distro;
  std::vector<std::string> prefix;
  bool wsl = false;
};

// The program and its arguments for one run, as the platform is asked to start them: in WSL mode
// "wsl.exe", "-d", distro, "--", then the words; natively the words themselves.
std::vector<std::string> command_line(const RunnerSettings& settings, std::string_view input_path,
                                      std::string_view output_path);

// The last `count` characters of the bytes read as UTF-8 (ill-formed sequences as U+FFFD).
std::string last_chars(std::string_view bytes, std::size_t count);

}  // namespace vortan::features::proofs::prover
