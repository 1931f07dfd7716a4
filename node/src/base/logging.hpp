// The node's logging facade: module targets, levels, structured fields and a filter read from
// VORTAN_LOG. Output goes through spdlog; tests attach a Capture to see the structured records.
// Every function here is safe to call from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::logging {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Targets of the layers that the default filter keeps at "warn".
inline constexpr std::string_view kPeerNetTarget = "vortan_node::shared::integrations::transport::peer_net";
inline constexpr std::string_view kDbTarget = "vortan_node::shared::db";

struct Field {
  Field(std::string_view key, std::string_view value) : key(key), value(value) {}
  Field(std::string_view key, const char* value) : key(key), value(value) {}
  Field(std::string_view key, const std::string& value) : key(key), value(value) {}
  Field(std::string_view key, bool value) : key(key), value(value ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view key, T value) : key(key), value(std::to_string(value)) {}
  Field(std::string_view key, double value);

  std::string key;
  std::string value;
};

// Directives "level" or "target=level", comma-separated. A target directive applies to the
// target itself and to every target below it ("a::b" covers "a::b::c"); the longest one wins.
class Filter {
 public:
  // Levels "off", "error", "warn", "info", "debug", "trace"; anything else refuses the whole text.
  static std::optional<Filter> parse(std::string_view text);
  // "info" for everything, "warn" for the peer-to-peer and SQL layers.
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  int default_threshold_ = 0;  // 0 is off; otherwise the most verbose Level allowed
  std::vector<std::pair<std::string, int>> targets_;
};

// Installs the process-wide logging with the filter from VORTAN_LOG (the default filter when it
// is unset or unparsable). A second call changes nothing.
void init();

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// A module's logger: a target name and the level shorthands.
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Error, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Warn, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Info, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::Debug, target_, message, fields);
  }
  std::string_view target() const { return target_; }

 private:
  std::string_view target_;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, if the record has it.
  std::optional<std::string> field(std::string_view key) const;
};

// A test sink: while it lives it receives every record at every level, whatever the filter says.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message contains the text.
  std::vector<Record> find(std::string_view message_part) const;

  void add(Record record);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vortan::logging
