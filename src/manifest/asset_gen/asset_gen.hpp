#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

// Build-time maker of the embedded page table: reads the page build output, checks the entry
// page, compresses every file and writes a C++ source with the table as constant data.
namespace quillor::manifest::asset_gen {

struct PageFile {
  std::string key;  // "/assets/index-x.js"
  std::vector<std::uint8_t> bytes;
};

struct TableEntry {
  std::string key;
  std::vector<std::uint8_t> stored;  // Brotli, 22-bit window
};

struct Table {
  std::vector<TableEntry> entries;         // by key
  std::vector<std::string> script_hashes;  // "'sha256-<Base64>'", one per script file
};

// Every regular file under `dir`, keyed by "/" + its relative path, sorted by key.
Result<std::vector<PageFile>> read_page_files(const std::filesystem::path& dir);

// The entry page "/index.html" must exist, and every file it names (src and href attributes)
// must be one of `files`; references outside the embedded pages are refused.
Result<void> check_entry_page(const std::vector<PageFile>& files);

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes);
// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string hash_source(const std::vector<std::uint8_t>& bytes);

Result<Table> build_table(const std::filesystem::path& dir);
std::string emit_source(const Table& table);

}  // namespace quillor::manifest::asset_gen
