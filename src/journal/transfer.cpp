#include "journal/transfer.hpp"

#include <fmt/format.h>

#include <array>

#include "runtime/json_reader.hpp"
#include "runtime/unicode.hpp"

namespace quillor::journal {
namespace {

std::string expected(const OrderedJson& found, std::string_view what, std::string_view member) {
  return fmt::format("invalid type: {}, expected {} in member \"{}\"", json_type_name(found), what,
                     member);
}

// Every member of the payload's records is optional, so a fault is a wrong type or a repeat.
JsonReader::Wording payload_wording() {
  return [](const JsonFault& f) {
    if (f.kind == JsonFault::Kind::repeated || f.value == nullptr)
      return Error(fmt::format("duplicate field `{}`", f.key));
    return Error(expected(*f.value, f.expected, f.key));
  };
}

Result<std::optional<std::string>> optional_string(JsonReader& r, std::string_view key,
                                                   std::string_view record) {
  auto v = r.member(key, Presence::optional);
  if (!v) return Err(std::move(v).error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) {
    const std::string wanted = fmt::format("a string or null ({})", record);
    return r.fail_with(JsonFault::Kind::wrong_type, key, wanted, *v);
  }
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::string> string_or_empty(JsonReader& r, std::string_view key) {
  auto v = r.member(key, Presence::optional);
  if (!v) return Err(std::move(v).error());
  if (*v == nullptr) return std::string();
  return r.as<std::string>(**v, key, "a string (struct ParsedSection)");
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

Result<SoapSections> read_soap(JsonReader r) {
  SoapSections soap;
  for (const auto& field : kSoapFields) {
    auto text = optional_string(r, field.key, "struct SoapSections");
    if (!text) return Err(std::move(text).error());
    soap.*field.member = std::move(*text);
  }
  return soap;
}

}  // namespace

Result<TransferPayload> read_transfer_payload(const OrderedJson& value,
                                              const RepeatedKeys* repeated, std::string pointer) {
  if (!value.is_object())
    return Err(
        fmt::format("invalid type: {}, expected struct TransferPayload", json_type_name(value)));
  JsonReader r(value, std::move(pointer), repeated, payload_wording());
  TransferPayload payload;
  auto kind = optional_string(r, "kind", "struct TransferPayload");
  if (!kind) return Err(std::move(kind).error());
  payload.kind = std::move(*kind);
  auto sections = r.member("sections", Presence::optional);
  if (!sections) return Err(std::move(sections).error());
  if (*sections != nullptr && !(*sections)->is_null()) {
    if (!(*sections)->is_object())
      return Err(expected(**sections, "struct SoapSections or null", "sections"));
    auto soap = read_soap(r.nested(**sections, "sections"));
    if (!soap) return Err(std::move(soap).error());
    payload.sections = std::move(*soap);
  }
  auto markdown = optional_string(r, "markdown", "struct TransferPayload");
  if (!markdown) return Err(std::move(markdown).error());
  payload.markdown = std::move(*markdown);
  auto parsed = r.member("parsedSections", Presence::optional);
  if (!parsed) return Err(std::move(parsed).error());
  if (*parsed != nullptr) {
    if (!(*parsed)->is_array())
      return Err(expected(**parsed, "a sequence of struct ParsedSection", "parsedSections"));
    const JsonReader list = r.nested(**parsed, "parsedSections");
    for (std::size_t i = 0; i < (*parsed)->size(); ++i) {
      const OrderedJson& item = (**parsed)[i];
      if (!item.is_object()) return Err(expected(item, "struct ParsedSection", "parsedSections"));
      JsonReader section = list.nested(item, std::to_string(i));
      auto heading = string_or_empty(section, "heading");
      if (!heading) return Err(std::move(heading).error());
      auto content = string_or_empty(section, "content");
      if (!content) return Err(std::move(content).error());
      payload.parsed_sections.push_back({std::move(*heading), std::move(*content)});
    }
  }
  auto diagnoses = r.member("diagnoses", Presence::optional);
  if (!diagnoses) return Err(std::move(diagnoses).error());
  if (*diagnoses != nullptr) {
    if (!(*diagnoses)->is_array())
      return Err(expected(**diagnoses, "a sequence of strings", "diagnoses"));
    for (const auto& item : **diagnoses) {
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
