#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/result.hpp"

namespace quillor::manifest::detail {

// Strict reading of the configuration texts: every key required, no unknown key, exact types.
// The first problem is kept, with its key path ("appSettings.windows[0].width: ...").
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path);

  // Reads a required key through `convert(const Json&, T&, std::string path)`.
  template <class T, class Convert>
  void field(std::string_view key, T& out, Convert convert) {
    const Json* v = take(key);
    if (v == nullptr) return;
    if (auto problem = convert(*v, out, path_ + "." + std::string(key))) fail(std::move(*problem));
  }
  // Present only when the key exists (for keys that may be left out).
  const Json* optional_key(std::string_view key);

  void fail(std::string problem) {
    if (!problem_) problem_ = std::move(problem);
  }
  // Fails for the first problem, or for a key that was never read.
  Result<void> finish() const;

 private:
  const Json* take(std::string_view key);

  std::string path_;
  BasicJsonReader<Json> reader_;
  std::optional<std::string> problem_;
};

using Problem = std::optional<std::string>;

Problem to_bool(const Json& v, bool& out, const std::string& path);
Problem to_number(const Json& v, double& out, const std::string& path);
Problem to_string(const Json& v, std::string& out, const std::string& path);
Problem to_strings(const Json& v, std::vector<std::string>& out, const std::string& path);

template <class T, class Convert>
auto nullable(Convert convert) {
  return [convert](const Json& v, std::optional<T>& out, const std::string& path) -> Problem {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto problem = convert(v, value, path)) return problem;
    out = std::move(value);
    return std::nullopt;
  };
}

}  // namespace quillor::manifest::detail
