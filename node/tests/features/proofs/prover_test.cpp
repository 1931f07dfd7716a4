// The prover runner: its command lines, file names, hex and path rules and output reader, then
// real runs of the stand-in prover (tools/prover) with each of its failure modes, and the mock
// prover's answer checked against the stand-in's for the same dataset, and the stand-in's proof
// that reads the shard files.
#include "features/proofs/prover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/platform/process.hpp"
#include "support/error_of.hpp"
#include "support/paths.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::proofs::prover {
namespace {

using test_support::error_of;

// Checks the pure helpers on literal inputs first, then runs the program at VORTAN_PROVER_BINARY
// through a fixture that builds the runner with new_prover. Tests steer that program by two
// environment variables, set before a run starts and cleared in TearDown. The mock mode answers
// the same input and serves as the reference for public values and proofs. File names derive from
// the seed, so a test that looks for a leftover input file has to use the seed it proved with.
// Digests made here differ in their first byte, which makes a mixed-up byte order visible.
core::Digest filled(std::uint8_t first, std::uint8_t rest) {
  core::Digest out{};
  out.fill(rest);
  out[0] = first;
  return out;
}

TEST(ProverCommandTest, CommandLinesAndFileNames) {
  struct Case {
    const char* name;
    RunnerSettings settings;
    std::vector<std::string> words;
  };
  // Settings are, in order, the program, the WSL distribution, the words put in front and the WSL
  // switch. The native rows name a distribution too, which must not show up in their words.
  const std::vector<Case> cases = {
      {"native",
       {"vortan-prover", "Ubuntu-24.04", {}, false},
       {"vortan-prover", "prove", "--input", "/d/in.json", "--output", "/d/out.json", "--mode", "groth16"}},
      {"native with a prefix",
       {"vortan-prover", "Ubuntu-24.04", {"a", "b"}, false},
       {"a", "b", "vortan-prover", "prove", "--input", "/d/in.json", "--output", "/d/out.json", "--mode", "groth16"}},
      {"wsl",
       {"vortan-prover", "Ubuntu-24.04", {}, true},
       {"wsl.exe", "-d", "Ubuntu-24.04", "--", "vortan-prover", "prove", "--input", "/d/in.json", "--output",
        "/d/out.json", "--mode", "groth16"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.settings, "/d/in.json", "/d/out.json"), c.words) << c.name;
  // Index 4 is the program, after wsl.exe, -d, the distribution and the double dash. A Windows
  // program path stays as given there, unlike the shard paths in the input file.
  EXPECT_EQ(command_line({"C:\\p\\prover.exe", "X", {}, true}, "i", "o")[4], "C:\\p\\prover.exe");

  // On Linux the WSL words run natively.
  EXPECT_EQ(platform::wsl_native_words(cases[2].words), cases[0].words);
  // Words that do not go through wsl.exe come back unchanged, prefix included.
  EXPECT_EQ(platform::wsl_native_words(cases[1].words), cases[1].words);

  core::Digest seed{};
  // Seven bytes are set but the names below use six, so 0x99 must not appear. The leading 0x00 has
  // to keep both its digits: 00ab10ff7e01 is twelve characters.
  const std::uint8_t lead[] = {0x00, 0xab, 0x10, 0xff, 0x7e, 0x01, 0x99};
  std::copy(std::begin(lead), std::end(lead), seed.begin());
  EXPECT_EQ(input_file_name(seed), "prove-00ab10ff7e01.json");
  EXPECT_EQ(output_file_name(seed), "proof-00ab10ff7e01.json");
}

TEST(ProverCommandTest, HexPathsAndInputFile) {
  // Surrounding whitespace is dropped and digits of either case are accepted, since the text may
  // come straight from a program's output.
  EXPECT_EQ(parse_hex_output(" 0xABcd\n"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  // A doubled prefix is stripped as a whole, leaving the single byte 0x12.
  EXPECT_EQ(parse_hex_output("0x0x12"), (std::vector<std::uint8_t>{0x12}));
  // A bare prefix means zero bytes and is not an error.
  EXPECT_EQ(parse_hex_output("0x"), (std::vector<std::uint8_t>{}));
  // In turn: an odd number of digits, an upper-case prefix, letters outside hex and a space
  // between digits.
  for (const char* bad : {"abc", "0X12", "0xzz", "12 34"}) {
    // The parser is a plain function that throws, while error_of takes a task, hence the small
    // coroutine. The closure lives until the end of the full expression, so its captured pointer
    // is still valid while error_of runs the task.
    EXPECT_EQ(error_of(std::invoke([bad]() -> runtime::Task<void> {
                parse_hex_output(bad);
                co_return;
              })).text(),
              "The prover returned non-hex output.")
        << bad;
  }
  struct PathCase {
    const char* in;
    const char* out;
  };
  // The drive letter becomes lower case under /mnt, backslashes turn into slashes and the
  // long-path prefix disappears. Relative paths stay relative, and a Linux path passes through
  // untouched.
  for (const auto& c : std::vector<PathCase>{{"D:\\data", "/mnt/d/data"},
                                             {"C:\\data\\shards\\s.bin", "/mnt/c/data/shards/s.bin"},
                                             {"data\\x", "data/x"},
                                             {"\\\\?\\C:\\long\\a.bin", "/mnt/c/long/a.bin"},
                                             {"/already/linux", "/already/linux"}}) {
    EXPECT_EQ(to_wsl_path(c.in), c.out) << c.in;
  }
  // The last member is the time limit. It steers the runner and has no key in the JSON expected
  // below.
  ProveInput input{filled(1, 0), {{"C:\\s\\a.bin", filled(0xaa, 0xbb), 300}}, std::nullopt};
  const std::string root = "0x" + std::string("aa") + std::string(62, 'b');
  // Comparing the whole text pins the key order, the 0x prefixes and leaf_count as a bare number.
  // The true flag asks for shard paths as WSL sees them.
  EXPECT_EQ(input_json(input, true), R"({"seed":"0x01)" + std::string(62, '0') + R"(","slots":[{"root":")" + root +
                                         R"(","leaf_count":300,"shard_path":"/mnt/c/s/a.bin"}]})");
  // Without the flag the Windows path is kept. The backslashes are doubled in the raw string
  // because JSON escapes them.
  EXPECT_NE(input_json(input, false).find(R"("shard_path":"C:\\s\\a.bin")"), std::string::npos);
}

TEST(ProverCommandTest, OutputReaderTable) {
  const ProofOut expected{"0x01", "0x02", "k", "mock", 7};
  // Keys may come in any order, and the unknown key x is ignored.
  EXPECT_EQ(parse_proof_out(R"({"prove_ms":7,"mode":"mock","vkey":"k","proof":"0x02","public_values":"0x01","x":[1]})"),
            expected);
  // The array form has no names, so position decides: public values, proof, vkey, mode, prove_ms.
  EXPECT_EQ(parse_proof_out(R"(["0x01","0x02","k","mock",7])"), expected);
  struct Bad {
    const char* name;
    const char* text;
    // A part of the message that must be present, so a row can name the field or shape at fault
    // without fixing the full wording.
    const char* mentions;
  };
  // In the duplicate row both proof values agree, so it is the repeated key itself that is
  // refused. The negative and fractional rows hold because prove_ms must be a whole number from
  // zero up.
  const std::vector<Bad> bad = {
      {"missing vkey", R"({"public_values":"0x01","proof":"0x02","mode":"m","prove_ms":1})", "vkey"},
      {"duplicate", R"({"public_values":"1","proof":"2","proof":"2","vkey":"","mode":"m","prove_ms":1})", "proof"},
      {"short array", R"(["0x01","0x02","k","mock"])", "struct ProofOut with 5 elements"},
      {"negative prove_ms", R"(["0x01","0x02","k","mock",-1])", ""},
      {"fraction", R"(["0x01","0x02","k","mock",1.5])", ""},
      {"not JSON", R"({"public_values": )", ""},
      {"a number", "12", ""},
  };
  for (const auto& c : bad) {
    const auto error = error_of(std::invoke([&c]() -> runtime::Task<void> {
      parse_proof_out(c.text);
      co_return;
    }));
    EXPECT_EQ(error.kind(), NodeError::Kind::Prover) << c.name;
    EXPECT_TRUE(error.text().starts_with("The prover output is invalid: ")) << c.name << ": " << error.text();
    EXPECT_NE(error.text().find(c.mentions), std::string::npos) << c.name << ": " << error.text();
  }
}

class StandInProverTest : public ::testing::Test {
 protected:
  // The environment belongs to the process and outlives the fixture, so a variable left set would
  // change the prover runs of later tests. TearDown also runs after a failed assertion.
  void TearDown() override {
    ::unsetenv("VORTAN_PROVER_FAULT");
    ::unsetenv("VORTAN_PROVER_KIND");
  }

  // Builds a fresh prover on each call, with its working files in the prover folder of this test's
  // temporary directory. Tests override the mode to reach the mock or WSL, and the binary to name
  // a missing program.
  std::shared_ptr<const Prover> runner(config::ProverMode mode = config::ProverMode::Native,
                                       std::string binary = VORTAN_PROVER_BINARY) const {
    config::ProverConfig config;
    config.mode = mode;
    config.binary = std::move(binary);
    return new_prover(config, dir.path() / "prover");
  }
  // The last argument makes setenv overwrite, so a loop can move from one fault to the next.
  static void fault(const char* mode) { ::setenv("VORTAN_PROVER_FAULT", mode, 1); }

  // The two shard files are not written by the tests that use this input, so those runs must not
  // depend on their contents. ShardLeavesProofReadsTheShardFiles builds its own input for that
  // reason.
  ProveInput input() const {
    return {filled(0x5e, 0x11), {{dir.path() / "a.bin", filled(0xaa, 1), 300}, {dir.path() / "b.bin", filled(0xbb, 2), 7}},
            std::nullopt};
  }
  // Must repeat the seed of input(), because the runner names the file after it.
  std::filesystem::path input_file() const { return dir.path() / "prover" / input_file_name(filled(0x5e, 0x11)); }

  vortan::testing::TempDir dir;
};

TEST_F(StandInProverTest, AnswersAsTheMockAndLeavesNoFile) {
  const auto real = runtime::block_on(runner()->prove(input()));
  const auto mock = runtime::block_on(runner(config::ProverMode::Mock)->prove(input()));
  // Just these two fields are compared between the runs; mode, vkey and prove_ms describe the
  // prover that answered.
  EXPECT_EQ(real.public_values, mock.public_values);
  EXPECT_EQ(real.proof, mock.proof);
  EXPECT_EQ(mock.mode, "mock");
  EXPECT_EQ(mock.vkey, "");
  EXPECT_EQ(mock.prove_ms, 0u);
  const auto values = parse_hex_output(mock.public_values);
  // Three words of 32 bytes: the seed first and a big-endian 16 last, which is 31 zero bytes and
  // then the byte 16. The middle word is covered by the comparison with the native run above. The
  // assertion has to stop the test on a wrong size, as the iterators below rely on it.
  ASSERT_EQ(values.size(), 96u);
  const core::Digest seed = input().seed;
  EXPECT_EQ(std::vector<std::uint8_t>(values.begin(), values.begin() + 32),
            std::vector<std::uint8_t>(seed.begin(), seed.end()));
  EXPECT_EQ(values[95], 16);
  EXPECT_TRUE(std::all_of(values.begin() + 64, values.begin() + 95, [](std::uint8_t b) { return b == 0; }));
  // A successful run removes both its input and its output file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "prover"));
  ::setenv("VORTAN_PROVER_FAULT", "array", 1);
  // This setting is not a failure: the answer must still be read to the same proof.
  EXPECT_EQ(runtime::block_on(runner()->prove(input())).proof, mock.proof);
}

// A shard-leaves proof, abi.encode(bytes32[][] leaves, bytes32[][] nodes), read back.
struct LeafProof {
  // One list per slot, in slot order, holding that slot's picked leaves by ascending index.
  std::vector<std::vector<core::Digest>> leaves;
  // The sibling hashes that, together with the leaves, lead back up to each slot's root.
  std::vector<std::vector<core::Digest>> nodes;
};

// Follows the ABI offsets from the two head words to the nested lists. Offsets of inner lists
// count from just after the outer length word: with two slots and leaves at byte 64, the length is
// at 64, the first offset at 96, and its value 64 leads to 64 + 32 + 64 = 160.
LeafProof decode_leaf_proof(const std::vector<std::uint8_t>& bytes) {
  const auto word = [&bytes](std::size_t at) {
    // A proof that is cut short throws here and so fails the test.
    if (at + 32 > bytes.size()) throw std::out_of_range("the proof ends early");
    std::uint64_t value = 0;
    // Words are big-endian, so a small number sits in the last eight bytes; final bytes 1 and 44
    // give 300. The upper 24 bytes are ignored.
    for (std::size_t i = at + 24; i < at + 32; ++i) value = value << 8 | bytes[i];
    return static_cast<std::size_t>(value);
  };
  const auto nested = [&](std::size_t at) {
    std::vector<std::vector<core::Digest>> lists(word(at));
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const std::size_t list = at + 32 + word(at + 32 + 32 * i);
      for (std::size_t j = 0; j < word(list); ++j) {
        core::Digest digest{};
        // Called for its bounds check alone, since copy_n below has none.
        word(list + 32 + 32 * j);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(list + 32 + 32 * j), 32, digest.begin());
        lists[i].push_back(digest);
      }
    }
    return lists;
  };
  return {nested(word(0)), nested(word(32))};
}

// The market's pick: sixteen draws keccak(seed || root || draw as 4 bytes) modulo the leaf count.
std::vector<std::uint64_t> picked_leaves(const core::Digest& seed, const core::Digest& root, std::uint64_t leaves) {
  std::vector<std::uint64_t> picked;
  for (std::uint8_t draw = 0; draw < 16; ++draw) {
    // The draw is written as a big-endian four-byte number, so its value goes in the last byte.
    const std::uint8_t number[4] = {0, 0, 0, draw};
    const auto hash = core::merkle::keccak256_concat({core::ByteSlice(seed), core::ByteSlice(root), core::ByteSlice(number)});
    // Takes the remainder of the whole 256-bit hash digit by digit in base 256. With 7 leaves and
    // the bytes 1, 44 it goes from 1 to (256 + 44) % 7 = 6, the same as 300 % 7. The leaf count
    // must not be zero.
    std::uint64_t rest = 0;
    // (rest · 256 + byte) stays below 2^64 for the small leaf counts of this test.
    for (const auto byte : hash) rest = (rest * 256 + byte) % leaves;
    picked.push_back(rest);
  }
  // unique drops just neighbouring repeats, so the sort has to come first. Repeated draws leave
  // fewer than sixteen indices: a shard of 7 leaves yields at most 7.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  return picked;
}

TEST_F(StandInProverTest, ShardLeavesProofReadsTheShardFiles) {
  // Two shards on disk, the second with a short last leaf.
  std::vector<std::vector<std::uint8_t>> data = {std::vector<std::uint8_t>(300 * 32), std::vector<std::uint8_t>(7 * 32 - 5)};
  for (std::size_t s = 0; s < data.size(); ++s) {
    // The i >> 8 term keeps the pattern from repeating every 256 bytes; without it leaves 0 and 8
    // would be equal and a wrong pick could go unnoticed. The second shard has 219 bytes, six full
    // leaves and one of 27.
    for (std::size_t i = 0; i < data[s].size(); ++i) data[s][i] = static_cast<std::uint8_t>(i * 31 + s * 7 + (i >> 8));
  }
  ProveInput in{filled(0x5e, 0x11), {}, std::nullopt};
  for (std::size_t s = 0; s < data.size(); ++s) {
    const auto path = dir.path() / ("shard-" + std::to_string(s) + ".bin");
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a prover opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data[s].data()), static_cast<std::streamsize>(data[s].size()));
    const auto tree = core::merkle::MerkleTree::build(core::ByteSlice(data[s]));
    in.slots.push_back({path, tree.root(), tree.leaves()});
  }
  const auto mock = runtime::block_on(runner(config::ProverMode::Mock)->prove(in));
  ::setenv("VORTAN_PROVER_KIND", "shard-leaves", 1);

  // Holds for every slot: the picked leaves, the file's bytes, bound to its root.
  const auto holds = [&in](const LeafProof& proof, std::size_t s) {
    const auto& slot = in.slots[s];
    // The indices are worked out here from the seed and root, so a proof over other leaves does
    // not verify.
    const auto indices = picked_leaves(in.seed, slot.root, slot.leaf_count);
    return core::merkle::verify_multiproof(slot.root, slot.leaf_count, indices, proof.leaves[s], proof.nodes[s]);
  };
  const auto answer = runtime::block_on(runner()->prove(in));
  // The kind of proof must not alter the public values.
  EXPECT_EQ(answer.public_values, mock.public_values);
  EXPECT_EQ(answer.mode, "shard-leaves");
  const auto proof = decode_leaf_proof(parse_hex_output(answer.proof));
  // Both sizes are asserted before holds indexes the lists by slot, as that indexing is unchecked.
  ASSERT_EQ(proof.leaves.size(), 2u);
  ASSERT_EQ(proof.nodes.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_TRUE(holds(proof, s)) << s;
    const auto indices = picked_leaves(in.seed, in.slots[s].root, in.slots[s].leaf_count);
    ASSERT_EQ(proof.leaves[s].size(), indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
      // Compares the leaf bytes directly, in addition to the hash check, and names the slot and
      // leaf on a mismatch.
      const auto want = core::merkle::leaves_in_range(core::ByteSlice(data[s]), indices[i], 1);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), proof.leaves[s][i].begin())) << s << "/" << indices[i];
    }
  }

  // A shard file that is gone or changed still gives a proof, one that no longer holds for it.
  std::filesystem::remove(in.slots[0].shard_path);
  auto bytes = data[1];
  // Byte 3 lies in leaf 0. Even when that leaf is not drawn, its hash counts through the nodes, so
  // one flipped bit is enough to miss the root.
  bytes[3] ^= 1;
  std::ofstream(in.slots[1].shard_path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto lost = decode_leaf_proof(parse_hex_output(runtime::block_on(runner()->prove(in)).proof));
  ASSERT_EQ(lost.leaves.size(), 2u);
  // The slots still carry the roots of the old contents, which is what both proofs must now fail
  // against.
  EXPECT_FALSE(holds(lost, 0));
  EXPECT_FALSE(holds(lost, 1));

  ::setenv("VORTAN_PROVER_KIND", "groth17", 1);
  EXPECT_TRUE(error_of(runner()->prove(in)).text().starts_with("Proof generation failed: "));
}

TEST_F(StandInProverTest, FailureModes) {
  struct Case {
    const char* fault;
    NodeError::Kind kind;
    const char* starts;
    // Whether the input file is still there after the failed run.
    bool input_stays;
  };
  // Without an output file the read fails as Io and the input stays behind. Once an output was
  // read, the files are cleaned up even if its content is refused. The rows share one seed and so
  // one file name, which means the second row must also clear what the first left.
  const std::vector<Case> cases = {
      {"no_output", NodeError::Kind::Io, "", true},
      {"bad_json", NodeError::Kind::Prover, "The prover output is invalid: ", false},
      {"missing_key", NodeError::Kind::Prover, "The prover output is invalid: missing field `vkey`", false},
      {"duplicate_key", NodeError::Kind::Prover, "The prover output is invalid: duplicate field `proof`", false},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    const auto error = error_of(runner()->prove(input()));
    EXPECT_EQ(error.kind(), c.kind) << c.fault << ": " << error.text();
    EXPECT_TRUE(error.text().starts_with(c.starts)) << c.fault << ": " << error.text();
    EXPECT_EQ(std::filesystem::exists(input_file()), c.input_stays) << c.fault;
  }

  fault("stderr");
  const auto failed = error_of(runner()->prove(input()));
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<char>('a' + i % 26));
  // Just the last 500 of the 2000 characters are kept in the message, starting with the letter s,
  // as 1500 % 26 is 18.
  EXPECT_EQ(failed.text(), "Proof generation failed: " + noise.substr(1500));

  fault("short_values");
  // The runner hands on a value one byte short of the usual 96 without an error; the length is not
  // checked at this level.
  EXPECT_EQ(parse_hex_output(runtime::block_on(runner()->prove(input())).public_values).size(), 95u);
}

TEST_F(StandInProverTest, SlowRunIsKilledAtItsLimit) {
  fault("sleep:30");
  auto slow = input();
  slow.time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto error = error_of(runner()->prove(slow));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.kind(), NodeError::Kind::Prover);
  EXPECT_EQ(error.text(), "The prover was stopped: its submission window has closed.");
}

// Whether a process whose command line names the text still runs.
bool process_naming(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes have no such file; the stream then fails and reads
    // as an empty line. A process that has exited but is not yet reaped also has an empty command
    // line and counts as ended.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // Arguments are separated by NUL bytes here, so the text has to lie within one argument, as a
    // file path does.
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(StandInProverTest, AGivenUpRunIsEndedWithItsProcessGroup) {
  fault("sleep:30");
  const runtime::SystemClock clock;
  const auto prover = runner();
  auto proving = prover->prove(input());
  // Half a second gives the program time to start, so that there is a process to end.
  auto giving_up = clock.sleep(std::chrono::milliseconds(500));
  const auto outcome = runtime::block_on(runtime::race(std::move(proving), std::move(giving_up)));
  // Index 1 is the sleep, which means the proof was dropped while its program was still running.
  EXPECT_EQ(outcome.index(), 1U);
  // The input path is on the prover's command line and lies in this test's own directory, so it
  // singles out this run.
  const auto named = input_file().string();
  bool running = true;
  // Polls for about 60 × 50 ms = 3 s, far less than the 30 s sleep, so the process cannot pass by
  // finishing on its own.
  for (int i = 0; i < 60 && running; ++i) {
    running = process_naming(named);
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(running) << "the prover outlived the proof that was given up";
}

TEST_F(StandInProverTest, ProgramThatCannotStart) {
  const auto missing = (dir.path() / "no-such-prover").string();
  const auto native = error_of(runner(config::ProverMode::Native, missing)->prove(input()));
  EXPECT_EQ(native.kind(), NodeError::Kind::Prover);
  EXPECT_EQ(native.text(), "Could not run the prover: No such file or directory.");
  // On Linux the WSL words run natively, so the missing program is what fails to start. The error
  // is still reported as WSL missing, with its own code.
  const auto wsl = error_of(runner(config::ProverMode::Wsl, missing)->prove(input()));
  EXPECT_EQ(wsl.code(), ErrorCode::WslRequired);
  EXPECT_EQ(wsl.text(), "Could not run WSL: No such file or directory.");
  // A program that never started leaves its input file in place.
  EXPECT_TRUE(std::filesystem::exists(input_file()));
}

}  // namespace
}  // namespace vortan::features::proofs::prover
