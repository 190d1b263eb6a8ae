// The journal commands through the dispatcher, over a journal of fakes and a real runtime for
// the ones that run on the blocking pool.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "host/command_request.hpp"
#include "journal/journal_rig.hpp"
#include "runtime/runtime.hpp"

namespace quillor::testing {
namespace {

using journal::testing::JournalRig;

// Drives the journal commands through dispatch and waits on a future for each reply, since some
// are answered from the runtime's pool. Rig joins the fake journal, a runtime and the context; its
// run() wraps a PendingCall, dispatches it and hands back the Outcome with the success flag and
// the JSON body. The context points to the runtime without owning it, so the runtime is shut down
// before the objects its work may use are gone. Rig does this in its destructor, and the test
// without a journal does it by hand.
struct Outcome {
  bool ok = false;
  std::string body;
};

// A call whose answer may come from another thread; await() waits for it with a deadline.
class PendingCall {
 public:
  PendingCall(std::string command, OrderedJson args) {
    call.command = std::move(command);
    call.args = std::move(args);
    // Shared with the reply callback, so a reply that arrives after await() has given up and this
    // object is gone still finds a live promise.
    auto promise = std::make_shared<std::promise<Outcome>>();
    answer_ = promise->get_future();
    call.reply = host::Reply::make([promise](bool ok, std::string body) {
      // A promise takes one value: a second reply to the same call would throw here.
      promise->set_value(Outcome{ok, std::move(body)});
    });
  }
  // Gives nullopt after ten seconds, so a command that never replies fails its test instead of
  // hanging it. Call it once: get() leaves the future without a state.
  std::optional<Outcome> await() {
    if (answer_.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::nullopt;
    return answer_.get();
  }
  host::CommandCall call;

 private:
  std::future<Outcome> answer_;
};

struct Rig {
  JournalRig journal;
  Runtime runtime{1, 1};
  // Read through the lambda at each check, so a test may change it after the rig is built.
  bool app_page = true;
  bridge::CommandContext ctx;

  Rig() {
    ctx.journal = journal.journal;
    ctx.runtime = &runtime;
    // Captures the rig's address, so a Rig must not be copied or moved.
    ctx.is_app_page = [this](const host::WebView&) { return app_page; };
  }
  // Runs before any member is destroyed, while the journal and the context still exist.
  ~Rig() { runtime.shutdown(); }

  Outcome run(const std::string& command, OrderedJson args) {
    PendingCall pending(command, std::move(args));
    EXPECT_TRUE(bridge::dispatch(ctx, pending.call));
    auto outcome = pending.await();
    EXPECT_TRUE(outcome.has_value()) << command << " never answered";
    // After a timeout the caller gets a failed Outcome, whose checks then fail without reading an
    // empty optional.
    return outcome.value_or(Outcome{false, "<no answer>"});
  }
};

TEST(JournalCommands, LearnStartDecodesTheSystemBeforeAnyRunStarts) {
  struct Row {
    const char* name;
    OrderedJson args;
    bool ok;
    std::string body;
    std::size_t runs_started;
  };
  // A null `ehr` is refused as a wrong type, because the string is required; the optional
  // `preferredEhr` further down accepts null.
  const std::vector<Row> rows = {
      {"without ehr", OrderedJson::object(), false,
       "\"invalid args `ehr` for command `ehr_learn_start`: command ehr_learn_start missing "
       "required key ehr\"",
       0},
      {"ehr not a string",
       {{"ehr", 7}},
       false,
       "\"invalid args `ehr` for command `ehr_learn_start`: invalid type: an integer, expected a "
       "string\"",
       0},
      {"ehr null",
       {{"ehr", nullptr}},
       false,
       "\"invalid args `ehr` for command `ehr_learn_start`: invalid type: null, expected a "
       "string\"",
       0},
      {"a system", {{"ehr", "cosmic"}}, true, "null", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for each row, as a run started in one would block the next.
    Rig rig;
    auto outcome = rig.run("ehr_learn_start", row.args);
    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_EQ(outcome.body, row.body);
    EXPECT_EQ(rig.journal.pending_runs.size(), row.runs_started);
    // The slot must be free after a refusal; if it had been taken before decoding, a bad argument
    // would block later runs.
    EXPECT_EQ(rig.journal.journal->learn_slot().running(), row.runs_started > 0);
  }
}

TEST(JournalCommands, ASecondLearnStartIsRefusedWhileARunIsActive) {
  Rig rig;
  // Must succeed, since the refusal below is meaningful just while this run holds the slot.
  ASSERT_TRUE(rig.run("ehr_learn_start", {{"ehr", "cosmic"}}).ok);
  auto second = rig.run("ehr_learn_start", {{"ehr", "takecare"}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.body, OrderedJson(std::string(journal::kLearningAlreadyRunning)).dump());
  // Still the first run alone: the refused call queued nothing.
  EXPECT_EQ(rig.journal.pending_runs.size(), 1u);
  for (const char* command : {"ehr_learn_skip", "ehr_learn_stop"}) {
    SCOPED_TRACE(command);
    auto outcome = rig.run(command, OrderedJson::object());
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.body, "null");
  }
}

TEST(JournalCommands, GetActiveAnswersNoneForEveryPreferredSystem) {
  struct Row {
    const char* name;
    OrderedJson args;
    bool ok;
    std::string body;
  };
  // Absent, null and a named system all answer null here; a value of another type is refused, not
  // treated as absent.
  const std::vector<Row> rows = {
      {"preferredEhr absent", OrderedJson::object(), true, "null"},
      {"preferredEhr null", {{"preferredEhr", nullptr}}, true, "null"},
      {"preferredEhr a system", {{"preferredEhr", "cosmic"}}, true, "null"},
      {"preferredEhr a number",
       {{"preferredEhr", 3}},
       false,
       "\"invalid args `preferredEhr` for command `ehr_get_active`: invalid type: an integer, "
       "expected a string\""},
  };
  Rig rig;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = rig.run("ehr_get_active", row.args);
    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_EQ(outcome.body, row.body);
  }
}

TEST(JournalCommands, PageOnlyCommandsRefuseAnyOtherWindowAndTouchNothing) {
  // Complete and valid arguments, so the window is the one reason left for a refusal.
  const OrderedJson transfer = {{"targetEhr", "cosmic"},
                                {"payload", {{"sections", {{"subjective", "Hosta"}}}}}};
  struct Row {
    const char* command;
    OrderedJson args;
  };
  const std::vector<Row> rows = {
      {"ehr_transfer", transfer},
      {"ehr_get_active", {{"preferredEhr", "cosmic"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Rig rig;
    rig.app_page = false;
    auto outcome = rig.run(row.command, row.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.body, "\"not allowed from this window\"");
    // An untouched clipboard shows that the page check came before any transfer work.
    EXPECT_TRUE(rig.journal.clipboards->clipboard->log().empty());
  }
}

TEST(JournalCommands, TransferDecodesItsArgumentsWithTheDispatchersTexts) {
  struct Row {
    const char* name;
    OrderedJson args;
    // Compared as a prefix, because the third row leaves the decoder's own wording after the colon
    // open.
    std::string starts_with;
  };
  const std::vector<Row> rows = {
      {"without targetEhr",
       {{"payload", OrderedJson::object()}},
       "\"invalid args `targetEhr` for command `ehr_transfer`: command ehr_transfer missing "
       "required key targetEhr\""},
      {"without payload",
       {{"targetEhr", "cosmic"}},
       "\"invalid args `payload` for command `ehr_transfer`: command ehr_transfer missing "
       "required key payload\""},
      {"payload not an object",
       {{"targetEhr", "cosmic"}, {"payload", "text"}},
       "\"invalid args `payload` for command `ehr_transfer`: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // app_page stays true, which lets the call get past the page check to its arguments.
    Rig rig;
    auto outcome = rig.run("ehr_transfer", row.args);
    EXPECT_FALSE(outcome.ok);
    // substr cuts at the end of a shorter body, so a short reply fails the comparison and does not
    // throw.
    EXPECT_EQ(outcome.body.substr(0, row.starts_with.size()), row.starts_with) << outcome.body;
    EXPECT_TRUE(rig.journal.clipboards->clipboard->log().empty());
  }
}

// The payload as the page sends it: a member given twice in it or in one of its records is
// refused before any transfer, as the dispatcher words a repeat.
TEST(JournalCommands, TransferRefusesAMemberRepeatedInsideThePayload) {
  struct Row {
    const char* name;
    const char* body;
    const char* refusal;
  };
  const Row rows[] = {
      {"in the payload", R"({"targetEhr":"cosmic","payload":{"kind":"a","kind":"b"}})",
       "\"invalid args `payload` for command `ehr_transfer`: duplicate field `kind`\""},
      {"in a parsed section",
       R"({"targetEhr":"cosmic","payload":{"parsedSections":[{"heading":"a","heading":"b"}]}})",
       "\"invalid args `payload` for command `ehr_transfer`: duplicate field `heading`\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.journal.settings->set_method("cosmic", TransferMethod::clipboard);
    RepeatedKeys repeated;
    auto args = host::decode_command_body("ehr_transfer", row.body, &repeated);
    ASSERT_TRUE(args) << args.error().chain();
    PendingCall pending("ehr_transfer", std::move(*args));
    pending.call.repeated_keys = std::move(repeated);
    ASSERT_TRUE(bridge::dispatch(rig.ctx, pending.call));
    auto outcome = pending.await();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->body, row.refusal);
    EXPECT_TRUE(rig.journal.clipboards->clipboard->log().empty());
  }
}

TEST(JournalCommands, StatusAndTransferAnswerFromThePool) {
  Rig rig;
  auto status = rig.run("ehr_status", OrderedJson::object());
  ASSERT_TRUE(status.ok) << status.body;
  // The expected text comes from the same journal and its own JSON writer, so this checks the
  // passage through the pool and not the status values.
  EXPECT_EQ(status.body, journal::to_json(rig.journal.journal->journal_status()).dump());

  auto transfer =
      rig.run("ehr_transfer", {{"targetEhr", "cosmic"},
                               {"payload", {{"sections", {{"subjective", "Hosta sedan i går"}}}}}});
  ASSERT_TRUE(transfer.ok) << transfer.body;
  auto answer = OrderedJson::parse(transfer.body);
  // An ok reply means that the command produced an answer; how the transfer went is in `success`,
  // whose value is left open here.
  EXPECT_TRUE(answer.contains("success")) << transfer.body;
}

// Transfers held inside their work (here: at the settings read) must leave the blocking pool to
// injection and the account requests, however many a page starts.
TEST(JournalCommands, HeldPageWorkLeavesTheBlockingPoolFree) {
  JournalRig journal;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool released = false;
  journal.settings->on_read = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // Declared before the runtime, so held jobs are let go before its pools are joined.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  };
  Runtime runtime{2, 2, 2};
  const ReleaseAtEnd release_at_end{release};
  bridge::CommandContext ctx;
  ctx.journal = journal.journal;
  ctx.runtime = &runtime;
  ctx.is_app_page = [](const host::WebView&) { return true; };

  std::vector<std::unique_ptr<PendingCall>> transfers;
  for (int i = 0; i < 4; ++i) {
    transfers.push_back(std::make_unique<PendingCall>(
        "ehr_transfer", OrderedJson{{"targetEhr", "cosmic"}, {"payload", OrderedJson::object()}}));
    ASSERT_TRUE(bridge::dispatch(ctx, transfers.back()->call));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; }));
  }

  std::promise<void> posted;
  runtime.post_blocking([&] { posted.set_value(); });
  std::promise<int> awaited;
  runtime.spawn([&]() -> Task<void> {
    const int answer = co_await runtime.run_blocking([] { return 7; });
    awaited.set_value(answer);
  });
  const bool posted_ran =
      posted.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto awaited_answer = awaited.get_future();
  const bool awaited_ran =
      awaited_answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(inside, 2) << "page work ran on more threads than its own pool";
  }
  release();
  EXPECT_TRUE(posted_ran) << "posted blocking work waited for the page's transfers";
  ASSERT_TRUE(awaited_ran) << "awaited blocking work waited for the page's transfers";
  EXPECT_EQ(awaited_answer.get(), 7);
  for (auto& transfer : transfers) {
    auto outcome = transfer->await();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok) << outcome->body;
  }
  runtime.shutdown();
}

TEST(JournalCommands, WithoutAJournalEveryJournalCommandRefuses) {
  Runtime runtime{1, 1};
  bridge::CommandContext ctx;
  ctx.runtime = &runtime;
  for (const char* name : {"ehr_learn_start", "ehr_learn_skip", "ehr_learn_stop",
                           "ehr_forget_fields", "ehr_status", "ehr_transfer"}) {
    SCOPED_TRACE(name);
    // All six get the same argument, which does not fit `ehr_transfer`. It still answers about
    // `journal`, so the missing journal is noticed before its arguments are decoded.
    PendingCall pending(name, {{"ehr", "cosmic"}});
    ASSERT_TRUE(bridge::dispatch(ctx, pending.call));
    auto outcome = pending.await();
    // Guards the dereferences below when no reply came in time.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->body,
              fmt::format("\"invalid args `journal` for command `{}`: state not managed\"", name));
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace quillor::testing
