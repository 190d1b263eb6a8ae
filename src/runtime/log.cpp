#include "runtime/log.hpp"

#include "runtime/unicode.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <shared_mutex>

namespace quillor::log {
namespace {

// Matches the whole word in any letter case: "WARN" is a level, "warning" is not. Blanks are not
// removed here, so Filter::parse trims first.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Each text must be exactly five characters, because LevelFlag::format copies five bytes; "INFO"
// without its leading space would put the terminating NUL into the line.
const char* level_column(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      break;
  }
  return "     ";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
    case Level::off:
      break;
  }
  return "";
}

// Length of the well-formed UTF-8 sequence at the start of `rest`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest.front());
  // The lead byte gives the length: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4, and a continuation
  // byte such as 0x85 gives 0. ASCII gives 0 too, so the caller handles it first, and `rest` must
  // not be empty.
  const std::size_t n = lead < 0xc0 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf8 ? 4 : 0;
  if (n == 0 || rest.size() < n || !is_valid_utf8(rest.substr(0, n))) return 0;
  return n;
}

// Non-ASCII bytes count as well, so valid accented text takes the slow path in escape_controls and
// is copied there sequence by sequence.
bool needs_escape(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7f;
  });
}

void append_hex_escape(std::string& out, unsigned value, const char* prefix, int digits) {
  fmt::format_to(std::back_inserter(out), "{}{:0{}x}", prefix, value, digits);
}

// The bidirectional control (U+202A..U+202E, U+2066..U+2069) that a three-byte UTF-8 sequence
// encodes, told from its bytes (E2 80 AA..AE, E2 81 A6..A9) without decoding; 0 for any other.
char32_t bidi_control_of(std::string_view sequence) {
  if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xe2) return 0;
  const auto second = static_cast<unsigned char>(sequence[1]);
  const auto third = static_cast<unsigned char>(sequence[2]);
  const bool embedding = second == 0x80 && third >= 0xaa && third <= 0xae;
  const bool isolate = second == 0x81 && third >= 0xa6 && third <= 0xa9;
  if (!embedding && !isolate) return 0;
  return 0x2000 | (static_cast<char32_t>(second & 0x3f) << 6) | (third & 0x3f);
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

// The five-character level column, coloured unless colours are off.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colours) : colours_(colours) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const Level level = from_spdlog(msg.level);
    if (colours_) {
      const char* c = level_colour(level);
      dest.append(c, c + std::strlen(c));
    }
    const char* text = level_column(level);
    dest.append(text, text + 5);
    if (colours_) {
      static constexpr char reset[] = "\x1b[0m";
      dest.append(reset, reset + sizeof(reset) - 1);
    }
  }
  // pattern_formatter clones a custom flag when it compiles the pattern, so the copy has to carry
  // the colour choice.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(colours_);
  }

 private:
  bool colours_;
};

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}

 protected:
  // base_sink calls this with its mutex held, so lines from several threads do not mix. For the
  // same reason write_ must not log through this output: it would lock that non-recursive mutex
  // again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (write_) {
      write_(std::string_view(buf.data(), buf.size()));
    } else {
      std::fwrite(buf.data(), 1, buf.size(), stdout);
      std::fflush(stdout);
    }
  }
  void flush_() override {
    if (!write_) std::fflush(stdout);
  }

 private:
  std::function<void(std::string_view)> write_;
};

struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::shared_mutex& output_mutex() {
  static std::shared_mutex m;
  return m;
}
// Access the slot only with output_mutex held; an empty pointer means that no output is installed.
std::shared_ptr<Output>& output_slot() {
  static std::shared_ptr<Output> slot;
  return slot;
}

Result<void> install(OutputOptions options, std::function<void(std::string_view)> write) {
  // The exclusive lock spans the check and the final assignment, so two racing installs cannot
  // both succeed.
  std::unique_lock lock(output_mutex());
  if (output_slot()) return Err("a process-wide log destination is installed already");
  auto sink = std::make_shared<LineSink>(std::move(write));
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before set_pattern, which resolves %* while it compiles the
  // pattern.
  formatter->add_flag<LevelFlag>('*', options.colours);
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("quillor", sink);
  // A new spdlog logger starts at info and would drop debug and trace messages that the filter
  // accepted, so the filter alone decides.
  logger->set_level(spdlog::level::trace);
  auto out = std::make_shared<Output>();
  out->filter = std::move(options.filter);
  out->logger = std::move(logger);
  output_slot() = std::move(out);
  return Ok();
}

// Returns a shared owner, so the lock is released before any writing and a concurrent
// uninstall_output cannot destroy the Output in use.
std::shared_ptr<Output> current() {
  std::shared_lock lock(output_mutex());
  return output_slot();
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = trim_ascii(text.substr(start, comma - start));
    // After the last piece this goes past text.size() and ends the loop: "info" has size 4 and
    // start becomes 5. With "info," start equals the size, and one more round finds an empty piece
    // and stops.
    start = comma + 1;
    if (piece.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so "debug" is a bare level, while a word such as "net"
      // becomes a target accepted from trace upwards.
      if (auto level = parse_level(piece)) {
        f.directives_.push_back({std::nullopt, *level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Level::trace});
      } else {
        return Err(fmt::format("invalid filter directive"));
      }
      continue;
    }
    const auto target = trim_ascii(piece.substr(0, eq));
    // Only the first '=' splits, so "a=b=info" is refused because "b=info" is no level.
    const auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
    if (!valid_target(target) || !level) return Err("invalid filter directive");
    f.directives_.push_back({std::string(target), *level});
    if (comma == text.size()) break;
  }
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return *parse("info");
  const std::string_view text(value);
  if (text.empty()) return Filter{};
  // Not valid text falls back like a bad directive.
  if (!is_valid_utf8(text)) return *parse("info");
  auto parsed = parse(text);
  if (!parsed) return *parse("info");
  return std::move(parsed).value();
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    if (!d.target) {
      // A bare level is only a fallback: it is taken while nothing is chosen, and any matching
      // target replaces it.
      if (best == nullptr) best = &d;
      continue;
    }
    // The longest matching prefix wins, and between equal lengths the later directive. With
    // "info,net=debug", a debug message for "net::tcp" passes (1 >= 1), but one for "ui" does not
    // (1 < 2).
    if (target.substr(0, d.target->size()) == *d.target &&
        (best == nullptr || !best->target || d.target->size() >= best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  if (best == nullptr || best->level == Level::off) return false;
  return static_cast<int>(level) >= static_cast<int>(best->level);
}

// Gives the most verbose level that some directive lets through, or none if nothing can pass:
// "warn,net=debug" holds 3 and 1 and gives debug.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const auto& d : directives_) {
    if (d.level == Level::off) continue;
    if (!most || static_cast<int>(d.level) < static_cast<int>(*most)) most = d.level;
  }
  return most;
}

bool colours_from_env(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

std::string escape_controls(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    switch (b) {
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (b < 0x80) {  // the other C0 controls and DEL
      append_hex_escape(out, b, "\\x", 2);
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) {  // not UTF-8: the byte itself, never passed on raw
      append_hex_escape(out, b, "\\x", 2);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are two-byte sequences starting with 0xc2.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const char32_t bidi = bidi_control_of(text.substr(i, n));
    if (n == 2 && b == 0xc2 && second < 0xa0) {
      append_hex_escape(out, second, "\\u", 4);
    } else if (bidi != 0) {
      // Reordered on a terminal, a page-supplied text could make the line say something else.
      append_hex_escape(out, static_cast<unsigned>(bidi), "\\u", 4);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

Result<void> install_output(OutputOptions options) {
  // The empty function makes LineSink write to standard output.
  return install(std::move(options), {});
}

Result<void> install_output_to(OutputOptions options,
                               std::function<void(std::string_view line)> write) {
  return install(std::move(options), std::move(write));
}

void uninstall_output() {
  std::unique_lock lock(output_mutex());
  output_slot().reset();
}

// False without an output, which lets emit skip formatting the message.
bool enabled(Level level, std::string_view target) {
  auto out = current();
  return out && out->filter.enabled(level, target);
}

// Checks the filter itself because it can be called without emit, and uses one snapshot for both
// the check and the logging.
void write(Level level, std::string_view target, std::string_view message) {
  auto out = current();
  if (!out || !out->filter.enabled(level, target)) return;
  // Text from outside (page command names, window titles, server messages) reaches the log:
  // escaped, it can never start a line of its own or drive the terminal.
  out->logger->log(to_spdlog(level), "{}: {}", escape_controls(target), escape_controls(message));
}

}  // namespace quillor::log
