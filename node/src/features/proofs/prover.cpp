/*
 * Turns a proof request into an input file, a child process and a parsed answer, or computes a
 * substitute answer in the node itself in mock mode. new_prover picks the implementation from the
 * configuration. The runner writes the input JSON, builds the command line, waits for the process
 * on the blocking pool and reads the output file only after an exit code of zero. File names come
 * from the seed alone, so runs on one folder and one seed must not overlap. The hex, path and text
 * helpers keep no state; the service also uses the hex one to decode the answer.
 */
#include "features/proofs/prover.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/json/reader.hpp"
#include "base/platform/process.hpp"
#include "base/runtime/runtime.hpp"
#include "base/text.hpp"
#include "features/proofs/service.hpp"
#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::json {

template <>
struct Reader<features::proofs::ProofOut> {
  static features::proofs::ProofOut read(Cursor& cursor) {
    using features::proofs::ProofOut;
    // All five keys are required, even those the service does not use, so an answer lacking one
    // fails the read and reaches the caller as the error made in parse_proof_out.
    return read_record<ProofOut>(cursor, "struct ProofOut", required("public_values", &ProofOut::public_values),
                                 required("proof", &ProofOut::proof), required("vkey", &ProofOut::vkey),
                                 required("mode", &ProofOut::mode), required("prove_ms", &ProofOut::prove_ms));
  }
};

}  // namespace vortan::json

namespace vortan::features::proofs::prover {
namespace {

// Counted in characters by last_chars, not in bytes; it bounds how much of the program's standard
// error enters the error message.
constexpr std::size_t kStderrChars = 500;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Six bytes give twelve hex digits: a seed starting 01 02 03 04 05 06 names its files
// prove-010203040506.json and proof-010203040506.json.
std::string run_name(const core::Digest& seed) {
  return hex::encode(std::span<const std::uint8_t>(seed.data(), 6));
}

NodeError io_error(const std::error_code& code, const std::filesystem::path& path) {
  return NodeError::io(code, code.message() + ": " + path.string());
}

// Truncates a file left by an earlier run of the same name. The stream is tested after close,
// because buffered bytes may reach the disk only then; a stream gives no precise cause, so the
// generic I/O code stands in.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw io_error(std::make_error_code(std::errc::io_error), path);
}

// The whole file, refusing one above the output bound before reading it.
std::string read_output(const std::filesystem::path& path) {
  // The error-code overload turns a missing file into a NodeError with its path instead of a
  // filesystem exception; a program that exits with zero but leaves no output ends here.
  std::error_code code;
  const auto size = std::filesystem::file_size(path, code);
  if (code) throw io_error(code, path);
  if (size > kMaxOutputBytes) throw NodeError::prover("The prover output is too large.");
  // Bounded again: the file may have grown since it was measured.
  return files::read_file(path, kMaxOutputBytes);
}

// Holds only the settings and the work folder. Each job gets its own copies, so the work on the
// blocking pool depends neither on this object nor on the coroutine frame that started it.
class RunnerProver final : public Prover {
 public:
  RunnerProver(RunnerSettings settings, std::filesystem::path work_dir)
      : settings_(std::move(settings)), work_dir_(std::move(work_dir)) {}

  runtime::Task<ProofOut> prove(ProveInput input) const override {
    // Raised as this proof stops being awaited, finished or not (hosting given up, the node
    // stopping): the run then ends the prover with its whole process group.
    auto given_up = std::make_shared<std::atomic<bool>>(false);
    // Lives in the coroutine frame, so its destructor runs on return, on an exception and when a
    // suspended frame is destroyed. The flag is shared because the job may still be reading it
    // after the frame is gone.
    const GiveUpOnExit raise{given_up};
    // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
    auto job = [settings = settings_, work_dir = work_dir_, input = std::move(input), given_up] {
      return run(settings, work_dir, input, given_up);
    };
    co_return co_await runtime::run_blocking(std::move(job));
  }

 private:
  struct GiveUpOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~GiveUpOnExit() { flag->store(true, std::memory_order_release); }
  };

  static ProofOut run(const RunnerSettings& settings, const std::filesystem::path& work_dir, const ProveInput& input,
                      std::shared_ptr<const std::atomic<bool>> given_up) {
    // Also takes the result of the two removals at the end, where it is ignored. An existing
    // folder is no error for create_directories.
    std::error_code code;
    std::filesystem::create_directories(work_dir, code);
    if (code) throw io_error(code, work_dir);
    const auto input_path = work_dir / input_file_name(input.seed);
    const auto output_path = work_dir / output_file_name(input.seed);
    write_file(input_path, input_json(input, settings.wsl));
    // The node opens both files under their native names, while a program inside WSL sees them
    // under /mnt, so only the command line gets the translated form.
    const auto text_of = [&](const std::filesystem::path& path) {
      return settings.wsl ? to_wsl_path(path.string()) : path.string();
    };
    const auto words = command_line(settings, text_of(input_path), text_of(output_path));
    const auto native = platform::wsl_native_words(words);

    platform::ProcessLimits limits;
    limits.time_limit = input.time_limit;
    limits.given_up = std::move(given_up);
    std::error_code start_error;
    const auto outcome = platform::run_process(native, limits, start_error);
    // A failed start has its own error code in WSL mode, so that callers can tell it from a
    // failure of the prover.
    if (start_error) {
      if (settings.wsl) {
        throw NodeError::coded("Could not run WSL: " + start_error.message() + ".", ErrorCode::WslRequired);
      }
      throw NodeError::prover("Could not run the prover: " + start_error.message() + ".");
    }
    // Both stops are tested before the exit code, since the code of a killed process says nothing
    // about the proof.
    if (outcome.given_up) throw NodeError::prover("The prover was stopped: the proof is no longer needed.");
    if (outcome.timed_out) {
      throw NodeError::prover("The prover was stopped: its submission window has closed.");
    }
    if (outcome.exit_code != 0) {
      throw NodeError::prover("Proof generation failed: " + last_chars(outcome.stderr_tail, kStderrChars));
    }
    const std::string output = read_output(output_path);
    // The output is in memory by now, so a failed removal does not cost the proof. A run that
    // ended in an error above leaves its files in the folder.
    std::filesystem::remove(input_path, code);
    std::filesystem::remove(output_path, code);
    return parse_proof_out(output);
  }

  RunnerSettings settings_;
  std::filesystem::path work_dir_;
};

// Builds its public values with the same two calls as ProofService::prove_and_submit uses for the
// expected ones, so its answer passes the comparison there as long as the slots keep their order.
// The proof is only the Keccak-256 hash of those values, and no process or file is involved.
class MockProver final : public Prover {
 public:
  runtime::Task<ProofOut> prove(ProveInput input) const override {
    std::vector<service::DatasetRecord> records;
    records.reserve(input.slots.size());
    for (const auto& slot : input.slots) records.push_back({slot.root, slot.leaf_count});
    const auto digest = service::dataset_digest(records);
    const auto values = core::abi_words_with_16(input.seed, digest);
    const auto proof = core::merkle::keccak256(core::ByteSlice(values.data(), values.size()));
    co_return ProofOut{hex::encode_prefixed(values), hex::encode_prefixed(proof), "", "mock", 0};
  }
};

}  // namespace

std::shared_ptr<const Prover> new_prover(const config::ProverConfig& config, std::filesystem::path work_dir) {
  if (config.mode == config::ProverMode::Mock) return std::make_shared<MockProver>();
  // Native and WSL modes share the runner; the last field alone tells them apart.
  RunnerSettings settings{config.binary, config.wsl_distro, config.prefix, config.mode == config::ProverMode::Wsl};
  return std::make_shared<RunnerProver>(std::move(settings), std::move(work_dir));
}

// For example, "0x0x0a1f" with a line break after it is trimmed, loses both prefixes and gives the
// two bytes 0a and 1f, while "0xabc" is refused for its odd length.
std::vector<std::uint8_t> parse_hex_output(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), is_hex)) {
    throw NodeError::prover("The prover returned non-hex output.");
  }
  // Empty text, or nothing but prefixes, is an empty result and no error.
  if (text.empty()) return {};
  // The optional is dereferenced untested, which rests on the length and digit checks above.
  return *hex::decode_unprefixed(text);
}

ProofOut parse_proof_out(std::string_view text) {
  try {
    return json::read<ProofOut>(text);
  } catch (const json::Error& error) {
    throw NodeError::prover(std::string("The prover output is invalid: ") + error.what() + ".");
  }
}

// The ordered JSON type writes keys in the order they are set here; the plain one would sort them.
std::string input_json(const ProveInput& input, bool wsl) {
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  for (const auto& slot : input.slots) {
    nlohmann::ordered_json entry;
    entry["root"] = hex::encode_prefixed(slot.root);
    entry["leaf_count"] = slot.leaf_count;
    // dump() throws on a string that is not valid UTF-8, which a file name on disk may be, so the
    // path is repaired first.
    const std::string path = text::to_valid_utf8(slot.shard_path.string());
    entry["shard_path"] = wsl ? to_wsl_path(path) : path;
    slots.push_back(std::move(entry));
  }
  nlohmann::ordered_json document;
  document["seed"] = hex::encode_prefixed(input.seed);
  document["slots"] = std::move(slots);
  return document.dump();
}

// For example, C:\data\a.bin becomes /mnt/c/data/a.bin: the slashes are turned first, then the
// drive letter is put in lower case and its colon dropped.
std::string to_wsl_path(std::string_view path) {
  std::string text(path);
  // The four characters of the long-path prefix are removed only when a drive follows, its colon
  // then standing at index 5. A network path in the prefixed form keeps the prefix and only has
  // its slashes turned.
  if (text.starts_with("\\\\?\\") && text.size() >= 6 && text[5] == ':' && text.size() <= 260) text.erase(0, 4);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() >= 2 && text[1] == ':') {
    char drive = text[0];
    if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive - 'A' + 'a');
    return "/mnt/" + std::string(1, drive) + text.substr(2);
  }
  return text;
}

std::string input_file_name(const core::Digest& seed) { return "prove-" + run_name(seed) + ".json"; }
std::string output_file_name(const core::Digest& seed) { return "proof-" + run_name(seed) + ".json"; }

std::vector<std::string> command_line(const RunnerSettings& settings, std::string_view input_path,
                                      std::string_view output_path) {
  std::vector<std::string> words = settings.prefix;
  words.push_back(settings.binary);
  for (std::string_view word : {std::string_view("prove"), std::string_view("--input"), input_path,
                                std::string_view("--output"), output_path, std::string_view("--mode"),
                                std::string_view("groth16")}) {
    words.emplace_back(word);
  }
  if (!settings.wsl) return words;
  // Everything after "--" runs inside the distribution, so the configured prefix words apply there
  // and not to wsl.exe.
  std::vector<std::string> wsl = {"wsl.exe", "-d", settings.wsl_distro, "--"};
  wsl.insert(wsl.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return wsl;
}

// Walks back from the end and counts a character at each byte that is not a UTF-8 continuation
// byte (binary 10xxxxxx). For "aé", bytes 61 C3 A9, and a count of 1, it passes A9, counts C3 and
// returns "é". Text shorter than the count is returned whole.
std::string last_chars(std::string_view bytes, std::size_t count) {
  const std::string text = text::to_valid_utf8(bytes);
  std::size_t start = text.size();
  std::size_t taken = 0;
  while (start > 0 && taken < count) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
  }
  return text.substr(start);
}

}  // namespace vortan::features::proofs::prover
