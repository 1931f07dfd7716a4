// Holds a JSON value that the node sends to the interface to the key list that the interface is
// held to as well (ui/tests/parity/view-keys.json): every listed key present (unless it ends in
// "?"), no key that is not listed, nested records, lists and alternatives checked the same way.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vortan::test_support {

// The differences between the value and a shape of the list: a record's name ("StatusView"), a
// list of them ("[Disk]"), alternatives ("PendingUpload|StorageOrder"), "null" (no result) or ""
// (a plain value). A record may also be null. One text per difference, "value.relay.servers:
// missing" and the like; empty when the value has the shape.
std::vector<std::string> view_key_problems(const nlohmann::json& value, std::string_view shape);

// Adds a test failure for each difference between the value and the named shape.
void expect_view_keys(const nlohmann::json& value, std::string_view view_name);
// The same for the shape the list gives a command's answer ("list_files") or an event's payload
// ("node://status"); an unlisted command or event is a failure of its own.
void expect_command_keys(const nlohmann::json& value, std::string_view command);
void expect_event_keys(const nlohmann::json& value, std::string_view event);

}  // namespace vortan::test_support
