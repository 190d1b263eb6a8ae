// Field learning and the EHR status over the fake ports.
#include "journal/learning.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "journal/journal.hpp"
#include "journal_rig.hpp"

namespace quillor::journal {
namespace {

using testing::JournalRig;

// Compared as text, so the order of the keys counts as well as their values.
const std::string kCosmicFinal =
    R"({"active":false,"ehr":"cosmic","displayName":"Cosmic","headings":[],"index":0,)"
    R"("learned":0,"error":"Stöds bara i Windows."})";

TEST(FieldLearning, KnownSystemEndsAtOnceWithThisPlatformsFinalState) {
  JournalRig rig;
  rig.flags->overlay_visible = true;  // shown by an earlier state
  ASSERT_TRUE(rig.journal->start_learning("cosmic"));
  // The slot is taken by start_learning itself, before the queued run has done anything.
  EXPECT_TRUE(rig.journal->learn_slot().running());

  // While the run is in the slot a second start is refused and changes nothing.
  auto second = rig.journal->start_learning("takecare");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Lär in fält pågår redan.");
  // The refused start queued no run of its own.
  EXPECT_EQ(rig.pending_runs.size(), 1u);

  rig.run_pending();
  const auto events = rig.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ehr://learn");
  EXPECT_EQ(events[0].payload.dump(), kCosmicFinal);
  EXPECT_FALSE(rig.journal->learn_slot().running());
  EXPECT_FALSE(rig.flags->learning_active);
  EXPECT_FALSE(rig.flags->overlay_visible);
  // The status repeats the last published state even though the run has ended.
  EXPECT_EQ(to_json(rig.journal->journal_status())["learn"].dump(), kCosmicFinal);

  // Once the run has ended a new start succeeds.
  EXPECT_TRUE(rig.journal->start_learning("takecare"));
}

TEST(FieldLearning, UnknownSystemPublishesNothingAndKeepsTheLastState) {
  JournalRig rig;
  ASSERT_TRUE(rig.journal->start_learning("cosmic"));
  rig.run_pending();
  // The start is accepted for an id without a known system; the run then ends without an event.
  // The single event counted below is the one from "cosmic".
  ASSERT_TRUE(rig.journal->start_learning("epic"));
  rig.run_pending();
  EXPECT_EQ(rig.events->events().size(), 1u);
  EXPECT_FALSE(rig.journal->learn_slot().running());
  ASSERT_TRUE(rig.journal->learn_slot().last());
  EXPECT_EQ(rig.journal->learn_slot().last()->ehr, "cosmic");
}

TEST(FieldLearning, WhileDictatingTheOverlayStaysAsTheControllerHasIt) {
  JournalRig rig;
  rig.flags->dictating_now = true;
  rig.flags->overlay_visible = true;
  // Set beforehand so that the false checked at the end can only come from the run.
  rig.flags->learning_active = true;
  ASSERT_TRUE(rig.journal->start_learning("melior"));
  rig.run_pending();
  EXPECT_TRUE(rig.flags->overlay_visible);
  // Presetting the overlay does not count as a change, so zero also rules out a hide followed by a
  // show, which the final value alone would not reveal.
  EXPECT_EQ(rig.flags->overlay_changes.load(), 0);
  EXPECT_FALSE(rig.flags->learning_active);
}

TEST(FieldLearning, ActiveStateShowsTheOverlayAndKeepsTheRun) {
  JournalRig rig;
  ASSERT_TRUE(rig.journal->start_learning("cosmic"));
  // Published directly while the run is still queued. The two numbers are index and learned, and
  // the last member is the error, left empty here.
  rig.journal->publish_learn_state(
      LearnState{true, "cosmic", "Cosmic", {"Anamnes", "Status"}, 1, 1, {}});
  EXPECT_TRUE(rig.flags->learning_active);
  EXPECT_TRUE(rig.flags->overlay_visible);
  // An active state leaves the slot occupied, in contrast to the final state of a finished run.
  EXPECT_TRUE(rig.journal->learn_slot().running());
  // A state without an error has exactly six keys; "error" is never null.
  EXPECT_EQ(
      rig.events->events().back().payload.dump(),
      R"({"active":true,"ehr":"cosmic","displayName":"Cosmic","headings":["Anamnes","Status"],)"
      R"("index":1,"learned":1})");
}

TEST(FieldLearning, SkipAndStopFlagOnlyTheRunningSession) {
  LearnSlot slot;
  slot.set_skip();  // no run: nothing happens
  slot.set_stop();
  auto session = std::make_shared<LearnSession>();
  ASSERT_TRUE(slot.install(session));
  // A refused install leaves the first session in place, as the flags set next show.
  EXPECT_FALSE(slot.install(std::make_shared<LearnSession>()));
  slot.set_skip();
  EXPECT_TRUE(session->skip);
  // Skip and stop are separate flags: asking for a skip does not end the session.
  EXPECT_FALSE(session->stop);
  slot.set_stop();
  EXPECT_TRUE(session->stop);
  // Removal needs the very session that was installed, so a run that ended late could not clear
  // the slot of a later one.
  EXPECT_FALSE(slot.remove_if(std::make_shared<LearnSession>()));  // identity, not value
  EXPECT_TRUE(slot.remove_if(session));
  EXPECT_FALSE(slot.running());
}

TEST(FieldLearning, RunsOnAThreadOfItsOwnByDefault) {
  JournalRig rig;
  JournalPorts ports = rig.journal->ports();
  // With no start function given, the Journal starts the thread itself. The other ports are still
  // the rig's, so the event arrives in rig.events.
  ports.start_thread = nullptr;
  auto journal = std::make_shared<Journal>(ports);
  ASSERT_TRUE(journal->start_learning("cosmic"));
  // One deadline covers both waits, which bounds them at about 10 s in total if the run hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.events->events().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(rig.events->events().size(), 1u);
  // The event and the release of the slot are separate steps, so seeing the first does not prove
  // the second. Waiting also keeps the rig alive while the thread may still use its ports.
  while (journal->learn_slot().running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(journal->learn_slot().running());
}

TEST(FieldLearning, AThreadThatCannotStartFreesTheSlot) {
  JournalRig rig;
  rig.thread_start_fails = true;
  auto failed = rig.journal->start_learning("cosmic");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("failed to start the learning thread"), std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(rig.journal->learn_slot().running());

  rig.thread_start_fails = false;
  ASSERT_TRUE(rig.journal->start_learning("cosmic"));
  rig.run_pending();
  EXPECT_EQ(rig.events->events().size(), 1u);
}

TEST(EhrStatus, NoMemoryAndNoRun) {
  JournalRig rig;
  EXPECT_EQ(to_json(rig.journal->journal_status()).dump(),
            R"({"windows":[],"systems":[)"
            R"({"ehr":"cosmic","displayName":"Cosmic","learned":[]},)"
            R"({"ehr":"takecare","displayName":"TakeCare","learned":[]},)"
            R"({"ehr":"millennium","displayName":"Millennium","learned":[]},)"
            R"({"ehr":"melior","displayName":"Melior","learned":[]}],"learn":null})");
  // Without a configuration directory the four built-in systems are still listed.
  rig.has_config_dir = false;
  EXPECT_EQ(rig.journal->journal_status().systems.size(), 4u);
}

TEST(EhrStatus, LearnedHeadingsFromTheMemory) {
  struct Row {
    const char* name;
    const char* memory;
    std::vector<std::string> cosmic;
  };
  // The first file names Status before Anamnes, yet the result is sorted. In the last row a single
  // bad ordinal, 2.0, empties the whole memory, not just that heading.
  const Row rows[] = {
      {"headings in byte order",
       R"({"systems":{"cosmic":{"Status":{},"Anamnes":{}}}})",
       {"Anamnes", "Status"}},
      {"ids are exact", R"({"systems":{"Cosmic":{"Status":{}}}})", {}},
      {"invalid memory reads as empty", R"({"systems":{"cosmic":{"Status":{"ordinal":2.0}}}})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JournalRig rig;
    rig.dir.write(kFieldMemoryFileName, row.memory);
    const auto status = rig.journal->journal_status();
    ASSERT_EQ(status.systems.size(), 4u);
    EXPECT_EQ(status.systems[0].learned, row.cosmic);
    // Index 0 is cosmic; the other three built-in systems must not pick up its headings.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(status.systems[i].learned.empty());
  }
}

TEST(EhrStatus, OverrideSystemsGetRowsAndUnknownMemoryEntriesNone) {
  JournalRig rig;
  rig.dir.write("ehr-profiles.json", R"({"systems":[{"id":"pmo","displayName":"PMO"}]})");
  rig.dir.write(kFieldMemoryFileName, R"({"systems":{"pmo":{"Plan":{}},"okänd":{"Plan":{}}}})");
  const auto status = rig.journal->journal_status();
  ASSERT_EQ(status.systems.size(), 5u);
  // The added system follows the four built-in ones, at index 4, and its learned headings are
  // found by its id. "okänd" has a memory entry but no profile, so the count stays at five.
  EXPECT_EQ(status.systems[4], (EhrSystemStatus{"pmo", "PMO", {"Plan"}}));
}

}  // namespace
}  // namespace quillor::journal
