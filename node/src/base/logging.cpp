/*
 * Turns each log call into a structured record for attached captures and, if the filter admits it,
 * one text line for spdlog. One process-wide Facade holds the filter, the output logger and the
 * list of captures. init() publishes the filter and the logger once; until then a built-in filter
 * and spdlog's default logger stand in, so logging works before it. Captures register and
 * unregister themselves under a mutex, and an atomic flag spares log() that lock when none is
 * attached.
 */
#include "base/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace vortan::logging {

namespace {

// Levels compare as numbers, Error = 1 up to Trace = 5, so 0 for "off" lies below them all and
// admits nothing. Matching is case-sensitive.
std::optional<int> parse_threshold(std::string_view text) {
  if (text == "off") return 0;
  if (text == "error") return static_cast<int>(Level::Error);
  if (text == "warn") return static_cast<int>(Level::Warn);
  if (text == "info") return static_cast<int>(Level::Info);
  if (text == "debug") return static_cast<int>(Level::Debug);
  if (text == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The character check after the prefix keeps matches on whole path segments: "a::b" covers "a::b"
// and "a::b::c" but not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// A value that holds spaces, quotes or '=' is written quoted so the line stays parsable.
void append_field(std::string& line, const Field& field) {
  line += ' ';
  line += field.key;
  line += '=';
  // An empty value is quoted too, giving key="" rather than a bare key=.
  const bool plain = !field.value.empty() &&
                     field.value.find_first_of(" \t\"=\n") == std::string::npos;
  if (plain) {
    line += field.value;
    return;
  }
  line += '"';
  for (char c : field.value) {
    if (c == '"' || c == '\\') line += '\\';
    // A raw newline would split the record over two lines, so it is written as a backslash and an
    // n.
    if (c == '\n') {
      line += "\\n";
      continue;
    }
    line += c;
  }
  line += '"';
}

struct Facade {
  std::once_flag installed;
  // Null until init() stores a filter. That filter is never replaced or deleted, so readers may
  // keep a reference to it without a lock.
  std::atomic<const Filter*> filter{nullptr};
  std::shared_ptr<spdlog::logger> output;
  std::mutex captures_mutex;  // guards captures
  std::vector<Capture*> captures;
  std::atomic<bool> has_captures{false};
};

Facade& facade() {
  static Facade instance;
  return instance;
}

const Filter& current_filter() {
  static const Filter fallback = Filter::default_filter();
  const Filter* filter = facade().filter.load(std::memory_order_acquire);
  return filter ? *filter : fallback;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

Field::Field(std::string_view field_key, double field_value)
    : key(field_key), value(fmt::format("{}", field_value)) {}

// Bare levels set the default, the last one winning, and empty directives are skipped. "warn,
// a::b=debug" gives default 2 and a::b 4; "a::b=debug" alone leaves other targets at error. Text
// with no directive at all, such as "" or ",", is refused.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  filter.default_threshold_ = static_cast<int>(Level::Error);
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      any = true;
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        auto threshold = parse_threshold(directive);
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
      } else {
        const auto target = trim(directive.substr(0, equals));
        auto threshold = parse_threshold(trim(directive.substr(equals + 1)));
        if (target.empty() || !threshold) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *threshold);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::default_filter() {
  Filter filter;
  filter.default_threshold_ = static_cast<int>(Level::Info);
  filter.targets_.emplace_back(std::string(kPeerNetTarget), static_cast<int>(Level::Warn));
  filter.targets_.emplace_back(std::string(kDbTarget), static_cast<int>(Level::Warn));
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_threshold_;
  std::size_t best = 0;
  for (const auto& [directive, directive_threshold] : targets_) {
    // With >= a repeated target takes its later directive: in "a=warn,a=debug" debug wins.
    if (directive.size() >= best && covers(directive, target)) {
      best = directive.size();
      threshold = directive_threshold;
    }
  }
  return static_cast<int>(level) <= threshold;
}

void init() {
  auto& f = facade();
  std::call_once(f.installed, [&f] {
    std::optional<Filter> filter;
    if (const char* text = std::getenv("VORTAN_LOG")) filter = Filter::parse(text);
    f.filter.store(new Filter(filter ? std::move(*filter) : Filter::default_filter()), std::memory_order_release);
    auto output = spdlog::stderr_color_mt("vortan");
    output->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // Opens spdlog's own level fully, leaving Filter as the one place that decides.
    output->set_level(spdlog::level::trace);
    f.output = std::move(output);
  });
}

bool enabled(Level level, std::string_view target) {
  // An attached capture makes this true for every level, since it must see records the filter
  // would drop; log() therefore asks the filter again before writing.
  return current_filter().enabled(level, target) || facade().has_captures.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& f = facade();
  if (f.has_captures.load(std::memory_order_acquire)) {
    // Held through delivery, so a Capture cannot finish its destructor while a record is being
    // added to it. Capture::add() locks its own mutex inside this one; keep that order.
    std::lock_guard lock(f.captures_mutex);
    for (Capture* capture : f.captures) {
      capture->add(Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
    }
  }
  if (!current_filter().enabled(level, target)) return;
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line.append(target).append(": ").append(message);
  for (const auto& field : fields) append_field(line, field);
  auto output = f.output ? f.output : spdlog::default_logger();
  // The line goes in as a finished message, not a format string, so braces in it are printed as
  // they are.
  output->log(spdlog_level(level), line);
}

// If a key was given twice, the first value is returned.
std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

struct Capture::State {
  mutable std::mutex mutex;  // guards records
  std::vector<Record> records;
};

Capture::Capture() : state_(std::make_unique<State>()) {
  auto& f = facade();
  std::lock_guard lock(f.captures_mutex);
  // The list holds a plain pointer, which is why a Capture can't be copied and must remove itself
  // when destroyed.
  f.captures.push_back(this);
  f.has_captures.store(true, std::memory_order_release);
}

Capture::~Capture() {
  {
    auto& f = facade();
    std::lock_guard lock(f.captures_mutex);
    std::erase(f.captures, this);
    // Set under the lock so the flag agrees with the list; it stays true while another Capture
    // remains.
    f.has_captures.store(!f.captures.empty(), std::memory_order_release);
  }
}

void Capture::add(Record record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(std::move(record));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<Record> Capture::find(std::string_view message_part) const {
  std::vector<Record> found;
  // records() returns a copy, so moving matches out of it leaves the capture's own records intact.
  for (auto& record : records()) {
    if (record.message.find(message_part) != std::string::npos) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace vortan::logging
