#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::log {

// `off` appears only in filter directives ("off" or "target=off").
enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// A level filter made of directives: a bare level for every target, or "target=level" for a
// target and its sub-modules ("quillor_dictate_desktop::core" matches
// "quillor_dictate_desktop::core::x"). The most specific matching target wins; with no directive
// matching, nothing passes.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;
    Level level;
  };

  // No directives: nothing passes.
  Filter() = default;
  // Comma-separated directives; one bad directive refuses the whole text.
  static Result<Filter> parse(std::string_view text);
  // The start-up rule: unset or invalid text gives "info"; set but empty gives no directives.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const;
  std::optional<Level> max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct OutputOptions {
  bool colours = true;
  Filter filter;
};

// Colours are on unless NO_COLOR holds a non-empty, valid text.
bool colours_from_env(const char* no_color);

// The text as it appears in a log line: line feed, carriage return and tab as \n, \r, \t, the
// other control characters (C0, DEL, C1), the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) and bytes that are not UTF-8 as \xNN or \uNNNN.
std::string escape_controls(std::string_view text);

// Installs the process-wide log output on standard output. Fails when one is installed already.
Result<void> install_output(OutputOptions options);
// Same, writing to a caller-provided sink (tests). `write` receives whole lines with "\n".
Result<void> install_output_to(OutputOptions options,
                               std::function<void(std::string_view line)> write);
// Removes the output (tests only).
void uninstall_output();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::trace, target, f, std::forward<A>(args)...);
}

}  // namespace quillor::log
