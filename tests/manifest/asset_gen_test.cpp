/*
 * Checks the generator that turns a folder of built pages into a table of Brotli streams and
 * script hashes, and that table into C++ source. The first test takes a fixture folder through the
 * whole path; the others check one stage each: hashing, refusing incomplete folders, following the
 * entry page's references and compressing. The reference check needs no folder, because the
 * helpers build its page files in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/asset_gen/asset_gen.hpp"
#include "manifest/asset_table.hpp"

namespace quillor::manifest::asset_gen {
namespace {

const std::filesystem::path kFixtures = QUILLOR_MANIFEST_FIXTURES;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

PageFile file(std::string key, std::string_view content = "x") {
  return {std::move(key), bytes(content)};
}

// The body holds no reference, so the head fragment alone decides whether the page passes.
std::string entry_page(std::string_view head) {
  return "<!doctype html>\n<html lang=\"sv\">\n  <head>\n" + std::string(head) +
         "  </head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";
}

TEST(AssetGenerator, ReadsTheFolderAndBuildsTheTable) {
  auto files = read_page_files(kFixtures / "pages-ok");
  ASSERT_TRUE(files.ok()) << files.error().chain();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // The keys come back in byte order, whatever order the folder lists them in. The loop below
  // pairs table entries with files by index, so both reads must give this same order.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/fonts/face.woff2", "/assets/index-t1.css",
                                            "/assets/index-t1.js", "/index.html"}));

  auto table = build_table(kFixtures / "pages-ok");
  ASSERT_TRUE(table.ok()) << table.error().chain();
  ASSERT_EQ(table->entries.size(), 4u);
  for (std::size_t i = 0; i < table->entries.size(); ++i) {
    SCOPED_TRACE(table->entries[i].key);
    EXPECT_EQ(decode_brotli(table->entries[i].stored), (*files)[i].bytes);
  }
  ASSERT_EQ(table->script_hashes.size(), 1u);  // one script; the style sheet has none
  // The hash covers the exact bytes of the script, its final newline included.
  EXPECT_EQ(table->script_hashes[0], hash_source(bytes("export const answer = 42;\n")));

  const std::string source = emit_source(*table);
  // Streams are numbered by table position: the font sorts first, so it gets number 0.
  EXPECT_NE(source.find("{\"/assets/fonts/face.woff2\", kStored0}"), std::string::npos);
  EXPECT_NE(source.find("EmbeddedAssetTable embedded_asset_table()"), std::string::npos);
}

TEST(AssetGenerator, HashSourceIsBase64OfSha256) {
  EXPECT_EQ(hash_source(bytes("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Empty input still gives a full hash: 2 quotes, 7 characters of "sha256-" and 44 of Base64 for
  // 32 bytes make 53.
  EXPECT_EQ(hash_source({}).size(), 53u);
}

TEST(AssetGenerator, RefusesFoldersWithoutTheirFiles) {
  struct Row {
    std::string folder, error_part;
  };
  const std::vector<Row> rows = {
      {"pages-missing-asset", "/assets/index-gone.js, which is not in the page build"},
      {"pages-no-entry", "no /index.html"},
      {"no-such-folder", "no page folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const auto table = build_table(kFixtures / row.folder);
    ASSERT_FALSE(table.ok());
    EXPECT_NE(table.error().chain().find(row.error_part), std::string::npos)
        << table.error().chain();
  }
}

TEST(AssetGenerator, ChecksEveryReferenceOfTheEntryPage) {
  struct Row {
    std::string name, head;
    bool ok;
  };
  // Only /assets/a.css, /assets/a.js and /index.html exist. Query and fragment are cut off and %61
  // decodes to "a", so both rows reach /assets/a.js. The capital LINK row must fail, which shows
  // that tag and attribute names are read in either case, while paths are not.
  const std::vector<Row> rows = {
      {"absolute paths", "<script src=\"/assets/a.js\"></script><link href=\"/assets/a.css\">",
       true},
      {"relative paths", "<script src=assets/a.js></script><link href='./assets/a.css'>", true},
      {"query and fragment", "<script src=\"/assets/a.js?v=1#x\"></script>", true},
      {"percent-escape", "<script src=\"/assets/%61.js\"></script>", true},
      {"data URL", "<link rel=icon href=\"data:image/png;base64,AAAA\">", true},
      {"fragment only", "<a href=\"#top\">top</a>", true},
      {"commented out", "<!-- <script src=\"/assets/gone.js\"></script> -->", true},
      {"missing script", "<script src=\"/assets/gone.js\"></script>", false},
      {"missing style sheet", "<LINK REL=stylesheet HREF=\"/assets/gone.css\">", false},
      {"letter case counts", "<script src=\"/assets/A.js\"></script>", false},
      {"other host", "<script src=\"https://cdn.example.com/a.js\"></script>", false},
      {"protocol-relative", "<script src=\"//cdn.example.com/a.js\"></script>", false},
      {"above the folder", "<script src=\"../a.js\"></script>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<PageFile> files = {file("/assets/a.css"), file("/assets/a.js"),
                                         file("/index.html", entry_page(row.head))};
    const auto checked = check_entry_page(files);
    EXPECT_EQ(checked.ok(), row.ok) << (checked.ok() ? "" : checked.error().chain());
  }
}

TEST(AssetGenerator, StreamsUseA22BitWindow) {
  for (const std::string& content : {std::string(), std::string("x"), std::string(300000, 'q')}) {
    SCOPED_TRACE(content.size());
    const auto stream = compress(bytes(content));
    ASSERT_FALSE(stream.empty());
    // A Brotli stream opens with its window size, and 22 is coded as the bits 1011. The mask drops
    // the upper four bits, which already belong to the data that follows.
    EXPECT_EQ(stream[0] & 0x0F, 0x0B);  // WBITS 22
    EXPECT_EQ(decode_brotli(stream), bytes(content));
  }
}

}  // namespace
}  // namespace quillor::manifest::asset_gen
