/*
 * Maps the settings enums to their JSON texts and back, and supplies the default lists that
 * settings start from. Writing goes through the to_text overloads and reading through the parse
 * functions, which compare exact texts and share one builder for the refusal message. Each text
 * written here is accepted by the matching parser, so a saved value reads back as the same
 * enumerator.
 */
#include <fmt/format.h>

#include "settings/settings.hpp"

namespace quillor {
namespace {

// The refusal lists the accepted texts in their fixed order.
Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> accepted) {
  std::string list;
  std::size_t i = 0;
  for (auto a : accepted) {
    // Two texts are joined by "or", longer lists by commas throughout: "expected push or toggle"
    // against "expected one of formal, conversational, casual", with each text quoted.
    if (i > 0) list += (i + 1 == accepted.size()) ? (accepted.size() == 2 ? " or " : ", ") : ", ";
    list += fmt::format("`{}`", a);
    ++i;
  }
  const char* lead = accepted.size() > 2 ? "expected one of " : "expected ";
  return Error(fmt::format("unknown variant `{}`, {}{}", text, lead, list));
}

}  // namespace

std::string_view to_text(DictationMode m) { return m == DictationMode::push ? "push" : "toggle"; }

std::string_view to_text(DictationStyle s) {
  switch (s) {
    case DictationStyle::formal: return "formal";
    case DictationStyle::conversational: return "conversational";
    case DictationStyle::casual: return "casual";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "formal";
}

std::string_view to_text(TransferMethod m) {
  switch (m) {
    case TransferMethod::automatic: return "auto";
    case TransferMethod::keyboard: return "keyboard";
    case TransferMethod::clipboard: return "clipboard";
  }
  return "auto";
}

Result<DictationMode> parse_dictation_mode(std::string_view text) {
  if (text == "push") return DictationMode::push;
  if (text == "toggle") return DictationMode::toggle;
  return Err(unknown_variant(text, {"push", "toggle"}));
}

Result<DictationStyle> parse_dictation_style(std::string_view text) {
  if (text == "formal") return DictationStyle::formal;
  if (text == "conversational") return DictationStyle::conversational;
  if (text == "casual") return DictationStyle::casual;
  return Err(unknown_variant(text, {"formal", "conversational", "casual"}));
}

Result<TransferMethod> parse_transfer_method(std::string_view text) {
  if (text == "auto") return TransferMethod::automatic;
  if (text == "keyboard" || text == "stepwise") return TransferMethod::keyboard;
  if (text == "clipboard") return TransferMethod::clipboard;
  return Err(unknown_variant(text, {"auto", "keyboard", "stepwise", "clipboard"}));
}

// Also the fallback in normalize_settings when no heading survives its cleaning.
std::vector<std::string> default_learn_headings() {
  return {"Kontaktorsak", "Anamnes", "Status", "Bedömning", "Plan", "Behandling", "Diagnos"};
}

std::map<std::string, DictationStyle> default_style_per_category() {
  return {{"ehr", DictationStyle::formal},
          {"email", DictationStyle::conversational},
          {"chat", DictationStyle::casual}};
}

}  // namespace quillor
