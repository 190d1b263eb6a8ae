/*
 * Parses, orders and prints versions of the form major.minor.patch with optional pre-release and
 * build parts. Parsing cuts the optional parts off from the right and validates them, then reads
 * the three numbers. Comparison relies on that validation: an empty pre-release means there is
 * none, and numeric identifiers have no leading zeros.
 */
#include <algorithm>
#include <charconv>

#include "manifest/semantic_version.hpp"

namespace quillor::manifest {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Refuses an empty part and leading zeros ("01"), while a plain "0" passes.
std::optional<std::uint64_t> numeric(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Catches values beyond 64 bits through `ec`, and trailing characters as in "1a" through `ptr`.
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; numeric ones of a pre-release take no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto ident = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Also catches a leading, trailing or doubled dot, as in "a..b".
    if (ident.empty()) return false;
    bool all_digits = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    if (pre_release && all_digits && ident.size() > 1 && ident.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  const auto bad = [&] { return Err("invalid version \"" + std::string(text) + "\""); };
  SemanticVersion v;
  std::string_view rest = text;
  // The "+" is cut first because build metadata may contain "-": "1.2.3+a-b" has no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return bad();
    rest = rest.substr(0, plus);
  }
  // The first "-" splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return bad();
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  // A missing first dot carries over into d2, so one test covers both "1" and "1.2"; the other
  // half refuses a third dot.
  const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
    return bad();
  const auto major = numeric(rest.substr(0, d1));
  const auto minor = numeric(rest.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = numeric(rest.substr(d2 + 1));
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1. Build metadata is left out, so "1.0.0+a" and "1.0.0+b" compare as 0 although
// their texts differ.
int SemanticVersion::compare(const SemanticVersion& other) const {
  const auto order = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (major != other.major) return order(major, other.major);
  if (minor != other.minor) return order(minor, other.minor);
  if (patch != other.patch) return order(patch, other.patch);
  // A release ranks above its pre-releases: for "1.0.0" against "1.0.0-rc" this orders true
  // against false and gives 1.
  if (pre_release.empty() || other.pre_release.empty()) {
    return order(pre_release.empty(), other.pre_release.empty());
  }
  std::string_view a = pre_release, b = other.pre_release;
  for (;;) {
    const auto da = a.find('.'), db = b.find('.');
    const auto x = a.substr(0, da), y = b.substr(0, db);
    // Digits are compared as text, so identifiers too long for an integer still work: "alpha.9" is
    // below "alpha.10" because 1 digit is fewer than 2.
    const bool xn = std::all_of(x.begin(), x.end(), is_digit);
    const bool yn = std::all_of(y.begin(), y.end(), is_digit);
    // Numeric identifiers have no leading zero, so the longer one is the larger.
    if (xn && yn && x.size() != y.size()) return order(x.size(), y.size());
    // A numeric identifier ranks below one with letters or hyphens: "1" is below "alpha".
    if (xn != yn) return xn ? -1 : 1;
    // Two numeric identifiers have equal length here, so text order is also number order.
    if (x != y) return order(x, y);
    // All identifiers so far are equal, and the side with more left is larger: "alpha" is below
    // "alpha.1". If both end here, the result is 0.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return order(da != std::string_view::npos, db != std::string_view::npos);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::string SemanticVersion::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

}  // namespace quillor::manifest
