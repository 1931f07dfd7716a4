#include "shell/picker.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/runtime.hpp"
#include "base/text.hpp"
#include "shell/ipc.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::desktop::picker {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using api::error::ApiError;

constexpr logging::Logger kLog("vortan_desktop::picker");

constexpr const char* kTestPickVariable = "VORTAN_TEST_PICK";

std::string_view kind_text(SourceKind kind) { return kind == SourceKind::file ? "file" : "folder"; }

std::string display(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// The last component that names something; none for a root or a path that ends in "..".
std::optional<fs::path> last_component(const fs::path& path) {
  fs::path last;
  for (const fs::path& part : path) {
    // A trailing separator gives an empty part; "a/." names "a".
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last.has_root_directory()) return std::nullopt;
  return last;
}

ApiError cannot_read(const fs::path& path, const std::error_code& error) {
  return ApiError{"INVALID_INPUT", fmt::format("Cannot read {}: {}", display(path), error.message())};
}

void add_saturating(std::uint64_t& sum, std::uint64_t value) {
  sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                 : sum + value;
}

// The chosen path of an automated run: VORTAN_TEST_PICK when it is set and not empty.
std::optional<fs::path> test_pick() {
  const char* value = std::getenv(kTestPickVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  kLog.warn(fmt::format("{}: bỏ qua hộp chọn file (chỉ dùng khi test)", kTestPickVariable), {{"path", value}});
  return fs::path(value);
}

// The request's kind, or a plain-text refusal of the page's call.
std::optional<SourceKind> read_kind(const json& req, webview::Reply& reply) {
  const auto refuse = [&](std::string_view why) {
    reply.reject(fmt::format("invalid args `req` for command `{}`: {}", ipc::kPickUploadSource, why));
    return std::nullopt;
  };
  if (!req.is_object()) return refuse(R"(expected an object {"kind": "file" | "folder"})");
  const auto kind = req.find("kind");
  if (kind == req.end()) return refuse("missing field `kind`");
  if (*kind == "file") return SourceKind::file;
  if (*kind == "folder") return SourceKind::folder;
  return refuse(R"(`kind` must be "file" or "folder")");
}

ApiError internal_error(std::string_view what) { return ApiError{"INTERNAL", fmt::format("internal error: {}", what)}; }

// What the dialog answered: the chosen path, nothing (cancelled), or the facility's text for an
// entry that is not a local path.
struct Unsupported {
  std::string text;
};
using DialogAnswer = std::variant<std::optional<fs::path>, Unsupported>;

// Opens the dialog and waits for its one answer without holding a runtime thread. A dialog that
// goes away without answering counts as cancelled. Throws webview::DialogError.
runtime::Task<DialogAnswer> ask_dialog(webview::AppHandle& app, SourceKind kind) {
  auto channel = runtime::oneshot<DialogAnswer>();
  auto sender = std::make_shared<runtime::OneShotSender<DialogAnswer>>(std::move(channel.first));
  auto chosen = [sender](std::optional<fs::path> path) { sender->send(DialogAnswer(std::move(path))); };
  auto refused = [sender](std::string text) { sender->send(DialogAnswer(Unsupported{std::move(text)})); };
  sender.reset();
  app.pick(kind == SourceKind::file ? webview::PickKind::file : webview::PickKind::folder, std::move(chosen),
           std::move(refused));
  std::optional<DialogAnswer> answer = co_await channel.second.recv();
  if (!answer) co_return DialogAnswer(std::optional<fs::path>());
  co_return std::move(*answer);
}

// The path to describe: VORTAN_TEST_PICK's, or the dialog's choice; none when the user chose
// nothing.
using Choice = std::variant<std::optional<fs::path>, ApiError>;

runtime::Task<Choice> choose(webview::AppHandle& app, SourceKind kind) {
  if (std::optional<fs::path> chosen = test_pick()) co_return Choice(std::move(chosen));
  std::optional<DialogAnswer> answer;
  std::string failure;
  try {
    auto asking = ask_dialog(app, kind);
    answer = co_await std::move(asking);
  } catch (const webview::DialogError& error) {
    failure = error.what();
  }
  if (!answer) co_return Choice(internal_error(failure));
  if (auto* unsupported = std::get_if<Unsupported>(&*answer))
    co_return Choice(ApiError{"INVALID_INPUT", fmt::format("Unsupported path: {}", unsupported->text)});
  co_return Choice(std::get<std::optional<fs::path>>(std::move(*answer)));
}

using Described = std::variant<PickedUploadSource, ApiError>;

// describe_source on the blocking pool; a walk that never came back is an internal error.
runtime::Task<Described> describe_on_blocking_pool(fs::path path, SourceKind kind) {
  std::optional<Described> described;
  std::string failure;
  try {
    auto walk = [path = std::move(path), kind] { return describe_source(path, kind); };
    auto walking = runtime::run_blocking(std::move(walk));
    described = co_await std::move(walking);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!described) co_return Described(internal_error(failure));
  co_return std::move(*described);
}

void reject(webview::Reply& reply, const ApiError& error) { reply.reject(json(api::error::to_json(error))); }

}  // namespace

nlohmann::ordered_json PickedUploadSource::to_json() const {
  return nlohmann::ordered_json{
      {"path", path}, {"name", name}, {"kind", kind_text(kind)}, {"size_bytes", size_bytes}, {"file_count", file_count}};
}

Described describe_source(const fs::path& path, SourceKind kind) {
  // An explicit stack of paths still to visit: a deep tree cannot exhaust the thread's stack.
  std::vector<fs::path> stack{path};
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return cannot_read(current, std::error_code(errno, std::generic_category()));
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      std::error_code error;
      for (fs::directory_iterator entry(current, error), end; !error && entry != end; entry.increment(error))
        stack.push_back(entry->path());
      if (error) return cannot_read(current, error);
      continue;
    }
    add_saturating(size, static_cast<std::uint64_t>(info.st_size));
    ++count;
  }
  const std::optional<fs::path> last = last_component(path);
  return PickedUploadSource{display(path), last ? display(*last) : display(path), kind, size, count};
}

runtime::Task<void> pick_upload_source(std::shared_ptr<webview::AppHandle> app, webview::Invocation invocation) {
  webview::Reply& reply = invocation.reply;
  const std::optional<json> req = ipc::take_req(invocation);
  if (!req) co_return;
  const std::optional<SourceKind> kind = read_kind(*req, reply);
  if (!kind) co_return;

  auto choosing = choose(*app, *kind);
  Choice choice = co_await std::move(choosing);
  if (auto* error = std::get_if<ApiError>(&choice)) {
    reject(reply, *error);
    co_return;
  }
  std::optional<fs::path>& chosen = std::get<std::optional<fs::path>>(choice);
  if (!chosen) {
    reply.resolve(nullptr);
    co_return;
  }

  auto describing = describe_on_blocking_pool(std::move(*chosen), *kind);
  Described described = co_await std::move(describing);
  if (auto* source = std::get_if<PickedUploadSource>(&described)) {
    reply.resolve(source->to_json());
  } else {
    reject(reply, std::get<ApiError>(described));
  }
}

}  // namespace vortan::desktop::picker
