// The journal transfer with the real GTK clipboard under Xvfb: another X client reads back
// exactly the note that the transfer placed.
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "journal/journal.hpp"
#include "journal_rig.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"

namespace quillor::journal {
namespace {

using quillor::testing::GtkLoop;

TEST(TransferGui, AnotherClientReadsTheLaidOutNote) {
  ASSERT_FALSE(quillor::testing::display_name().empty()) << "needs DISPLAY (an X server)";
  quillor::testing::isolate_user_dirs();
  ASSERT_TRUE(GtkLoop::instance().ok());
  std::shared_ptr<platform::GtkClipboardService> service;
  GtkLoop::instance().run([&] { service = platform::GtkClipboardService::create(); });

  testing::JournalRig rig;
  rig.settings->set_method("takecare", TransferMethod::clipboard);
  auto ports = rig.journal->ports();
  ports.clipboard = service;
  auto journal = std::make_shared<Journal>(ports);

  auto payload = read_transfer_payload(OrderedJson::parse(
      R"({"parsedSections":[{"heading":"## Anamnes:","content":"Patienten **mår bra**."},)"
      R"({"heading":"Status","content":"   "}],"diagnoses":[" J06.9 ",""]})"));
  ASSERT_TRUE(payload);
  // Called off the GTK thread, as the blocking-work pool does.
  auto result = journal->ehr_transfer(Caller::app_origin, "takecare", *payload);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error,
            "Anteckningen ligger i urklippet \u2013 klicka i TakeCare och tryck Ctrl+V.");

  const auto read = quillor::testing::run_command({QUILLOR_CLIPBOARD_READER});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, "Anamnes:\nPatienten mår bra.\n\nDiagnos:\nJ06.9");
}

}  // namespace
}  // namespace quillor::journal
