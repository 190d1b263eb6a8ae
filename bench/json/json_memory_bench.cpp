// Peak heap use of parse_json_strict per byte of text. Texts hold repeated keys under deep
// containers with long keys: 100 levels of 1,000-byte keys, then short keys repeated in one object,
// or spread over many small objects each with one repeat. Counts every allocation of the process
// through the global operator new while the text is parsed (the text itself not included).

#include <cstdio>
#include <string>

#include "kit/heap_peak.hpp"
#include "runtime/json.hpp"

namespace {

constexpr int kDepth = 100;
const std::string kLongKey(1000, 'k');

// 100 levels of long keys around `inner`.
std::string nested(const std::string& inner) {
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "{\"" + kLongKey + "\":";
  text += inner;
  for (int i = 0; i < kDepth; ++i) text += "}";
  return text;
}

std::string one_object_text(std::size_t target) {
  std::string inner = "{\"a\":1";
  while (inner.size() + kDepth * (kLongKey.size() + 5) < target) inner += ",\"a\":1";
  return nested(inner + "}");
}

std::string many_objects_text(std::size_t target) {
  std::string inner = "[{\"a\":1,\"a\":1}";
  while (inner.size() + kDepth * (kLongKey.size() + 5) < target) inner += ",{\"a\":1,\"a\":1}";
  return nested(inner + "]");
}

std::string plain_text(std::size_t target) {  // the same objects without repeats, for comparison
  std::string inner = "[{\"a\":1,\"b\":1}";
  while (inner.size() + kDepth * (kLongKey.size() + 5) < target) inner += ",{\"a\":1,\"b\":1}";
  return nested(inner + "]");
}

void measure(const char* shape, const std::string& text) {
  const quillor::kit::HeapPeak peak;
  bool ok = false;
  {
    auto parsed = quillor::parse_json_strict(text);
    ok =
        parsed.ok() && (std::string_view(shape) == "no_repeats" || !parsed->duplicate_keys.empty());
  }
  const double per_byte = static_cast<double>(peak.bytes()) / static_cast<double>(text.size());
  std::printf("json_peak_%s_%zuKiB: %.1f bytes_per_text_byte%s\n", shape, text.size() / 1024,
              per_byte, ok ? "" : " (not parsed)");
}

}  // namespace

int main() {
  for (std::size_t size : {148u * 1000u, 380u * 1000u, 4u << 20, 16u << 20}) {
    measure("repeats_in_one_object", one_object_text(size));
    measure("repeats_in_many_objects", many_objects_text(size));
    measure("no_repeats", plain_text(size));
  }
  return 0;
}
