// The journal transfer over the fake clipboard: origin check, profile lookup, section rules,
// diagnoses, methods and the clipboard outcomes.
#include "journal/transfer.hpp"

#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "journal_rig.hpp"

namespace quillor::journal {
namespace {

using testing::JournalRig;

// Names the stage at which the clipboard fails: no service in the ports, a service that cannot
// open, or an open clipboard that refuses the write.
enum class ClipboardFault { none, no_clipboard, open_fails, set_fails };

// The answer after a successful clipboard write. It arrives in the error text with success false,
// as the note still has to be pasted by hand.
constexpr const char* kPasteTakeCare =
    "Anteckningen ligger i urklippet \u2013 klicka i TakeCare och tryck Ctrl+V.";
constexpr const char* kEmptyNote = "Anteckningen har inget innehåll att överföra.";
constexpr const char* kClipboardFailed = "Kunde inte lägga anteckningen i urklippet.";
// Its note is "Anamnes:\nPatienten mår bra.\n\nDiagnos:\nJ06.9": the heading loses its hashes and
// colon and gets a colon back in the layout, the blank Status section goes, the first code is
// trimmed, the empty one is dropped, and markdown is not used.
constexpr const char* kWorkedExample =
    R"({"kind":"soap","markdown":"ignored","parsedSections":[)"
    R"({"heading":"## Anamnes:","content":"Patienten **mår bra**."},)"
    R"({"heading":"Status","content":"   "}],"diagnoses":[" J06.9 ",""]})";

// The rows fix the order of the checks. The caller comes first and is refused with an error; later
// outcomes are a TransferResult. The target is looked up before the note is examined, so "epic"
// with an empty payload is answered as unknown. A target with no settings entry gets the same kind
// of answer as the automatic method.
TEST(JournalTransfer, AnswersAndClipboardContent) {
  struct Row {
    const char* name;
    Caller caller;
    const char* target;
    std::optional<TransferMethod> method;  // none: no settings entry for the target
    const char* payload;
    ClipboardFault fault;
    std::optional<std::string> refused;    // the command's failure text
    std::string answer;                    // the TransferResult's error text
    std::optional<std::string> clipboard;  // none: the clipboard is untouched
  };
  const auto clip = TransferMethod::clipboard;
  // Parsed sections win if one survives cleaning; otherwise the fixed fields are used in their own
  // order, whatever the JSON order. Given treatment, plan, cause, a null objective and assessment,
  // the note runs Kontaktorsak, Bedömning, Plan, Behandling, then Diagnos, and objective leaves no
  // heading. A blank line parts the blocks. Diagnoses are trimmed but keep their markup, and a
  // parsed Diagnos heading with blank content is dropped before it could hold them back.
  const Row rows[] = {
      {"wrong origin is refused before anything else", Caller::other, "takecare", clip,
       kWorkedExample, ClipboardFault::none, "not allowed from this window", "", std::nullopt},
      {"worked example", Caller::app_origin, "takecare", clip, kWorkedExample, ClipboardFault::none,
       std::nullopt, kPasteTakeCare, "Anamnes:\nPatienten mår bra.\n\nDiagnos:\nJ06.9"},
      {"unknown EHR, even with an empty note", Caller::app_origin, "epic", clip, "{}",
       ClipboardFault::none, std::nullopt, "Okänt journalsystem: epic", std::nullopt},
      {"EHR ids are case-sensitive", Caller::app_origin, "TakeCare", clip, kWorkedExample,
       ClipboardFault::none, std::nullopt, "Okänt journalsystem: TakeCare", std::nullopt},
      {"empty payload", Caller::app_origin, "takecare", clip, "{}", ClipboardFault::none,
       std::nullopt, kEmptyNote, std::nullopt},
      {"everything cleans to nothing", Caller::app_origin, "takecare", clip,
       R"({"parsedSections":[{"heading":"**","content":"x"},{"heading":"Plan"}],)"
       R"("sections":{"plan":"  ","cause":null},"diagnoses":["  ",""]})",
       ClipboardFault::none, std::nullopt, kEmptyNote, std::nullopt},
      {"method auto", Caller::app_origin, "takecare", TransferMethod::automatic, kWorkedExample,
       ClipboardFault::none, std::nullopt, "Överföring till TakeCare stöds bara i Windows.",
       std::nullopt},
      {"method keyboard", Caller::app_origin, "cosmic", TransferMethod::keyboard, kWorkedExample,
       ClipboardFault::none, std::nullopt, "Överföring till Cosmic stöds bara i Windows.",
       std::nullopt},
      {"no settings entry", Caller::app_origin, "melior", std::nullopt, kWorkedExample,
       ClipboardFault::none, std::nullopt, "Överföring till Melior stöds bara i Windows.",
       std::nullopt},
      {"parsed sections make the six fields irrelevant", Caller::app_origin, "takecare", clip,
       R"({"parsedSections":[{"heading":"Bedömning","content":"ok"}],"sections":{"plan":"x"}})",
       ClipboardFault::none, std::nullopt, kPasteTakeCare, "Bedömning:\nok"},
      {"six fields in their order when no parsed section survives", Caller::app_origin, "takecare",
       clip,
       R"({"parsedSections":[{"heading":"Tom","content":""}],"sections":)"
       R"({"treatment":"Vila","plan":"Åter vid behov","cause":"Hosta","objective":null,)"
       R"("assessment":"- Virus","extra":5},"diagnoses":["J06.9"]})",
       ClipboardFault::none, std::nullopt, kPasteTakeCare,
       "Kontaktorsak:\nHosta\n\nBedömning:\nVirus\n\nPlan:\nÅter vid behov\n\nBehandling:\nVila"
       "\n\nDiagnos:\nJ06.9"},
      {"a blank diagnosis heading does not count", Caller::app_origin, "takecare", clip,
       R"({"parsedSections":[{"heading":"Diagnos","content":" "},{"heading":"Plan","content":"x"}],)"
       R"("diagnoses":["A","B"]})",
       ClipboardFault::none, std::nullopt, kPasteTakeCare, "Plan:\nx\n\nDiagnos:\nA\nB"},
      {"diagnoses only, markup kept", Caller::app_origin, "takecare", clip,
       R"({"diagnoses":["  **J06.9** akut  ","_I10_"]})", ClipboardFault::none, std::nullopt,
       kPasteTakeCare, "Diagnos:\n**J06.9** akut\n_I10_"},
      {"no clipboard service", Caller::app_origin, "takecare", clip, kWorkedExample,
       ClipboardFault::no_clipboard, std::nullopt, kClipboardFailed, std::nullopt},
      {"clipboard unavailable", Caller::app_origin, "takecare", clip, kWorkedExample,
       ClipboardFault::open_fails, std::nullopt, kClipboardFailed, std::nullopt},
      {"clipboard write fails", Caller::app_origin, "takecare", clip, kWorkedExample,
       ClipboardFault::set_fails, std::nullopt, kClipboardFailed, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JournalRig rig;
    if (row.method) rig.settings->set_method(row.target, *row.method);
    // Earlier content makes an untouched clipboard visible. Placing it adds no log entry, which
    // the check for an empty log below depends on.
    rig.clipboards->clipboard->set_content("tidigare");
    if (row.fault == ClipboardFault::open_fails) rig.clipboards->fail_open = "no display";
    if (row.fault == ClipboardFault::set_fails) rig.clipboards->clipboard->fail_set = "refused";
    // The ports are copied, so removing the clipboard affects the journal built here and not the
    // rig's own.
    auto ports = rig.journal->ports();
    if (row.fault == ClipboardFault::no_clipboard) ports.clipboard = nullptr;
    auto journal = std::make_shared<Journal>(ports);

    auto payload = read_transfer_payload(OrderedJson::parse(row.payload));
    ASSERT_TRUE(payload) << payload.error().chain();
    auto result = journal->ehr_transfer(row.caller, row.target, *payload);
    // A refusal is a failed Result, whereas an unknown target, an empty note or a clipboard fault
    // is a successful Result that carries an error text.
    if (row.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *row.refused);
    } else {
      ASSERT_TRUE(result);
      // Comparing the dumped text fixes the order of the members as well as their values. success
      // is false in each row, even when the note reached the clipboard.
      EXPECT_EQ(to_json(*result).dump(),
                OrderedJson(
                    {{"success", false}, {"error", row.answer}, {"details", OrderedJson::object()}})
                    .dump());
    }
    const auto log = rig.clipboards->clipboard->log();
    if (row.clipboard) {
      EXPECT_EQ(rig.clipboards->clipboard->content(), *row.clipboard);
      EXPECT_EQ(log.back(), "store") << "handed to a clipboard manager after the write";
    } else if (row.fault == ClipboardFault::set_fails) {
      // The log is left unchecked for a refused write, because the transfer did reach the
      // clipboard; what counts is that the old content survives.
      EXPECT_EQ(rig.clipboards->clipboard->content(), "tidigare");
    } else {
      // An empty log shows that the transfer stopped before the clipboard was used, which holds
      // for an early answer as well as for a failed opening.
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(rig.clipboards->clipboard->content(), "tidigare");
    }
  }
}

// A heading counts when its first word begins with "diagnos" in whatever case, past leading
// punctuation: "Diagnostik" and "(diagnos)" count, "Aktuella diagnoser" does not. The rule decides
// whether note_sections adds its own Diagnos section, so the two are checked together.
TEST(JournalTransfer, DiagnosisHeadingRule) {
  struct Row {
    const char* heading;
    bool diagnosis;
  };
  const Row rows[] = {
      {"Diagnoser:", true},
      {"## Diagnos och åtgärd", true},
      {"Diagnos-kod", true},
      {"Diagnostik", true},
      {"DIAGNOS", true},
      {"(diagnos)", true},
      {"Aktuella diagnoser", false},
      {"Diagno", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.heading);
    // The heading as the transfer sees it: cleaned first.
    auto cleaned = clean_section(row.heading, "x");
    // clean_section gives nullopt for the empty heading, which is then tested as an empty string.
    const std::string heading = cleaned ? cleaned->heading : "";
    EXPECT_EQ(is_diagnosis_heading(heading), row.diagnosis);
    TransferPayload payload;
    // The raw heading goes in, because note_sections cleans the sections itself.
    payload.parsed_sections = {{row.heading, "x"}};
    payload.diagnoses = {"J06.9"};
    const auto sections = note_sections(payload);
    // The content is compared as well, because a parsed section could itself be headed Diagnos,
    // with content "x". The emptiness test has to come first, as back() needs an element.
    const bool appended = !sections.empty() && sections.back().heading == "Diagnos" &&
                          sections.back().content == "J06.9";
    EXPECT_EQ(appended, !row.diagnosis);
  }
}

TEST(JournalTransfer, PayloadMemberTypes) {
  struct Row {
    const char* name;
    const char* json;
    std::optional<std::string> record;  // none: accepted; else the record named in the error
  };
  const Row rows[] = {
      {"all members null or absent", R"({"kind":null,"sections":null,"markdown":null})",
       std::nullopt},
      {"unknown members ignored", R"({"x":[1],"sections":{"y":2}})", std::nullopt},
      {"section members absent", R"({"parsedSections":[{}]})", std::nullopt},
      {"payload not an object", "[]", "struct TransferPayload"},
      {"kind a number", R"({"kind":1})", "struct TransferPayload"},
      {"sections a string", R"({"sections":"x"})", "struct SoapSections"},
      {"a field a number", R"({"sections":{"plan":1}})", "struct SoapSections"},
      {"parsedSections null", R"({"parsedSections":null})", "struct ParsedSection"},
      {"parsed section null heading", R"({"parsedSections":[{"heading":null}]})",
       "struct ParsedSection"},
      {"parsed section a string", R"({"parsedSections":["x"]})", "struct ParsedSection"},
      {"diagnoses null", R"({"diagnoses":null})", "a sequence"},
      {"diagnosis a number", R"({"diagnoses":[1]})", "a string"},
      // A member given twice is refused in the payload and in each of its records; members
      // that are ignored may repeat.
      {"unknown members repeated", R"({"x":1,"x":2,"sections":{"y":1,"y":2}})", std::nullopt},
      {"a payload member twice", R"({"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {"a soap field twice", R"({"sections":{"plan":1,"plan":"b"}})", "duplicate field `plan`"},
      {"a parsed section's heading twice",
       R"({"parsedSections":[{},{"heading":"a","heading":"b"}]})", "duplicate field `heading`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_json_strict(row.json);
    ASSERT_TRUE(parsed);
    auto read = read_transfer_payload(parsed->value, &parsed->duplicate_keys);
    if (!row.record) {
      EXPECT_TRUE(read) << read.error().chain();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message().find(*row.record), std::string::npos)
          << read.error().message();
    }
  }
}

// The known "cosmic", the unknown "epic" and no preference give the same answer: a successful
// Result with an empty optional, which to_json writes as null.
TEST(ActiveEhrLookup, FindsNothingAndRefusesOtherCallers) {
  for (const std::optional<std::string>& preferred :
       {std::optional<std::string>("cosmic"), std::optional<std::string>("epic"),
        std::optional<std::string>()}) {
    auto found = ehr_get_active(Caller::app_origin, preferred);
    ASSERT_TRUE(found);
    EXPECT_EQ(to_json(*found).dump(), "null");
  }
  auto refused = ehr_get_active(Caller::other, std::string("cosmic"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not allowed from this window");
  // The lookup finds nothing in these calls, so the JSON of a found system is checked on a value
  // made by hand.
  EXPECT_EQ(to_json(std::optional<ActiveEhr>(ActiveEhr{"cosmic", "Cosmic"})).dump(),
            R"({"ehr":"cosmic","displayName":"Cosmic"})");
}

}  // namespace
}  // namespace quillor::journal
