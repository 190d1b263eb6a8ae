#pragma once
// Which kind of application has the focus. Pure functions of a name; no state.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quillor::injection {

enum class AppCategory { Ehr, WordProcessor, Email, Chat, Browser, Other };

// "ehr", "word_processor", "email", "chat", "browser", "other": the gateway's form and the key
// of the per-category style setting.
std::string_view app_category_text(AppCategory category);

struct CategoryRow {
  AppCategory category;
  std::span<const std::string_view> names;  // lower-case ASCII, in the order tested
};

// Tested row by row and name by name: earlier rows and names win.
extern const std::array<CategoryRow, 5> CATEGORY_NAMES;

// Trims Unicode White_Space, lower-cases with the full mapping, then removes one trailing ".exe".
std::string normalize_app_name(std::string_view name);

// The category of the first table name that occurs in the normalised name; Other when none does.
AppCategory classify_app(std::string_view name);

}  // namespace quillor::injection
