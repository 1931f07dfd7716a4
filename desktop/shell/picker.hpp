// The desktop's own upload-source picker: the page's `pick_upload_source` command opens the
// system's dialog for one file or one folder (or takes VORTAN_TEST_PICK in automated runs) and
// answers the choice's path, name, total size and file count. It never waits for the node.
// Safe from any thread; each call is independent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "api/error.hpp"
#include "base/runtime/task.hpp"
#include "webview/app_handle.hpp"
#include "webview/invocation.hpp"

namespace vortan::desktop::picker {

enum class SourceKind { file, folder };

// What the user chose, described.
struct PickedUploadSource {
  std::string path;  // as displayed text
  std::string name;  // the last component
  SourceKind kind = SourceKind::file;  // as the request asked, whatever the path is
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;

  // The members in the order path, name, kind, size_bytes, file_count.
  nlohmann::ordered_json to_json() const;
};

// Walks the path without following symbolic links (a link is neither counted nor entered) and
// sums the lengths of every file below it; directories themselves are not counted. The first
// entry whose metadata or listing cannot be read ends the walk with INVALID_INPUT
// "Cannot read {path}: {error}". Bytes that are no UTF-8 show as U+FFFD in `path` and `name`.
// Blocking: run it on the blocking pool.
std::variant<PickedUploadSource, api::error::ApiError> describe_source(const std::filesystem::path& path,
                                                                       SourceKind kind);

// The `pick_upload_source` command's task: reads `req` {kind: "file" | "folder"} from the
// invocation (anything else fails the page's call with a plain text), takes the choice, describes
// it on the blocking pool and answers the PickedUploadSource object, null when the user chose
// nothing, or the {code, message} object.
runtime::Task<void> pick_upload_source(std::shared_ptr<webview::AppHandle> app, webview::Invocation invocation);

}  // namespace vortan::desktop::picker
