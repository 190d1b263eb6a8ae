#include "manifest/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace quillor::manifest {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.resize(stored.empty() ? 64 : stored.size());
  std::size_t produced = 0;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const auto rc = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                  &available_out, &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build stored.
      if (available_in != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // Damaged, or truncated (the stream wants more input than the entry has).
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  // A handful of entries: a scan with whole-key comparison is the exact-match map we need.
  for (const auto& entry : entries_) {
    if (entry.key == key) return decode_brotli(entry.stored);
  }
  return std::nullopt;
}

std::vector<HashSource> EmbeddedAssetTable::script_hashes(std::string_view page_key) const {
  std::vector<HashSource> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& page : page_hashes_) {
    if (page.key == page_key) out.insert(out.end(), page.sources.begin(), page.sources.end());
  }
  return out;
}

}  // namespace quillor::manifest
