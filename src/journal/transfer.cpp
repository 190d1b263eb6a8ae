/*
 * Turns the web application's JSON note into a typed payload, then into cleaned sections and one
 * plain text, and writes the answer back as JSON. Reading stops at the first wrong type with an
 * error that names the member, so the caller gets a whole payload or none. One table of six fields
 * drives both reading and layout, which keeps keys, headings and order in step.
 */
#include "journal/transfer.hpp"

#include <fmt/format.h>

#include <array>

#include "runtime/unicode.hpp"

namespace quillor::journal {
namespace {

std::string expected(const OrderedJson& found, std::string_view what, std::string_view member) {
  return fmt::format("invalid type: {}, expected {} in member \"{}\"", json_type_name(found), what,
                     member);
}

// A missing key and a null both give an empty optional, while a string of length zero counts as
// present. The record name goes nowhere but into the error text.
Result<std::optional<std::string>> optional_string(const OrderedJson& object, const char* key,
                                                   std::string_view record) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return Err(expected(*it, fmt::format("a string or null ({})", record), key));
  return std::optional<std::string>(it->get<std::string>());
}

// Stricter than optional_string: a missing key gives an empty string, but null is an error like
// any other non-string.
Result<std::string> string_or_empty(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return Err(expected(*it, "a string (struct ParsedSection)", key));
  return it->get<std::string>();
}

struct SoapField {
  const char* key;
  const char* heading;
  std::optional<std::string> SoapSections::*member;
};

// The row order decides which bad field is reported first and the order of the sections in the
// finished note. The member pointer lets read_soap and note_sections loop over the fields instead
// of naming each one.
constexpr std::array<SoapField, 6> kSoapFields{{
    {"cause", "Kontaktorsak", &SoapSections::cause},
    {"subjective", "Anamnes", &SoapSections::subjective},
    {"objective", "Status", &SoapSections::objective},
    {"assessment", "Bedömning", &SoapSections::assessment},
    {"plan", "Plan", &SoapSections::plan},
    {"treatment", "Behandling", &SoapSections::treatment},
}};

Result<SoapSections> read_soap(const OrderedJson& value) {
  SoapSections soap;
  for (const auto& field : kSoapFields) {
    auto text = optional_string(value, field.key, "struct SoapSections");
    if (!text) return Err(std::move(text).error());
    soap.*field.member = std::move(*text);
  }
  return soap;
}

}  // namespace

Result<TransferPayload> read_transfer_payload(const OrderedJson& value) {
  if (!value.is_object())
    return Err(
        fmt::format("invalid type: {}, expected struct TransferPayload", json_type_name(value)));
  TransferPayload payload;
  auto kind = optional_string(value, "kind", "struct TransferPayload");
  if (!kind) return Err(std::move(kind).error());
  payload.kind = std::move(*kind);
  // An empty object still sets payload.sections, with all six fields unset; null or a missing key
  // leaves it unset.
  if (auto it = value.find("sections"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Err(expected(*it, "struct SoapSections or null", "sections"));
    auto soap = read_soap(*it);
    if (!soap) return Err(std::move(soap).error());
    payload.sections = std::move(*soap);
  }
  auto markdown = optional_string(value, "markdown", "struct TransferPayload");
  if (!markdown) return Err(std::move(markdown).error());
  payload.markdown = std::move(*markdown);
  // Unlike "sections", a null here is not taken as absent: it fails the array check. The same
  // holds for "diagnoses" below.
  if (auto it = value.find("parsedSections"); it != value.end()) {
    if (!it->is_array())
      return Err(expected(*it, "a sequence of struct ParsedSection", "parsedSections"));
    for (const auto& item : *it) {
      if (!item.is_object()) return Err(expected(item, "struct ParsedSection", "parsedSections"));
      auto heading = string_or_empty(item, "heading");
      if (!heading) return Err(std::move(heading).error());
      auto content = string_or_empty(item, "content");
      if (!content) return Err(std::move(content).error());
      payload.parsed_sections.push_back({std::move(*heading), std::move(*content)});
    }
  }
  if (auto it = value.find("diagnoses"); it != value.end()) {
    if (!it->is_array()) return Err(expected(*it, "a sequence of strings", "diagnoses"));
    for (const auto& item : *it) {
      if (!item.is_string()) return Err(expected(item, "a string", "diagnoses"));
      payload.diagnoses.push_back(item.get<std::string>());
    }
  }
  return payload;
}

OrderedJson to_json(const TransferResult& result) {
  OrderedJson o = OrderedJson::object();
  o["success"] = result.success;
  if (result.error) o["error"] = *result.error;
  OrderedJson details = OrderedJson::object();
  for (const auto& [heading, outcome] : result.details) {
    OrderedJson field = OrderedJson::object();
    field["ok"] = outcome.ok;
    if (outcome.reason) field["reason"] = *outcome.reason;
    details[heading] = std::move(field);
  }
  o["details"] = std::move(details);
  return o;
}

// Lowercases the heading and turns each run of other characters between words into one space, then
// tests the prefix. "**Diagnos-kod**" becomes "diagnos kod" and matches; "2. Diagnos" becomes "2
// diagnos" and does not.
bool is_diagnosis_heading(std::string_view heading) {
  std::u32string words;
  bool gap = false;
  for (char32_t c : to_scalars(to_lower_full(heading))) {
    if (is_white_space(c) || !is_alphanumeric(c)) {
      // A gap is remembered, not written, so leading marks leave no space and trailing ones are
      // dropped.
      gap = !words.empty();
      continue;
    }
    if (gap) words.push_back(U' ');
    gap = false;
    words.push_back(c);
  }
  return words.starts_with(U"diagnos");
}

std::vector<NoteSection> note_sections(const TransferPayload& payload) {
  std::vector<NoteSection> sections;
  for (const auto& parsed : payload.parsed_sections) {
    if (auto section = clean_section(parsed.heading, parsed.content))
      sections.push_back(std::move(*section));
  }
  // The test is on what survived cleaning, so a payload whose parsed sections were all dropped
  // still falls back to the six fields.
  if (sections.empty() && payload.sections) {
    for (const auto& field : kSoapFields) {
      const auto& text = (*payload.sections).*field.member;
      if (!text) continue;
      if (auto section = clean_section(field.heading, *text))
        sections.push_back(std::move(*section));
    }
  }
  std::vector<std::string> diagnoses;
  for (const auto& entry : payload.diagnoses) {
    auto kept = trim_white_space(entry);
    if (!kept.empty()) diagnoses.push_back(std::move(kept));
  }
  bool has_diagnosis_section = false;
  for (const auto& section : sections)
    has_diagnosis_section = has_diagnosis_section || is_diagnosis_heading(section.heading);
  // An existing diagnosis section wins outright: the separate list is then left out, not merged
  // into it.
  if (!has_diagnosis_section && !diagnoses.empty()) {
    std::string content;
    for (const auto& entry : diagnoses) {
      // Blank entries are already gone, so empty content means the first entry. " A ", "" and "B"
      // give "A\nB".
      if (!content.empty()) content += '\n';
      content += entry;
    }
    sections.push_back({"Diagnos", std::move(content)});
  }
  return sections;
}

std::string lay_out_note(const std::vector<NoteSection>& sections) {
  std::string text;
  for (const auto& section : sections) {
    // The heading's ":\n" makes the text non-empty after the first section, so the separator is
    // right even when a section has no content.
    if (!text.empty()) text += "\n\n";
    text += section.heading;
    text += ":\n";
    text += section.content;
  }
  return text;
}

}  // namespace quillor::journal
