#pragma once
// The note sent by the web application, laid out as headed plain-text sections, and the answer
// that goes back to it. On this platform a note travels only by the clipboard, so every answer
// has success false with the instruction or the reason as its text, and no per-field outcomes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/plain_text.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::journal {

// The note split into the six fixed journal fields; none where a field is absent or null.
struct SoapSections {
  std::optional<std::string> cause;
  std::optional<std::string> subjective;
  std::optional<std::string> objective;
  std::optional<std::string> assessment;
  std::optional<std::string> plan;
  std::optional<std::string> treatment;
  friend bool operator==(const SoapSections&, const SoapSections&) = default;
};

struct ParsedSection {
  std::string heading;
  std::string content;
  friend bool operator==(const ParsedSection&, const ParsedSection&) = default;
};

struct TransferPayload {
  std::optional<std::string> kind;  // read, not used
  std::optional<SoapSections> sections;
  std::optional<std::string> markdown;  // read, not used
  std::vector<ParsedSection> parsed_sections;
  std::vector<std::string> diagnoses;
  friend bool operator==(const TransferPayload&, const TransferPayload&) = default;
};

// Reads the "payload" argument. Other members are ignored; a member of a type that its record
// does not allow is an error naming the record ("struct TransferPayload", "struct SoapSections",
// "struct ParsedSection").
// `repeated`: the repeats of the document that holds the payload at `pointer`; a member given
// twice in the payload or in one of its records is refused.
Result<TransferPayload> read_transfer_payload(const OrderedJson& value,
                                              const RepeatedKeys* repeated = nullptr,
                                              std::string pointer = {});

struct FieldOutcome {
  bool ok = false;
  std::optional<std::string> reason;
  friend bool operator==(const FieldOutcome&, const FieldOutcome&) = default;
};

struct TransferResult {
  bool success = false;
  std::optional<std::string> error;
  std::map<std::string, FieldOutcome> details;  // ordered by the headings' bytes
  friend bool operator==(const TransferResult&, const TransferResult&) = default;
};

OrderedJson to_json(const TransferResult& result);

// The note's sections in transfer order: the web application's own split when any of it
// survives cleaning, else the six fields; then the diagnoses as a "Diagnos" section unless a
// heading already is a diagnosis section.
std::vector<NoteSection> note_sections(const TransferPayload& payload);

// Whether a cleaned heading names a diagnosis section ("Diagnoser", "Diagnos-kod", "Diagnostik").
bool is_diagnosis_heading(std::string_view heading);

// "{heading}:\n{content}" per section, joined by a blank line, no final line break.
std::string lay_out_note(const std::vector<NoteSection>& sections);

}  // namespace quillor::journal
