#include "manifest/asset_gen/asset_gen.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "runtime/ascii.hpp"
#include "runtime/percent_decode.hpp"

namespace quillor::manifest::asset_gen {
namespace fs = std::filesystem;
namespace {

bool is_script(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Values of the src and href attributes of every tag, comments skipped.
std::vector<std::string> referenced_urls(std::string_view html) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i).starts_with("<!--")) {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    ++i;
    if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') ++i;
    // Attributes until the end of the tag.
    while (i < html.size() && html[i] != '>') {
      while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
      std::string name;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
             html[i] != '/')
        name.push_back(ascii_lower(html[i++]));
      while (i < html.size() && is_space(html[i])) ++i;
      if (i >= html.size() || html[i] != '=') continue;
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      std::string value;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const auto end = html.find(quote, i);
        if (end == std::string_view::npos) return out;
        value = std::string(html.substr(i, end - i));
        i = end + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') value.push_back(html[i++]);
      }
      if (name == "src" || name == "href") out.push_back(std::move(value));
    }
  }
  return out;
}

// The path key a reference of the entry page (which lies at the root) names, or none when the
// reference is not a file of ours.
Result<std::optional<std::string>> key_of_reference(std::string_view ref) {
  const auto cut = ref.find_first_of("?#");
  const std::string_view path = cut == std::string_view::npos ? ref : ref.substr(0, cut);
  if (path.empty()) return std::optional<std::string>();  // "#top", "?x": this page itself
  const auto colon = path.find(':');
  const auto slash = path.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string scheme = ascii_lowered(path.substr(0, colon));
    if (scheme == "data") return std::optional<std::string>();  // inline, nothing to load
    return Err("refers to " + std::string(ref) + ", outside the embedded pages");
  }
  if (path.starts_with("//")) return Err("refers to " + std::string(ref) + ", another host");
  std::vector<std::string> segments;
  std::stringstream parts(percent_decode(path));
  for (std::string segment; std::getline(parts, segment, '/');) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (segments.empty()) return Err("refers to " + std::string(ref) + ", above the pages");
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string key;
  for (const auto& s : segments) key += "/" + s;
  if (key.empty()) key = "/";
  return std::optional<std::string>(key);
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '.' || c == '_' || c == '-' || c == ' ' || c == '+' ||
        c == '=' || c == '\'') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<PageFile>> read_page_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Err("no page folder " + dir.string());
  std::vector<PageFile> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto relative = fs::relative(it->path(), dir, ec);
    if (ec) break;
    PageFile file;
    file.key = "/" + relative.generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return Err("cannot read " + it->path().string());
    files.push_back(std::move(file));
  }
  if (ec) return Err("cannot list " + dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  return files;
}

Result<void> check_entry_page(const std::vector<PageFile>& files) {
  std::set<std::string, std::less<>> keys;
  for (const auto& f : files) keys.insert(f.key);
  const auto entry = std::find_if(files.begin(), files.end(),
                                  [](const PageFile& f) { return f.key == "/index.html"; });
  if (entry == files.end()) return Err("the page build has no /index.html");
  const std::string_view html(reinterpret_cast<const char*>(entry->bytes.data()),
                              entry->bytes.size());
  for (const auto& ref : referenced_urls(html)) {
    auto key = key_of_reference(ref);
    if (!key) return Err(std::move(key).error().context("/index.html"));
    if (*key && !keys.contains(**key))
      return Err("/index.html refers to " + ref + ", which is not in the page build");
  }
  return Ok();
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes) {
  // The streaming encoder keeps the 22-bit window even for an empty file, where the one-shot
  // call would write a 16-bit header.
  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  if (!state || !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY) ||
      !BrotliEncoderSetParameter(state.get(), BROTLI_PARAM_LGWIN, 22))
    return {};
  std::vector<std::uint8_t> out;
  std::size_t available_in = bytes.size();
  const std::uint8_t* next_in = bytes.data();
  while (!BrotliEncoderIsFinished(state.get())) {
    std::uint8_t chunk[16384];
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr))
      return {};
    out.insert(out.end(), chunk, next_out);
  }
  return out;
}

std::string hash_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) + "'";
}

Result<Table> build_table(const fs::path& dir) {
  auto files = read_page_files(dir);
  if (!files) return Err(std::move(files).error());
  if (auto ok = check_entry_page(*files); !ok) return Err(std::move(ok).error());
  Table table;
  for (const auto& file : *files) {
    auto stored = compress(file.bytes);
    if (stored.empty()) return Err("cannot compress " + file.key);
    if (is_script(file.key)) table.script_hashes.push_back(hash_source(file.bytes));
    table.entries.push_back({file.key, std::move(stored)});
  }
  return table;
}

std::string emit_source(const Table& table) {
  std::ostringstream out;
  out << "// Generated from the page build output by quillor_asset_gen. Do not edit.\n"
         "#include \"manifest/asset_table.hpp\"\n\n"
         "namespace quillor::manifest {\nnamespace {\n\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    out << "// " << e.key << "\nconstexpr std::uint8_t kStored" << i << "[] = {";
    for (std::size_t b = 0; b < e.stored.size(); ++b) {
      if (b % 16 == 0) out << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", e.stored[b]);
      out << buf;
    }
    out << "\n};\n\n";
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i)
    out << "    {" << cpp_string(table.entries[i].key) << ", kStored" << i << "},\n";
  out << "};\n\n";
  if (!table.script_hashes.empty()) {
    out << "constexpr HashSource kGlobalHashes[] = {\n";
    for (const auto& h : table.script_hashes)
      out << "    {HashKind::script, " << cpp_string(h) << "},\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "EmbeddedAssetTable embedded_asset_table() {\n"
      << "  return EmbeddedAssetTable(kEntries, "
      << (table.script_hashes.empty() ? "{}" : "kGlobalHashes") << ");\n"
      << "}\n\n}  // namespace quillor::manifest\n";
  return out.str();
}

}  // namespace quillor::manifest::asset_gen
