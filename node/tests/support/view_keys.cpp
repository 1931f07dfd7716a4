/*
 * Compares a JSON value with a shape from the key list and gives one text for each difference.
 * Reading the shape's text is the work of shape_problems, and record_problems checks the keys of
 * one record; they call each other, so the check goes as deep as the list does, and the path in
 * `at` grows on the way. The expect functions turn the differences into test failures, and those
 * for commands and events first look up the shape by name.
 */
#include "support/view_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>

#include "support/paths.hpp"

namespace vortan::test_support {

namespace {

using nlohmann::json;

const json& key_list() {
  // Parsed on the first call and kept until the program ends, so references into it stay valid.
  // When reading throws, the static stays unset and the next call tries again.
  static const json list = [] {
    std::ifstream file(VORTAN_SOURCE_DIR "/ui/tests/parity/view-keys.json");
    if (!file) throw std::runtime_error("ui/tests/parity/view-keys.json cannot be read");
    return json::parse(file);
  }();
  return list;
}

std::vector<std::string> shape_problems(const json& value, std::string_view shape, const std::string& at);

std::vector<std::string> record_problems(const json& value, const std::string& view, const std::string& at) {
  const json& views = key_list().at("views");
  const auto keys = views.find(view);
  if (keys == views.end()) return {at + ": no view " + view + " in the list"};
  if (!value.is_object()) return {at + ": not a record"};
  std::vector<std::string> problems;
  // Starts with every key of the value and loses each listed one, which leaves the unlisted keys.
  // For a value with keys a and b against a list of a, "c?" and d, the result is d missing and b
  // not in the list; the absent c is accepted.
  std::set<std::string> present;
  for (const auto& [key, _] : value.items()) present.insert(key);
  for (const auto& [listed, nested] : keys->items()) {
    // The mark belongs to the list, not to the key: "c?" is looked up as "c".
    const bool optional = listed.ends_with('?');
    const std::string key = optional ? listed.substr(0, listed.size() - 1) : listed;
    present.erase(key);
    const auto member = value.find(key);
    if (member == value.end()) {
      if (!optional) problems.push_back(at + "." + key + ": missing");
      continue;
    }
    const auto& inner = nested.get_ref<const std::string&>();
    if (inner.empty()) continue;
    auto found = shape_problems(*member, inner, at + "." + key);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  for (const auto& key : present) problems.push_back(at + "." + key + ": not in the list");
  return problems;
}

// The order of the checks decides what null means: it fits "", "null" and any record, but the list
// check comes before the null check, so null in place of a list is a difference.
std::vector<std::string> shape_problems(const json& value, std::string_view shape, const std::string& at) {
  if (shape.empty()) return {};
  if (shape == "null") {
    if (value.is_null()) return {};
    return {at + ": a result where none is listed"};
  }
  if (shape.starts_with('[')) {
    if (!value.is_array()) return {at + ": not a list"};
    std::vector<std::string> problems;
    // Cuts off the brackets, so "[A|B]" checks each element against "A|B" and elements may differ
    // in kind. An empty list fits whatever the element shape.
    const auto element = shape.substr(1, shape.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto found = shape_problems(value[i], element, at + "[" + std::to_string(i) + "]");
      problems.insert(problems.end(), found.begin(), found.end());
    }
    return problems;
  }
  if (value.is_null()) return {};
  // Alternatives: the first that fits; when none does, the differences from the first.
  std::vector<std::string> first;
  bool first_taken = false;
  while (true) {
    const auto bar = shape.find('|');
    // For "A|B" the first round checks A and the second B. With no bar left, substr takes the
    // whole rest.
    auto problems = record_problems(value, std::string(shape.substr(0, bar)), at);
    if (problems.empty()) return {};
    if (!first_taken) {
      first = std::move(problems);
      first_taken = true;
    }
    if (bar == std::string_view::npos) return first;
    shape.remove_prefix(bar + 1);
  }
}

void expect_shape(const json& value, std::string_view shape, std::string_view what) {
  // ADD_FAILURE does not stop the test, so one run shows all the differences.
  for (const auto& problem : shape_problems(value, shape, "value")) ADD_FAILURE() << what << ": " << problem;
}

void expect_listed(const json& value, std::string_view section, std::string_view name) {
  const json& entries = key_list().at(std::string(section));
  const auto shape = entries.find(name);
  if (shape == entries.end()) {
    ADD_FAILURE() << name << " is not in the list's " << section;
    return;
  }
  expect_shape(value, shape->get_ref<const std::string&>(), name);
}

}  // namespace

std::vector<std::string> view_key_problems(const json& value, std::string_view shape) {
  return shape_problems(value, shape, "value");
}

void expect_view_keys(const json& value, std::string_view view_name) { expect_shape(value, view_name, view_name); }

void expect_command_keys(const json& value, std::string_view command) { expect_listed(value, "commands", command); }

void expect_event_keys(const json& value, std::string_view event) { expect_listed(value, "events", event); }

}  // namespace vortan::test_support
