#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::manifest {

// The one version form of the program: the package's own version and the updater's order.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none

  // Strict "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
  static Result<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;
  // Precedence: numbers, then a pre-release below its release, identifiers numeric by value and
  // below alphanumeric ones, a longer list above its prefix; build metadata is ignored. Negative,
  // zero or positive as this version comes before, with or after `other`.
  int compare(const SemanticVersion& other) const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

}  // namespace quillor::manifest
