// The upload-source picker over a real folder tree: what the walk counts (nested files, hidden
// ones, links neither counted nor entered, a chosen link, names of odd paths) and where it stops
// (a missing path, an unreadable subfolder), and the command around it: the request's refusals,
// VORTAN_TEST_PICK in place of the dialog, the dialog's answers and the order of the answer's keys.
#include "shell/picker.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "shell/support/recording_app.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::desktop::picker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RecordingApp;

// The tests compare only sizes and counts, so the content is one byte repeated `count` times.
void write_bytes(const fs::path& path, std::size_t count) {
  testing::write_file(path, std::vector<std::uint8_t>(count, 0x61));
}

// root: a.txt (3), .hidden (5), sub/b.bin (10), sub/deeper/c (7), empty/, and links to a.txt, to
// sub and to nowhere.
class Tree : public ::testing::Test {
 protected:
  // The real files hold 3 + 5 + 10 + 7 = 25 bytes in four files, of which `sub` holds 10 + 7 = 17
  // in two. The tests below repeat these totals, so a file added here changes their expected
  // numbers.
  Tree() {
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty");
    write_bytes(root / "a.txt", 3);
    write_bytes(root / ".hidden", 5);
    write_bytes(root / "sub" / "b.bin", 10);
    write_bytes(root / "sub" / "deeper" / "c", 7);
    fs::create_symlink(root / "a.txt", root / "link_to_a");
    fs::create_directory_symlink(root / "sub", root / "link_to_sub");
    // A symlink can be created without its target; nothing here ever makes `gone`.
    fs::create_symlink(root / "gone", root / "dangling");
  }

  // Declared before `root`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  testing::TempDir dir;
  const fs::path root = dir / "root";
};

// An unexpected error is reported as a non-fatal failure and an empty source is returned, so the
// caller's remaining checks still run and a table goes on to its next case.
PickedUploadSource described(const fs::path& path, SourceKind kind) {
  auto outcome = describe_source(path, kind);
  if (auto* error = std::get_if<api::error::ApiError>(&outcome)) {
    ADD_FAILURE() << error->code << " " << error->message;
    return {};
  }
  return std::get<PickedUploadSource>(outcome);
}

// The reverse of `described`: here a successful description is the failure, and the empty error
// returned then fails the caller's comparison of the code too.
api::error::ApiError refusal(const fs::path& path) {
  auto outcome = describe_source(path, SourceKind::folder);
  if (auto* error = std::get_if<api::error::ApiError>(&outcome)) return *error;
  ADD_FAILURE() << path << " was described";
  return {};
}

TEST_F(Tree, TheWalkCountsEveryFileBelowTheChoiceAndNoLink) {
  struct Case {
    const char* label;
    fs::path path;
    SourceKind kind;
    std::string name;
    std::uint64_t size;
    std::uint64_t count;
  };
  // Were links followed, the whole tree would come to 25 + 3 + 17 = 45 bytes in 4 + 1 + 2 = 7
  // files instead of 25 in 4. A link chosen directly is described without an error, with zero
  // bytes and zero files.
  const std::vector<Case> cases = {
      {"the whole tree, hidden files included", root, SourceKind::folder, "root", 25, 4},
      {"a nested folder", root / "sub", SourceKind::folder, "sub", 17, 2},
      {"an empty folder", root / "empty", SourceKind::folder, "empty", 0, 0},
      {"one file", root / "a.txt", SourceKind::file, "a.txt", 3, 1},
      {"a file asked as a folder keeps the asked kind", root / ".hidden", SourceKind::folder, ".hidden", 5, 1},
      {"a chosen link to a folder", root / "link_to_sub", SourceKind::folder, "link_to_sub", 0, 0},
      {"a chosen link to a file", root / "link_to_a", SourceKind::file, "link_to_a", 0, 0},
      {"a dangling link", root / "dangling", SourceKind::file, "dangling", 0, 0},
      {"a trailing separator", fs::path(root.native() + "/"), SourceKind::folder, "root", 25, 4},
      {"a trailing dot", root / "sub" / ".", SourceKind::folder, "sub", 17, 2},
  };
  for (const Case& c : cases) {
    const PickedUploadSource source = described(c.path, c.kind);
    // The path comes back exactly as it was given, trailing "/" or "/." included; only the name is
    // taken without them.
    EXPECT_EQ(source.path, c.path.native()) << c.label;
    EXPECT_EQ(source.name, c.name) << c.label;
    EXPECT_EQ(source.kind, c.kind) << c.label;
    EXPECT_EQ(source.size_bytes, c.size) << c.label;
    EXPECT_EQ(source.file_count, c.count) << c.label;
  }
}

// "sub/.." resolves to the root, hence the 25 bytes, but its last component is no name to show, so
// the name falls back to the path as given.
TEST_F(Tree, APathWithoutALastNameIsNamedByTheWholePath) {
  const fs::path up = root / "sub" / "..";
  const PickedUploadSource source = described(up, SourceKind::folder);
  EXPECT_EQ(source.name, up.native());
  EXPECT_EQ(source.size_bytes, 25U);
}

TEST_F(Tree, BytesThatAreNoTextShowAsReplacementCharacters) {
  // The byte 0xff never occurs in valid UTF-8, while a Linux file name may contain it.
  const fs::path odd = root / "bad\xff.txt";
  write_bytes(odd, 2);
  const PickedUploadSource source = described(odd, SourceKind::file);
  // The one bad byte becomes U+FFFD, which is three bytes in UTF-8: ef bf bd.
  EXPECT_EQ(source.name, "bad\xef\xbf\xbd.txt");
  EXPECT_EQ(source.path, root.native() + "/bad\xef\xbf\xbd.txt");
  // The size is still found, so the file is read by its original bytes and only the text shown is
  // replaced.
  EXPECT_EQ(source.size_bytes, 2U);
}

TEST_F(Tree, AMissingPathCannotBeRead) {
  const api::error::ApiError error = refusal(root / "missing");
  EXPECT_EQ(error.code, "INVALID_INPUT");
  EXPECT_EQ(error.message, "Cannot read " + (root / "missing").native() + ": No such file or directory");
}

// Takes from the calling thread the capabilities through which root reads any folder; the other
// threads keep theirs. False when the thread has no such capabilities to give up or cannot.
bool give_up_reading_everything() {
  // A pid of 0 means the calling thread. Version 3 of the interface passes 64 capability bits as
  // two 32-bit halves, hence the array of two below.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first, so that the later write changes nothing but the bits cleared
  // in between.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The quotient picks the 32-bit half and the remainder the bit in it: CAP_DAC_OVERRIDE is 1 and
  // CAP_DAC_READ_SEARCH is 2, so both fall in data[0], with masks 0x2 and 0x4. The kernel checks
  // the effective set, so clearing that one is enough.
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[capability / 32].effective &= ~(1U << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(Tree, AnUnreadableSubfolderFailsTheWholeWalkNamingIt) {
  const fs::path locked = root / "sub" / "locked";
  fs::create_directory(locked);
  // Written before the mode is taken away: without privileges nothing can be created in a folder
  // of mode 0.
  write_bytes(locked / "inside", 1);
  ::chmod(locked.c_str(), 0);

  // Root reads every folder: the walk runs on a thread of its own that has given that up.
  bool readable = false;
  // Starts out holding an empty source, not an error, so it says nothing until the walker has
  // assigned it.
  std::variant<PickedUploadSource, api::error::ApiError> outcome;
  std::thread walker([&] {
    // The result is not looked at, because the probe below shows directly whether the folder can
    // still be opened.
    if (::geteuid() == 0) give_up_reading_everything();
    if (DIR* probe = ::opendir(locked.c_str())) {
      readable = true;
      ::closedir(probe);
      return;
    }
    outcome = describe_source(root, SourceKind::folder);
  });
  // The walker writes `readable` and `outcome`, so they are read only after the join. The mode is
  // also restored only then, or the walk might find the folder readable.
  walker.join();
  ::chmod(locked.c_str(), 0700);
  // GTEST_SKIP returns from the test, as a failed ASSERT does, so both come after the folder has
  // its permissions back.
  if (readable) GTEST_SKIP() << "this process reads folders whatever their mode";

  ASSERT_TRUE(std::holds_alternative<api::error::ApiError>(outcome));
  const auto& error = std::get<api::error::ApiError>(outcome);
  EXPECT_EQ(error.code, "INVALID_INPUT");
  // The message names the subfolder that failed, not the root that was asked for.
  EXPECT_EQ(error.message, "Cannot read " + locked.native() + ": Permission denied");
}

TEST(PickedUploadSourceJson, TheMembersAreInTheirOrder) {
  const PickedUploadSource source{"/data/x", "x", SourceKind::folder, 12, 3};
  // The dumped text is compared because equality of two `json` objects would not notice a changed
  // order of keys.
  EXPECT_EQ(source.to_json().dump(),
            R"({"path":"/data/x","name":"x","kind":"folder","size_bytes":12,"file_count":3})");
  EXPECT_EQ(PickedUploadSource({"/f", "f", SourceKind::file, 0, 1}).to_json().at("kind"), "file");
}

// VORTAN_TEST_PICK set (or unset) while one test runs.
class TestPick {
 public:
  // No value removes the variable, while an empty string leaves it set but empty; the tests use
  // both states.
  explicit TestPick(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("VORTAN_TEST_PICK", value->c_str(), 1);
    } else {
      ::unsetenv("VORTAN_TEST_PICK");
    }
  }
  // Unsets the variable whatever it held before, so two of these must not overlap: the end of one
  // would remove the value of the other.
  ~TestPick() { ::unsetenv("VORTAN_TEST_PICK"); }
  TestPick(const TestPick&) = delete;
  TestPick& operator=(const TestPick&) = delete;
};

struct PageAnswer {
  bool ok = false;
  // `json` sorts its keys, so comparing this member ignores the order in which they were sent.
  json value;
  std::string text;  // the value as the page receives it, keys in the order they were sent
};

class PickCommand : public Tree {
 protected:
  // Runs the command to its end and returns what it replied. The reply writes to locals of this
  // function by reference, so it has to come before the return; a command that ends without
  // replying fails the check on `answered`.
  PageAnswer pick(json args) {
    PageAnswer answer;
    bool answered = false;
    webview::Invocation invocation{"pick_upload_source", std::move(args),
                                   webview::Reply([&](bool ok, nlohmann::ordered_json value) {
                                     answered = true;
                                     answer = {ok, json(value), value.dump()};
                                   })};
    rt.block_on(pick_upload_source(app, std::move(invocation)));
    EXPECT_TRUE(answered);
    return answer;
  }
  // A braced list of pairs that start with a string becomes an object, hence the double braces:
  // asking("file") is {"req":{"kind":"file"}}.
  static json asking(const char* kind) { return {{"req", {{"kind", kind}}}}; }
  static json error_object(const char* code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }

  // Declared before `app`, which is built on its executor; the fixture then also lets go of `app`
  // before the runtime is destroyed.
  runtime::Runtime rt{2};
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(rt.executor());
};

TEST_F(PickCommand, ARequestThatIsNoKindIsRefusedBeforeAnythingOpens) {
  TestPick unset(std::nullopt);
  // A choice that would succeed is scripted, so a dialog opened by mistake would show both as an
  // accepted answer and in picks().
  app->script_pick(RecordingApp::Choose{root});
  const std::string lead = "invalid args `req` for command `pick_upload_source`: ";
  struct Case {
    json args;
    std::string why;
  };
  const std::vector<Case> cases = {
      {json::object(), R"(expected an object {"kind": "file" | "folder"})"},
      {{{"req", nullptr}}, R"(expected an object {"kind": "file" | "folder"})"},
      {{{"req", "file"}}, R"(expected an object {"kind": "file" | "folder"})"},
      {{{"req", json::object()}}, "missing field `kind`"},
      {{{"req", {{"kind", "dir"}}}}, R"(`kind` must be "file" or "folder")"},
      {{{"req", {{"kind", "File"}}}}, R"(`kind` must be "file" or "folder")"},
      {{{"req", {{"kind", 1}}}}, R"(`kind` must be "file" or "folder")"},
  };
  for (const Case& c : cases) {
    const PageAnswer answer = pick(c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    // These refusals are a plain string, not the object with `code` and `message` that a failed
    // pick gives.
    EXPECT_EQ(answer.value, lead + c.why) << c.args.dump();
  }
  EXPECT_TRUE(app->picks().empty());
}

TEST_F(PickCommand, TheTestVariableReplacesTheDialog) {
  {
    TestPick folder(root.native());
    logging::Capture capture;
    // The unknown member `other` is ignored, and the kind asked for is kept although the variable
    // names a folder.
    const PageAnswer answer = pick({{"req", {{"kind", "file"}, {"other", true}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, json({{"path", root.native()}, {"name", "root"}, {"kind", "file"}, {"size_bytes", 25},
                                  {"file_count", 4}}));
    // The reply itself, not only the record, lists the members in their own order.
    EXPECT_EQ(answer.text, R"({"path":)" + json(root.native()).dump() +
                               R"(,"name":"root","kind":"file","size_bytes":25,"file_count":4})");
    const auto warnings = capture.find("VORTAN_TEST_PICK: bỏ qua hộp chọn file (chỉ dùng khi test)");
    // An ASSERT, because the lines below index the first element.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_EQ(warnings[0].target, "vortan_desktop::picker");
    EXPECT_EQ(warnings[0].field("path"), root.native());
  }
  {
    TestPick missing((root / "missing").native());
    EXPECT_EQ(pick(asking("folder")).value,
              error_object("INVALID_INPUT", "Cannot read " + (root / "missing").native() + ": No such file or directory"));
  }
  EXPECT_TRUE(app->picks().empty()) << "no dialog was opened";

  // Set but empty counts as unset: the dialog opens and its scripted choice is used.
  TestPick empty(std::string{});
  app->script_pick(RecordingApp::Choose{root / "a.txt"});
  const PageAnswer answer = pick(asking("file"));
  EXPECT_EQ(answer.value.at("file_count"), 1);
  EXPECT_EQ(app->picks(), std::vector<webview::PickKind>{webview::PickKind::file});
}

TEST_F(PickCommand, TheDialogsAnswers) {
  TestPick unset(std::nullopt);
  struct Case {
    const char* label;
    RecordingApp::PickScript script;
    bool ok;
    json value;
  };
  // A cancelled dialog and one that vanishes both succeed with null, so the page sees no
  // difference. The last two differ in their path: one error arrives through the callback, the
  // other as an exception from `pick`.
  const std::vector<Case> cases = {
      {"chosen", RecordingApp::Choose{root / "sub"}, true,
       {{"path", (root / "sub").native()}, {"name", "sub"}, {"kind", "folder"}, {"size_bytes", 17}, {"file_count", 2}}},
      {"cancelled", RecordingApp::Cancel{}, true, nullptr},
      {"gone without answering", RecordingApp::GoAway{}, true, nullptr},
      {"not a local path", RecordingApp::NotLocal{"the entry is not a file: URL"}, false,
       error_object("INVALID_INPUT", "Unsupported path: the entry is not a file: URL")},
      {"no dialog facility", RecordingApp::NoFacility{}, false,
       error_object("INTERNAL", "internal error: the dialog facility is not registered")},
  };
  for (const Case& c : cases) {
    app->script_pick(c.script);
    const PageAnswer answer = pick(asking("folder"));
    EXPECT_EQ(answer.ok, c.ok) << c.label;
    EXPECT_EQ(answer.value, c.value) << c.label;
  }
  // Five cases but four records: without the facility, `pick` throws before it records the kind.
  EXPECT_EQ(app->picks(), std::vector<webview::PickKind>(4, webview::PickKind::folder));
}

}  // namespace
}  // namespace vortan::desktop::picker
