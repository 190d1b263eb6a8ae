/*
 * Answers a request for a local page from the embedded table. The address is cut down to a decoded
 * relative path, which is tried as a short series of keys ending with the entry page. The first
 * key that yields bytes supplies the body, whose type comes from its content and otherwise from
 * the requested name. If no key does, the answer is a plain-text 500.
 */
#include "manifest/page_request.hpp"

#include <array>
#include <optional>

#include "manifest/local_origin.hpp"
#include "runtime/ascii.hpp"
#include "runtime/percent_decode.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::manifest {
namespace {

// The path's bytes read as UTF-8 with every invalid sequence turned into U+FFFD.
std::string decoded_path(std::string_view in) {
  // Percent escapes are decoded before the UTF-8 repair, so that "%C3%A9" is joined into one
  // character, while a lone "%FF" becomes U+FFFD.
  return from_scalars(to_scalars(percent_decode(in)));
}

std::string path_key(std::string_view candidate) {
  if (!candidate.empty() && candidate.front() == '/') return std::string(candidate);
  return "/" + std::string(candidate);
}

// `at` must not exceed bytes.size(), because the unsigned subtraction would wrap; the white-space
// loop in looks_like_html stops at the size at the latest.
bool starts_with_ci(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view word) {
  if (bytes.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(static_cast<char>(bytes[at + i])) != ascii_lower(word[i])) return false;
  }
  return true;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  if (bytes.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

// The HTML signatures of content sniffing: after optional white space, the doctype or one of
// these opening tags, then a space or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!doctype html",
                                                             "<html",
                                                             "<head",
                                                             "<script",
                                                             "<iframe",
                                                             "<h1",
                                                             "<div",
                                                             "<font",
                                                             "<table",
                                                             "<a",
                                                             "<style",
                                                             "<title",
                                                             "<b",
                                                             "<body",
                                                             "<br",
                                                             "<p",
                                                             "<!--"};
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == 0x09 || bytes[at] == 0x0A || bytes[at] == 0x0C ||
                               bytes[at] == 0x0D || bytes[at] == 0x20))
    ++at;
  for (const auto tag : kTags) {
    if (!starts_with_ci(bytes, at, tag)) continue;
    // The byte after the tag must exist and end it. For "<body>" the shorter "<b" matches first
    // but is followed by 'o', so the scan goes on until "<body" is followed by '>'.
    const std::size_t next = at + tag.size();
    if (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '>')) return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (looks_like_html(bytes)) return "text/html";
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  if (starts_with(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // Bytes 4 to 7 of a RIFF file hold its length and are skipped; the format name sits at 8 to 11,
  // hence the minimum of 12 bytes.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes[8] == 'W' && bytes[9] == 'E' &&
      bytes[10] == 'B' && bytes[11] == 'P')
    return "image/webp";
  if (starts_with(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with(bytes, "wOF2"sv)) return "font/woff2";
  return std::nullopt;
}

// Looks only at the last path segment, so the dot in "v1.2/about" is no extension and the result
// is text/html. "app.min.JS" gives "js" after lowering.
std::string_view type_for_extension(std::string_view request_path) {
  const auto slash = request_path.rfind('/');
  const auto name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string ext = ascii_lowered(name.substr(dot + 1));
  struct Known {
    std::string_view ext, type;
  };
  static constexpr std::array<Known, 16> kKnown = {{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& k : kKnown) {
    if (k.ext == ext) return k.type;
  }
  return "text/html";
}

}  // namespace

// Content wins over the name: PNG bytes requested as "x.js" are served as image/png. The extension
// decides for formats without a signature here, such as style sheets.
std::string page_content_type(std::span<const std::uint8_t> body, std::string_view request_path) {
  if (auto sniffed = sniff(body)) return std::string(*sniffed);
  return std::string(type_for_extension(request_path));
}

PageResponse answer_page_request(const EmbeddedAssetTable& pages, std::string_view address,
                                 std::span<const HttpHeader> configured_headers) {
  // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
  // path.
  const auto cut = address.find_first_of("?#");
  if (cut != std::string_view::npos) address = address.substr(0, cut);

  std::string_view raw_path;
  // An address that does not start with the local origin leaves raw_path empty and therefore gets
  // the entry page.
  if (address.starts_with(kLocalPageOrigin)) raw_path = address.substr(kLocalPageOrigin.size());
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = decoded_path(raw_path);
  if (path.empty()) {
    path = std::string(kEntryPage);
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  PageResponse response;
  response.request_path = path;
  response.headers.assign(configured_headers.begin(), configured_headers.end());
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kLocalPageOrigin));

  // For "/docs/" the path is "docs", and the keys tried are "/docs", "/docs.html",
  // "/docs/index.html" and "/index.html".
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string(kEntryPage)};
  std::optional<std::vector<std::uint8_t>> found;
  std::string previous_key;
  for (std::size_t i = 0; i < candidates.size() && !found; ++i) {
    std::string key = path_key(candidates[i]);
    // The first key is the direct request, so fallback_keys holds just the later ones; a hit on
    // the third candidate leaves two keys there, the last being the one served.
    if (i > 0) {
      log::debug(kPageLogTarget, "asset {} not found, trying {}", previous_key, key);
      response.fallback_keys.push_back(key);
    }
    found = pages.get(key);
    previous_key = std::move(key);
  }

  if (found) {
    response.status = 200;
    // The requested path is passed, not the key that was found. A missing "logo.png" answered with
    // the entry page is still labelled text/html, provided that the sniffing recognises the page's
    // opening tag.
    response.content_type = page_content_type(*found, path);
    response.body = std::move(*found);
  } else {
    // Reached only when the entry page itself is unknown or does not decode, since it is the last
    // candidate.
    response.status = 500;
    response.content_type = "text/plain";
    const std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
    log::error(kPageLogTarget, "{}", text);
  }
  response.headers.emplace_back("Content-Type", response.content_type);
  return response;
}

}  // namespace quillor::manifest
