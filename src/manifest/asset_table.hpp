#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillor::manifest {

enum class HashKind { script, style };

// A content-security-policy hash source: "'sha256-" + Base64 of the decoded file + "'".
struct HashSource {
  HashKind kind = HashKind::script;
  std::string_view value;

  friend bool operator==(const HashSource&, const HashSource&) = default;
};

// One page file: its absolute path key ("/assets/index-x.js") and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// Hash sources of one page, by the page's path key.
struct PageHashes {
  std::string_view key;
  std::span<const HashSource> sources;
};

// The local pages, embedded in the program as constant data by the build. The value only
// references that data, so copies are cheap. Immutable: every member function may run on any
// thread at the same time.
class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  EmbeddedAssetTable(std::span<const AssetEntry> entries, std::span<const HashSource> global_hashes,
                     std::span<const PageHashes> page_hashes = {})
      : entries_(entries), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The decoded bytes of the entry whose key equals `key` byte for byte, as a new buffer; none
  // for an unknown key or a stream that does not decode. Decodes on every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry with its stored (still compressed) bytes, in the table's own order.
  std::span<const AssetEntry> entries() const { return entries_; }

  // The global script hashes, then the page's own hash sources.
  std::vector<HashSource> script_hashes(std::string_view page_key) const;
  std::span<const HashSource> global_hashes() const { return global_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const HashSource> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// Decodes one complete Brotli stream; none when it is damaged, truncated or followed by more bytes.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored);

// The table that the build made from the page build output (library quillor_manifest_assets).
EmbeddedAssetTable embedded_asset_table();

}  // namespace quillor::manifest
