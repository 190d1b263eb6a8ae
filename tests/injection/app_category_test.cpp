/*
 * Checks how an application's name is reduced to a normal form and mapped to a category, first
 * with plain strings and then through a faked frontmost-window service. Normalisation is pinned
 * first, classification relies on it, and detection returns both results together. Rows carry a
 * label or an input that SCOPED_TRACE prints when an expectation fails.
 */
#include "injection/app_category.hpp"

#include <gtest/gtest.h>

#include "fakes/frontmost_fake.hpp"
#include "injection/frontmost_app.hpp"

namespace quillor::injection {
namespace {

TEST(NormalizeAppName, TrimsLowerCasesAndDropsOneExe) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Blanks go first, then one trailing ".exe", and nothing is trimmed after that: "Word .EXE"
  // keeps its inner blank as "word ". Lower-casing follows full Unicode rules, so one letter may
  // become two code points and a sigma at the end of a word gets its final form.
  const Row rows[] = {
      {"plain", "Safari", "safari"},
      {"unicode blanks trimmed", "\u00a0 Google Chrome\u2003\n", "google chrome"},
      {"full lower-casing", "\u00c5NGSTR\u00d6M", "\u00e5ngstr\u00f6m"},
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"one-to-many mapping", "\u0130stanbul", "i\u0307stanbul"},
      {"exe removed once", "TAKECARE.EXE.EXE", "takecare.exe"},
      {"no trim after exe", "Word .EXE", "word "},
      {"exe alone", ".exe", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(normalize_app_name(row.in), row.out);
  }
}

TEST(ClassifyApp, FollowsTheTableOrder) {
  struct Row {
    const char* name;
    AppCategory category;
  };
  // Names match as substrings and the first matching table row wins: "knowledge base" is a browser
  // because it contains "edge", and "chrome teams wrapper" is chat because that row comes before
  // the browsers.
  const Row rows[] = {
      {"Microsoft Outlook", AppCategory::Email},
      {"Mail", AppCategory::Email},
      {"Gmail", AppCategory::Email},
      {"Google Chrome", AppCategory::Browser},
      {"Microsoft Edge", AppCategory::Browser},
      {"Safari", AppCategory::Browser},
      {"Arc", AppCategory::Browser},
      {"Archive Utility", AppCategory::Browser},
      {"knowledge base", AppCategory::Browser},
      {"Microsoft Teams", AppCategory::Chat},
      {"Messages", AppCategory::Chat},
      {"chrome teams wrapper", AppCategory::Chat},
      {"TextEdit", AppCategory::WordProcessor},
      {"Pages", AppCategory::WordProcessor},
      {"libreoffice-writer", AppCategory::WordProcessor},
      {"Microsoft Word", AppCategory::Other},
      {"TAKECARE.EXE", AppCategory::Ehr},
      {"  Cosmic  ", AppCategory::Ehr},
      // An EHR name wins over a later row's name in the same text.
      {"webdoc in firefox", AppCategory::Ehr},
      {"", AppCategory::Other},
      {"unknown", AppCategory::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_app(row.name), row.category);
  }
}

TEST(ClassifyApp, CategoryTextsAndTableShape) {
  EXPECT_EQ(app_category_text(AppCategory::Ehr), "ehr");
  EXPECT_EQ(app_category_text(AppCategory::WordProcessor), "word_processor");
  EXPECT_EQ(app_category_text(AppCategory::Email), "email");
  EXPECT_EQ(app_category_text(AppCategory::Chat), "chat");
  EXPECT_EQ(app_category_text(AppCategory::Browser), "browser");
  EXPECT_EQ(app_category_text(AppCategory::Other), "other");

  std::size_t names = 0;
  for (const auto& row : CATEGORY_NAMES) {
    for (auto name : row.names) {
      ++names;
      // An entry that changed under normalisation could not be found in normalised input.
      EXPECT_EQ(normalize_app_name(name), name) << "table names are stored normalised";
      // Fails when a name contains one from an earlier row, which would then claim it.
      EXPECT_EQ(classify_app(name), row.category) << name;
    }
  }
  EXPECT_EQ(names, 32u);
}

TEST(DetectFrontmostApp, NormalisesAndClassifiesTheOwnerName) {
  fakes::FakeFrontmostApp service;
  struct Row {
    std::optional<std::string> owner;
    std::string name;
    AppCategory category;
  };
  // A missing owner and an empty one both end as "unknown", so neither yields an empty name.
  const Row rows[] = {
      {" TakeCare.EXE", "takecare", AppCategory::Ehr},
      {"Google-chrome", "google-chrome", AppCategory::Browser},
      {std::nullopt, "unknown", AppCategory::Other},
      {"", "unknown", AppCategory::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.set(row.owner);
    const auto app = detect_frontmost_app(service);
    EXPECT_EQ(app.name, row.name);
    EXPECT_EQ(app.category, row.category);
  }
}

}  // namespace
}  // namespace quillor::injection
