// Heap held while a JSON text is parsed, against the text's size. Its own executable: it counts
// every allocation of the process.

#include <gtest/gtest.h>

#include <string>

#include "kit/heap_peak.hpp"
#include "runtime/json.hpp"

namespace quillor {
namespace {

// 100 levels of 1,000-byte keys around `inner`: every repeat inside sits under 100 KB of path.
std::string deep(const std::string& inner) {
  const std::string key(1000, 'k');
  std::string text;
  for (int i = 0; i < 100; ++i) text += "{\"" + key + "\":";
  text += inner;
  for (int i = 0; i < 100; ++i) text += "}";
  return text;
}

std::string repeated(const std::string& unit, std::size_t count, const char* open,
                     const char* close) {
  std::string inner = open;
  for (std::size_t i = 0; i < count; ++i) inner += (i ? "," : "") + unit;
  return deep(inner + close);
}

// The nlohmann value of an ordinary text already takes several times its size; a record of the
// repeats may add a few times more, never a multiple of depth times key length per repeat.
TEST(StrictJsonMemory, RepeatedKeysUnderDeepLongKeysStayWithinAMultipleOfTheText) {
  struct Row {
    const char* name;
    std::string text;
    bool reject_repeats;
  };
  const Row rows[] = {
      {"one key repeated in one object", repeated("\"a\":1", 40000, "{", "}"), false},
      {"one repeat in each of many objects", repeated("{\"a\":1,\"a\":1}", 20000, "[", "]"), false},
      {"refused for its repeats", repeated("\"a\":1", 40000, "{", "}"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const kit::HeapPeak peak;
    bool parsed_ok = false;
    {
      auto parsed = parse_json_strict(row.text, {.reject_duplicate_keys = row.reject_repeats});
      parsed_ok = parsed.ok();
    }
    EXPECT_EQ(parsed_ok, !row.reject_repeats);
    const std::size_t held = peak.bytes();
    EXPECT_LT(held, 100 * row.text.size()) << held << " bytes for " << row.text.size();
  }
}

}  // namespace
}  // namespace quillor
