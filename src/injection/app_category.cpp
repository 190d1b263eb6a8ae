/*
 * Sorts an application name into a category by plain substring search. The name is first
 * normalised, then searched for each lower-case table entry in turn, and the first hit decides.
 * The fixed category texts are produced separately and play no part in the matching.
 */
#include "injection/app_category.hpp"

#include "runtime/unicode.hpp"

namespace quillor::injection {

namespace {

constexpr std::array<std::string_view, 6> kEhrNames{"cosmic", "takecare", "millennium",
                                                    "cambio", "pmo",      "webdoc"};
constexpr std::array<std::string_view, 7> kWordProcessorNames{
    "winword", "pages", "textedit", "notepad", "wordpad", "libreoffice", "soffice"};
constexpr std::array<std::string_view, 4> kEmailNames{"outlook", "thunderbird", "mail",
                                                      "superhuman"};
constexpr std::array<std::string_view, 6> kChatNames{"teams",    "slack",  "discord",
                                                     "messages", "signal", "whatsapp"};
constexpr std::array<std::string_view, 9> kBrowserNames{
    "chrome", "msedge", "edge", "safari", "firefox", "arc", "brave", "opera", "vivaldi"};

}  // namespace

// Each row is a view of an array above, so those arrays must live as long as this table. Row order
// settles names with several hits: "outlook - chrome" is Email, since that row comes before
// Browser.
const std::array<CategoryRow, 5> CATEGORY_NAMES{{
    {AppCategory::Ehr, kEhrNames},
    {AppCategory::WordProcessor, kWordProcessorNames},
    {AppCategory::Email, kEmailNames},
    {AppCategory::Chat, kChatNames},
    {AppCategory::Browser, kBrowserNames},
}};

std::string_view app_category_text(AppCategory category) {
  switch (category) {
    case AppCategory::Ehr:
      return "ehr";
    case AppCategory::WordProcessor:
      return "word_processor";
    case AppCategory::Email:
      return "email";
    case AppCategory::Chat:
      return "chat";
    case AppCategory::Browser:
      return "browser";
    case AppCategory::Other:
      return "other";
  }
  // Reached only by a value outside the enumerators.
  return "other";
}

std::string normalize_app_name(std::string_view name) {
  std::string out = to_lower_full(trim_white_space(name));
  constexpr std::string_view kExe = ".exe";
  // The size test keeps the subtraction from wrapping on short names. Trimming and lower-casing
  // come first, so "WINWORD.EXE " ends as "winword"; a bare ".exe" ends empty.
  if (out.size() >= kExe.size() && out.compare(out.size() - kExe.size(), kExe.size(), kExe) == 0) {
    out.resize(out.size() - kExe.size());
  }
  return out;
}

AppCategory classify_app(std::string_view name) {
  const std::string normalised = normalize_app_name(name);
  for (const auto& row : CATEGORY_NAMES) {
    for (const auto table_name : row.names) {
      // A hit anywhere counts, so "webmail" matches "mail". An empty name contains no entry and
      // falls through to Other.
      if (normalised.find(table_name) != std::string::npos) return row.category;
    }
  }
  return AppCategory::Other;
}

}  // namespace quillor::injection
