/*
 * Fills a sentence's marks and writes the whole table as JSON. Both functions read only their
 * arguments and the constant table, so they share no changing state.
 */
#include "base/sentences.hpp"

#include <nlohmann/json.hpp>

namespace vortan::sentence {

std::string fill(std::string_view text, std::initializer_list<std::string_view> figures) {
  std::string out;
  auto figure = figures.begin();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t mark = text.find("{}", at);
    if (mark == std::string_view::npos || figure == figures.end()) break;
    out.append(text.substr(at, mark - at)).append(*figure++);
    // The search goes on behind the mark in the template, so a "{}" that came in with a figure is
    // left as it is.
    at = mark + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::string table_json() {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    out += "  " + nlohmann::json(std::string(kAll[i].name)).dump() + ": " + nlohmann::json(std::string(kAll[i].text)).dump();
    out += i + 1 < kAll.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

}  // namespace vortan::sentence
