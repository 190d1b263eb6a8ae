/*
 * Exercises the path from a page address to a response: the address becomes a key, the key is
 * looked up in a table of brotli-compressed assets, further keys are tried after a miss, and the
 * decoded bytes go out with a status, a type and headers. The request tests run over a small
 * in-memory table whose owner must outlive it, because the entries are views into that owner.
 * Damaged entry pages go in through the same helper, so failures and log lines come from the same
 * look-up path. The last test checks the table that the build embedded.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "manifest/asset_gen/asset_gen.hpp"
#include "manifest/asset_table.hpp"
#include "manifest/local_origin.hpp"
#include "manifest/page_request.hpp"
#include "runtime/log.hpp"

namespace quillor::manifest {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

const std::string kEntryHtml =
    "<!doctype html>\n<html lang=\"sv\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
    "    <title>Quillor</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/index-Ab-1.js\"></script>\n"
    "    <link rel=\"stylesheet\" crossorigin href=\"/assets/index-Cd-2.css\">\n"
    "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";
const std::string kScript = "import('./core-Ef3.js');\nexport const x = 1;\n";
const std::string kStyle = "body { margin: 0; }\n";
const std::string kModule = "export function invoke() {}\n";
// Differs from the entry page, so a request for /help shows whether the folder's own index or the
// final fallback answered.
const std::string kHelp = "<html><body>help</body></html>\n";

// A table over test data, stored the way the build stores it.
class Fixture {
 public:
  explicit Fixture(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored) {
    for (auto& [key, data] : stored) {
      keys_.push_back(key);
      data_.push_back(std::move(data));
    }
    // A second pass, because the entries view the strings and buffers. Growing keys_ while entries
    // already existed could move short strings and leave those views dangling.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
    // The single quotes belong to the value, which has the form of a source in a content security
    // policy.
    hashes_.push_back({HashKind::script, "'sha256-test'"});
  }
  Fixture(const Fixture&) = delete;  // the entries point into this object
  // The entries handed over still point into keys_ and data_, so the fixture has to stay alive for
  // as long as the table is used.
  EmbeddedAssetTable table() const { return EmbeddedAssetTable(entries_, hashes_); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<AssetEntry> entries_;
  std::vector<HashSource> hashes_;
};

std::vector<std::uint8_t> stored(const std::string& s) {
  return asset_gen::compress(bytes(s));
}

// Takes the entry page already compressed, so a test can pass a broken stream while the other four
// assets stay intact. Returning the fixture works without a copy or move constructor because the
// returned temporary is built directly in the caller's variable.
Fixture pages(std::vector<std::uint8_t> entry_stream = stored(kEntryHtml)) {
  return Fixture({{"/index.html", std::move(entry_stream)},
                  {"/assets/index-Ab-1.js", stored(kScript)},
                  {"/assets/index-Cd-2.css", stored(kStyle)},
                  {"/assets/core-Ef3.js", stored(kModule)},
                  {"/help/index.html", stored(kHelp)}});
}

TEST(PageRequest, AnswersFromTheTableWithItsFallbacks) {
  struct Row {
    std::string name;
    std::string address;
    std::string body;
    std::string type;
    // Keys tried after the first one, in order. Empty means that the first key was found.
    std::vector<std::string> fallbacks;
  };
  const std::string origin(kLocalPageOrigin);
  // After a miss the tries are the key plus .html, the key plus /index.html, then /index.html. For
  // /help the first key and /help.html miss, and /help/index.html answers, so two fallbacks are
  // listed. Query, fragment and trailing slash are dropped before the look-up, and percent-escapes
  // are decoded: %2D becomes a hyphen, while the invalid byte %FF becomes U+FFFD, the three bytes
  // EF BF BD. An address outside the local origin is answered like the root, without a look-up of
  // its own path.
  const std::vector<Row> rows = {
      {"root", origin + "/", kEntryHtml, "text/html", {}},
      {"no path", origin, kEntryHtml, "text/html", {}},
      {"entry page at the first try", origin + "/index.html", kEntryHtml, "text/html", {}},
      {"page name without extension", origin + "/index", kEntryHtml, "text/html", {"/index.html"}},
      {"folder with its own index",
       origin + "/help",
       kHelp,
       "text/html",
       {"/help.html", "/help/index.html"}},
      {"script with query and fragment",
       origin + "/assets/index-Ab-1.js?v=2#top",
       kScript,
       "text/javascript",
       {}},
      {"script with a trailing slash",
       origin + "/assets/index-Ab-1.js/",
       kScript,
       "text/javascript",
       {}},
      {"hyphen as a percent-escape",
       origin + "/assets/index%2DAb-1.js",
       kScript,
       "text/javascript",
       {}},
      {"style sheet", origin + "/assets/index-Cd-2.css", kStyle, "text/css", {}},
      {"module", origin + "/assets/core-Ef3.js", kModule, "text/javascript", {}},
      {"other letter case misses until the entry page",
       origin + "/INDEX.HTML",
       kEntryHtml,
       "text/html",
       {"/INDEX.HTML.html", "/INDEX.HTML/index.html", "/index.html"}},
      {"unknown script: the document's signature wins",
       origin + "/assets/gone-Zz9.js",
       kEntryHtml,
       "text/html",
       {"/assets/gone-Zz9.js.html", "/assets/gone-Zz9.js/index.html", "/index.html"}},
      {"percent-escape that is not UTF-8",
       origin + "/assets/%FF.js",
       kEntryHtml,
       "text/html",
       {"/assets/\xEF\xBF\xBD.js.html", "/assets/\xEF\xBF\xBD.js/index.html", "/index.html"}},
      {"address outside the local origin",
       "https://evil.example/assets/index-Ab-1.js",
       kEntryHtml,
       "text/html",
       {}},
      {"query only", origin + "?x=/assets/index-Ab-1.js", kEntryHtml, "text/html", {}},
  };
  const Fixture fixture = pages();
  const EmbeddedAssetTable table = fixture.table();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const PageResponse r = answer_page_request(table, row.address);
    // A fallback is still a success: an unknown path gets the entry page with 200, not 404.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), row.body);
    EXPECT_EQ(r.content_type, row.type);
    EXPECT_EQ(r.fallback_keys, row.fallbacks);
    // Compares the whole list, so an extra header or a changed order fails as well.
    EXPECT_EQ(r.headers,
              (std::vector<HttpHeader>{{"Access-Control-Allow-Origin", "quillor-local://localhost"},
                                       {"Content-Type", row.type}}));
  }
}

TEST(PageRequest, DamagedStreamsCountAsAbsent) {
  // A damaged script falls back to the entry page; a damaged entry page fails the request.
  std::vector<std::uint8_t> truncated = stored(kEntryHtml);
  // Half a stream starts correctly but never reaches its end, so the decoder must insist on a
  // finished stream and not accept partial output.
  truncated.resize(truncated.size() / 2);
  std::vector<std::uint8_t> trailing = stored(kEntryHtml);
  // The page itself would decode in full here. The look-up must also check that no input is left
  // over.
  trailing.push_back(0);
  struct Row {
    std::string name;
    std::vector<std::uint8_t> entry_stream;
  };
  // An empty entry counts as damaged too, since even an empty text has a non-empty brotli stream.
  const std::vector<Row> rows = {{"garbage", bytes("not brotli at all")},
                                 {"truncated", truncated},
                                 {"bytes after the stream", trailing},
                                 {"empty", {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Fixture fixture = pages(row.entry_stream);
    const EmbeddedAssetTable table = fixture.table();
    EXPECT_FALSE(table.get("/index.html").has_value());
    // The second member is the path as the error text shows it: without the leading slash,
    // percent-decoded, and index.html for the root. It names what was asked for, not the last
    // fallback tried.
    for (const auto& [address, path] : std::vector<std::pair<std::string, std::string>>{
             {"quillor-local://localhost/", "index.html"},
             {"quillor-local://localhost/nope", "nope"},
             {"quillor-local://localhost/a%20b", "a b"}}) {
      const PageResponse r = answer_page_request(table, address);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.content_type, "text/plain");
      EXPECT_EQ(text(r.body), "asset not found: " + path);
      // The origin header is present on failures as well, and comes first when no headers are
      // configured.
      EXPECT_EQ(r.headers.front(),
                (HttpHeader{"Access-Control-Allow-Origin", "quillor-local://localhost"}));
    }
    // Files that are intact are still served.
    EXPECT_EQ(answer_page_request(table, "quillor-local://localhost/assets/core-Ef3.js").status,
              200);
  }
}

// Each further try is a debug line; an entry page that cannot be produced is an error line.
TEST(PageRequest, LogsEachFurtherTryAndAMissingEntryPage) {
  struct Row {
    const char* name;
    // False puts undecodable bytes under /index.html, so the last fallback fails too.
    bool entry_page_intact;
    std::string address;
    std::vector<std::string> lines;  // after the time stamp
  };
  // A debug line names the key that missed and the next one, so three fallbacks give three lines.
  // The root without an entry page starts at /index.html and comes back to it as the last try, and
  // only then is the error line written. A decoded %0A must appear as a backslash and an n, which
  // keeps one message on one line.
  const Row rows[] = {
      {"found at once", true, "quillor-local://localhost/assets/core-Ef3.js", {}},
      {"falls back to the entry page",
       true,
       "quillor-local://localhost/nope",
       {"DEBUG quillor_dictate_desktop::manifest::pages: asset /nope not found, trying /nope.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /nope.html not found, trying "
        "/nope/index.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /nope/index.html not found, trying "
        "/index.html"}},
      {"no entry page",
       false,
       "quillor-local://localhost/",
       {"DEBUG quillor_dictate_desktop::manifest::pages: asset /index.html not found, trying "
        "/index.html.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /index.html.html not found, trying "
        "/index.html/index.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /index.html/index.html not found, "
        "trying /index.html",
        "ERROR quillor_dictate_desktop::manifest::pages: asset not found: index.html"}},
      {"a path that would forge a line",
       false,
       "quillor-local://localhost/x%0AERROR%20forged",
       {"DEBUG quillor_dictate_desktop::manifest::pages: asset /x\\nERROR forged not found, "
        "trying /x\\nERROR forged.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /x\\nERROR forged.html not found, "
        "trying /x\\nERROR forged/index.html",
        "DEBUG quillor_dictate_desktop::manifest::pages: asset /x\\nERROR forged/index.html not "
        "found, trying /index.html",
        "ERROR quillor_dictate_desktop::manifest::pages: asset not found: x\\nERROR forged"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Fixture fixture = row.entry_page_intact ? pages() : pages(bytes("damaged"));
    std::vector<std::string> lines;
    // Removes output left by earlier code, so that this row's own sink can be installed.
    log::uninstall_output();
    // The filter has to let debug lines through, or the fallback tries would not be recorded. The
    // sink cuts the first 28 characters, which hold the time stamp, and the last character of the
    // line: a line of 100 characters leaves 71. The lambda holds a reference to lines.
    ASSERT_TRUE(log::install_output_to(
        {false, *log::Filter::parse("debug")},
        [&](std::string_view l) { lines.emplace_back(l.substr(28, l.size() - 29)); }));
    (void)answer_page_request(fixture.table(), row.address);
    // Comes before lines goes out of scope, because the installed sink still refers to it.
    log::uninstall_output();
    EXPECT_EQ(lines, row.lines);
  }
}

TEST(PageRequest, ConfiguredHeadersComeFirst) {
  const Fixture fixture = pages();
  // The configured header has to come before the two that the response adds itself, since the list
  // is compared in order.
  const std::vector<HttpHeader> configured = {{"X-Frame-Options", "DENY"}};
  const PageResponse r =
      answer_page_request(fixture.table(), "quillor-local://localhost/", configured);
  EXPECT_EQ(r.headers,
            (std::vector<HttpHeader>{{"X-Frame-Options", "DENY"},
                                     {"Access-Control-Allow-Origin", "quillor-local://localhost"},
                                     {"Content-Type", "text/html"}}));
}

TEST(PageContentType, SignatureThenExtension) {
  struct Row {
    std::string name, body, path, type;
  };
  // The content is examined first, and the file extension counts only when no signature matches.
  // Thus a doctype after white space beats x.js, but <htmlx> is not the html tag and falls through
  // to text/javascript. The extension is read from the last path segment after its last dot,
  // ignoring case: a.b.js gives js, and a.js/readme gives none. Without a known extension the
  // result is text/html, even for an empty body.
  const std::vector<Row> rows = {
      {"doctype after white space", " \n\t<!DOCTYPE HTML>", "x.js", "text/html"},
      {"html tag", "<html lang=sv>", "x.css", "text/html"},
      {"script tag", "<SCRIPT>", "x", "text/html"},
      {"tag needs an end", "<htmlx>", "x.js", "text/javascript"},
      {"paragraph", "<p>hi", "x.js", "text/html"},
      {"comment", "<!-- c -->", "x.css", "text/html"},
      {"png", "\x89PNG\r\n\x1a\n....", "x.js", "image/png"},
      {"script by extension", "export {}", "assets/a.b.js", "text/javascript"},
      {"extension case", "export {}", "A.JS", "text/javascript"},
      {"style sheet", "body{}", "a.css", "text/css"},
      {"svg", "<svg/>", "logo.svg", "image/svg+xml"},
      {"unknown extension", "data", "a.xyz", "text/html"},
      {"no extension", "data", "assets/readme", "text/html"},
      {"dot in a folder name only", "data", "a.js/readme", "text/html"},
      {"empty body", "", "index.html", "text/html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page_content_type(bytes(row.body), row.path), row.type);
  }
}

TEST(EmbeddedAssetTable, LookupListingAndHashes) {
  const Fixture fixture = pages();
  const EmbeddedAssetTable table = fixture.table();
  EXPECT_EQ(text(*table.get("/index.html")), kEntryHtml);
  // Keys match exactly: a changed last byte, an added space or a missing leading slash is a miss,
  // with no fallback at this level.
  EXPECT_FALSE(table.get("/index.htmm").has_value());  // differs in the last byte
  EXPECT_FALSE(table.get("/index.html ").has_value());
  EXPECT_FALSE(table.get("index.html").has_value());
  // A table without entries reports a miss for a key instead of failing.
  EXPECT_FALSE(EmbeddedAssetTable().get("/index.html").has_value());

  // Every look-up decodes into a buffer of its own.
  auto first = *table.get("/assets/core-Ef3.js");
  first[0] = 'X';
  EXPECT_EQ(text(*table.get("/assets/core-Ef3.js")), kModule);

  ASSERT_EQ(table.entries().size(), 5u);
  EXPECT_EQ(table.entries()[0].key, "/index.html");
  const auto listed = table.entries()[0].stored;
  // The listing exposes the compressed bytes, not the decoded page. The comparison relies on
  // compress giving the same output for the same input.
  EXPECT_EQ(std::vector<std::uint8_t>(listed.begin(), listed.end()), stored(kEntryHtml));

  // The hashes belong to the table as a whole, so a key that is not an entry gets the same list.
  EXPECT_EQ(table.script_hashes("/index.html"), table.script_hashes("/anything"));
  EXPECT_EQ(table.script_hashes("/index.html").size(), 1u);
}

// The brotli stream header declares its window size in its first bits (RFC 7932, 9.1).
int window_bits(std::span<const std::uint8_t> stream) {
  // No valid window size is negative, so an empty stream cannot pass the comparison with 22.
  if (stream.empty()) return -1;
  const int b = stream[0];
  if ((b & 1) == 0) return 16;
  const int n = (b >> 1) & 7;
  if (n != 0) return 17 + n;
  // Reached when bits 1 to 3 are zero, where bits 4 to 6 choose the smaller sizes. For 0x21 they
  // hold 2, which gives 10; for 0x01 they hold 0, which gives 17.
  const int m = (b >> 4) & 7;
  return m == 0 ? 17 : 8 + m;
}

// What the build embedded, whichever page build it came from.
TEST(EmbeddedPages, TheBuiltTableHoldsItsInvariants) {
  const EmbeddedAssetTable table = embedded_asset_table();
  // Stops here on an empty table, because the loop below would then pass without checking
  // anything.
  ASSERT_FALSE(table.entries().empty());
  std::vector<std::string> keys;
  std::size_t scripts = 0;
  std::vector<std::string> expected_hashes;
  for (const auto& entry : table.entries()) {
    SCOPED_TRACE(std::string(entry.key));
    keys.emplace_back(entry.key);
    EXPECT_TRUE(entry.key.starts_with("/"));
    EXPECT_EQ(window_bits(entry.stored), 22);
    const auto decoded = table.get(entry.key);
    ASSERT_TRUE(decoded.has_value());
    if (entry.key.ends_with(".js")) {
      ++scripts;
      // Hashes the decoded script, since that is the text a browser sees and compares with the
      // policy.
      expected_hashes.push_back(asset_gen::hash_source(*decoded));
      // Modules the script imports by relative name are entries too.
      const std::string source = text(*decoded);
      // Finds quoted names that start with ./ and end in .js. In import('./core-Ef3.js') the group
      // captures core-Ef3.js, which is then looked up below /assets/.
      const std::regex import_re(R"re(["']\./([A-Za-z0-9_.-]+\.js)["'])re");
      for (std::sregex_iterator it(source.begin(), source.end(), import_re), end; it != end; ++it)
        EXPECT_TRUE(table.get("/assets/" + (*it)[1].str()).has_value()) << (*it)[1].str();
    }
  }
  // Fatal, because the entry page is dereferenced further down.
  ASSERT_NE(std::find(keys.begin(), keys.end(), "/index.html"), keys.end());
  std::vector<std::string> hashes;
  for (const auto& h : table.script_hashes("/index.html")) {
    EXPECT_EQ(h.kind, HashKind::script);
    // A SHA-256 digest has 32 bytes, or 44 characters in base64. With the prefix sha256- (7) and
    // two quotes that makes 53.
    EXPECT_EQ(h.value.size(), 53u);
    hashes.emplace_back(h.value);
  }
  // Both lists are sorted so that only their contents count, not the order in which the build
  // wrote them. Duplicates still matter, as there is one hash for each script.
  std::sort(hashes.begin(), hashes.end());
  std::sort(expected_hashes.begin(), expected_hashes.end());
  EXPECT_EQ(hashes, expected_hashes);
  EXPECT_EQ(hashes.size(), scripts);

  // The entry page has the structure the windows rely on and names only entries.
  const std::string entry = text(*table.get("/index.html"));
  EXPECT_TRUE(entry.starts_with("<!doctype html>\n<html lang=\"sv\">\n")) << entry;
  EXPECT_NE(entry.find("<div id=\"root\"></div>"), std::string::npos);
  // Captures the whole attribute value, which must itself be a key with its leading slash. A link
  // to another host would therefore fail the look-up.
  const std::regex ref_re(R"re((?:src|href)="([^"]+)")re");
  std::size_t refs = 0;
  for (std::sregex_iterator it(entry.begin(), entry.end(), ref_re), end; it != end; ++it, ++refs)
    EXPECT_TRUE(table.get((*it)[1].str()).has_value()) << (*it)[1].str();
  // Keeps the loop from passing when the pattern matches nothing, and must change if the page
  // gains another src or href.
  EXPECT_EQ(refs, 2u);  // the page script and the style sheet

  const PageResponse root = answer_page_request(table, "quillor-local://localhost/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html");
  EXPECT_EQ(text(root.body), entry);
}

}  // namespace
}  // namespace quillor::manifest
