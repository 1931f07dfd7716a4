// The node's command table against the interface's typed list of commands
// (ui/src/lib/node/commands.ts): the same names, and for each the same argument keys, so that
// neither side can add, drop or rename a command or a key without the other.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/commands/dispatch.hpp"
#include "support/paths.hpp"

namespace vortan::app::commands {
namespace {

using Keys = std::set<std::string>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from `from` up to the comma or closing bracket that ends the type argument there.
std::string type_argument(const std::string& text, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '{' || c == '(' || c == '[') ++depth;
    if (c == '>' || c == '}' || c == ')' || c == ']') {
      if (depth == 0) return text.substr(from, i - from);
      --depth;
    }
    if (c == ',' && depth == 0) return text.substr(from, i - from);
  }
  throw std::runtime_error("unterminated type in commands.ts");
}

// The keys of a request type: those of every object literal at its top level (a union's members
// included) and of the named interfaces it refers to.
Keys keys_of(const std::string& type, const std::map<std::string, Keys>& interfaces) {
  Keys keys;
  int depth = 0;
  std::string word;
  for (std::size_t i = 0; i <= type.size(); ++i) {
    const char c = i < type.size() ? type[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
      continue;
    }
    if (!word.empty()) {
      std::size_t next = i;
      while (next < type.size() && type[next] == ' ') ++next;
      const bool key = depth == 1 && next < type.size() && (type[next] == ':' || type[next] == '?');
      if (key) keys.insert(word);
      if (depth == 0 && interfaces.contains(word)) keys.insert(interfaces.at(word).begin(), interfaces.at(word).end());
      word.clear();
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
  }
  return keys;
}

struct InterfaceList {
  std::map<std::string, Keys> commands;
};

InterfaceList interface_commands() {
  const std::string text = read_file(VORTAN_SOURCE_DIR "/ui/src/lib/node/commands.ts");
  std::map<std::string, Keys> interfaces;
  const std::regex interface_start(R"(export interface (\w+) \{)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), interface_start); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (name == "Commands" || name == "Events") continue;
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0)) - 1;
    interfaces[name] = keys_of(text.substr(open, text.find('}', open) - open + 1), {});
  }
  InterfaceList list;
  const std::size_t body = text.find("export interface Commands {");
  const std::size_t end = text.find("\n}", body);
  const std::regex entry(R"(\n  (\w+): Command<)");
  for (auto it = std::sregex_iterator(text.begin() + static_cast<std::ptrdiff_t>(body),
                                      text.begin() + static_cast<std::ptrdiff_t>(end), entry);
       it != std::sregex_iterator(); ++it) {
    const std::size_t request = body + static_cast<std::size_t>(it->position(0) + it->length(0));
    list.commands[(*it)[1]] = keys_of(type_argument(text, request), interfaces);
  }
  return list;
}

Keys split(std::string_view keys) {
  Keys out;
  std::istringstream words{std::string(keys)};
  for (std::string word; words >> word;) out.insert(word);
  return out;
}

TEST(CommandListTest, TheNodeAndTheInterfaceListTheSameCommandsWithTheSameArgumentKeys) {
  const InterfaceList ui = interface_commands();
  ASSERT_EQ(ui.commands.size(), 44U) << "the interface's list could not be read";

  // Keys the interface sends that the node reads nowhere: the order book's duration filter has no
  // effect, and the desktop answers the file picker itself.
  const std::map<std::string, Keys> ignored = {{"get_order_book", {"min_duration"}}, {"pick_upload_source", {"kind"}}};

  std::set<std::string> node_names;
  for (const CommandKeys& command : command_keys()) {
    EXPECT_TRUE(node_names.insert(std::string(command.name)).second) << command.name << " is listed twice";
    if (command.control_port_only) {
      EXPECT_FALSE(ui.commands.contains(std::string(command.name)))
          << command.name << " is reached only through the control port";
      continue;
    }
    const auto found = ui.commands.find(std::string(command.name));
    if (found == ui.commands.end()) {
      ADD_FAILURE() << command.name << " is missing from the interface's list";
      continue;
    }
    Keys sent = found->second;
    if (ignored.contains(found->first))
      for (const std::string& key : ignored.at(found->first)) sent.erase(key);
    EXPECT_EQ(split(command.keys), sent) << command.name;
  }
  for (const auto& [name, keys] : ui.commands)
    EXPECT_TRUE(node_names.contains(name)) << name << " is in the interface's list but not in the node's table";
  EXPECT_EQ(node_names.size(), 48U) << "37 node commands and 11 hosting commands";
}

}  // namespace
}  // namespace vortan::app::commands
