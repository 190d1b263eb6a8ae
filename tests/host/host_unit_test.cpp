// Pure parts of the window shell: replies, the order of page calls, the page prelude.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/app.hpp"
#include "host/call_order.hpp"
#include "host/command_request.hpp"
#include "host/page_interface.hpp"
#include "host/scheme_response.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::host {
namespace {

// Bodies finish reading in any order; calls run in the order they arrived, one at a time.
TEST(CallOrder, CallsRunInArrivalOrderWhateverOrderTheirBodiesFinish) {
  // The handlers run only inside io.poll(), on this thread, so ran needs no lock and the test
  // decides exactly when calls may proceed.
  boost::asio::io_context io;
  auto order = std::make_shared<CallOrder>(io.get_executor());
  std::vector<CallOrder::Place> places;
  std::vector<std::uint64_t> tickets;
  for (int i = 0; i < 6; ++i) {
    // arrive() fixes a call's position before its body is read. The tickets are copied now because
    // the places are used up below.
    places.push_back(order->arrive());
    tickets.push_back(places.back().ticket());
  }
  std::vector<std::uint64_t> ran;
  // Nothing can run while place 0 is unready: 3, 1 and 5 wait. Readying 0 lets 0 and 1 go, 4 then
  // waits for 2, and readying 2 releases 2, 3, 4 and 5.
  for (std::size_t i : {3u, 1u, 5u, 0u, 4u, 2u}) {
    // The unnamed Turn dies when the callback returns, which hands the order on to the next call.
    // The ticket is captured by value since i changes with each pass.
    places[i].ready([&ran, ticket = tickets[i]](CallOrder::Turn) { ran.push_back(ticket); });
    io.poll();
    // An io_context that ran out of work is stopped, and a later poll() would return at once
    // without running a handler until restart() is called.
    io.restart();
  }
  EXPECT_EQ(ran, tickets);
}

TEST(CallOrder, AHeldTurnKeepsLaterCallsWaitingUntilItsLastCopyGoes) {
  boost::asio::io_context io;
  auto order = std::make_shared<CallOrder>(io.get_executor());
  auto first = order->arrive();
  auto second = order->arrive();
  // Lives outside the callback, so the turn outlasts the call that received it, as with a command
  // that answers asynchronously.
  std::optional<CallOrder::Turn> held;
  std::vector<std::string> ran;
  first.ready([&](CallOrder::Turn turn) {
    ran.push_back("first");
    held = turn;  // the call finishes elsewhere, later
  });
  second.ready([&](CallOrder::Turn) { ran.push_back("second"); });
  io.poll();
  io.restart();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  // Copied before held is reset, so at least one copy of the turn exists throughout. Swapping
  // these two lines would release the second call too early.
  CallOrder::Turn copy = *held;
  held.reset();
  io.poll();
  io.restart();
  EXPECT_EQ(ran, std::vector<std::string>{"first"}) << "a copy of the turn still holds it";
  copy.reset();
  io.poll();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// A call lost before it is readied (an early return, a throw while its body is read) must not
// stop the calls behind it; a place moved away or readied gives up nothing twice.
TEST(CallOrder, APlaceDroppedUnreadiedLetsLaterCallsRun) {
  // Each row gets rid of the first place in its own way. The function takes it by reference, so
  // the test still owns the emptied variable afterwards.
  struct Row {
    const char* name;
    std::function<void(CallOrder::Place&)> lose;  // what becomes of the first call's place
  };
  const std::vector<Row> rows = {
      {"dropped", [](CallOrder::Place& place) { CallOrder::Place gone = std::move(place); }},
      {"replaced by assignment", [](CallOrder::Place& place) { place = CallOrder::Place(); }},
      {"lost in a throw",
       [](CallOrder::Place& place) {
         // The place moves into a local, so unwinding destroys it before the handler is entered,
         // just as an exception while reading a body would.
         try {
           CallOrder::Place held = std::move(place);
           throw std::runtime_error("read failed");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    auto order = std::make_shared<CallOrder>(io.get_executor());
    auto lost = order->arrive();
    auto second = order->arrive();
    auto third = order->arrive();
    std::vector<std::string> ran;
    // The third is readied before the second, so the final check also shows that arrival order
    // survives the loss of the first.
    third.ready([&](CallOrder::Turn) { ran.push_back("third"); });
    second.ready([&](CallOrder::Turn) { ran.push_back("second"); });
    io.poll();
    io.restart();
    EXPECT_TRUE(ran.empty()) << "the first call has not finished yet";
    row.lose(lost);
    lost = CallOrder::Place();  // an emptied place gives up no second turn
    // No restart() is needed before this poll, because the one above followed the last poll.
    io.poll();
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "third"}));
  }
}

TEST(Reply, AnswersExactlyOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply r = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    // Copies share one answer: resolving through the copy makes the later reject a no-op, and the
    // original reports itself answered too.
    Reply copy = r;
    copy.resolve(OrderedJson{{"a", 1}});
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  // Checked after the scope has closed, so a second answer sent by the handles' destruction would
  // be counted as well. It is an ASSERT because the next lines index into seen.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "{\"a\":1}");

  seen.clear();
  {
    // Never answered; the end of this scope destroys the only handle, and that sends the
    // rejection.
    Reply dropped = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].first);

  seen.clear();
  {
    Reply r = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    r.reject("it \"failed\"");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "\"it \\\"failed\\\"\"") << "the error text travels as a JSON string";
}

// Grants "get_settings" to the local page of "main" and to "quillor" on the app's origin.
class TwoGrants : public CommandAuthority {
 public:
  // A local page is judged by its window label alone, a remote one by its webview label and its
  // address. The slash ending the prefix matters: without it, a host that merely begins with
  // app.example.org would match as well.
  bool allows(std::string_view key, const CallSource& s) const override {
    if (key != "get_settings" && key != "plugin:event|listen") return false;
    if (s.local_page) return s.window_label == "main";
    return s.webview_label == "quillor" && s.page_url.rfind("https://app.example.org/", 0) == 0;
  }
};

TEST(CommandRequest, DecidedFromWhatWebKitReportsAndRefusedWithTextsOfValidUtf8) {
  const RequestView app_view{"quillor", "main", false, "https://app.example.org/notes"};
  const RequestView local_view{"main", "main", true, "quillor-local://localhost/"};
  struct Row {
    const char* name;
    // Filled in the order method, path, Origin header, reporting view. The path may come with or
    // without its leading slash, and its percent escapes are decoded before the command is looked
    // up.
    CommandRequest request;
    int status;          // 0: permitted
    std::string answer;  // the refusal text, or the permitted command
  };
  const std::string origin = "https://app.example.org";
  // Some rows pin precedence: a GET with undecodable bytes gets 405, not 403, so the method is
  // judged first. Others pin the replacement of bad bytes one by one: %C0%AF becomes two U+FFFD, a
  // lone %C3 one. In the look-alike row the Origin header and the page address agree with each
  // other, so comparing those two is not enough to refuse it.
  const std::vector<Row> rows = {
      {"app page", {"POST", "/get_settings", origin, app_view}, 0, "get_settings"},
      {"escaped shell command",
       {"POST", "/plugin%3Aevent%7Clisten", origin, app_view},
       0,
       "plugin:event|listen"},
      {"local page",
       {"POST", "get_settings", "quillor-local://localhost", local_view},
       0,
       "get_settings"},
      {"preflight", {"OPTIONS", "/get_settings", origin, app_view}, 204, ""},
      {"not a post",
       {"GET", "/get_settings", origin, app_view},
       405,
       "Command get_settings not allowed by ACL"},
      {"no Origin (no-cors, image)",
       {"POST", "/get_settings", "", app_view},
       403,
       "Command get_settings not allowed by ACL"},
      {"not a view of the shell",
       {"POST", "/get_settings", origin, std::nullopt},
       403,
       "Command get_settings not allowed by ACL"},
      {"frame of another origin",
       {"POST", "/get_settings", "https://evil.example", app_view},
       403,
       "Command get_settings not allowed by ACL"},
      {"look-alike origin",
       {"POST", "/get_settings", "https://app.example.org.evil.example",
        RequestView{"quillor", "main", false, "https://app.example.org.evil.example/"}},
       403,
       "Command get_settings not allowed by ACL"},
      {"local origin claimed by a remote page",
       {"POST", "/get_settings", "quillor-local://localhost", app_view},
       403,
       "Command get_settings not allowed by ACL"},
      {"escape that is not UTF-8",
       {"POST", "/get_%FF%FEsettings", origin, app_view},
       403,
       "Command get_\ufffd\ufffdsettings not allowed by ACL"},
      {"truncated sequence",
       {"POST", "/get_settings%C3", origin, app_view},
       403,
       "Command get_settings\ufffd not allowed by ACL"},
      {"not UTF-8 and not a post",
       {"GET", "/%C0%AF", origin, app_view},
       405,
       "Command \ufffd\ufffd not allowed by ACL"},
      {"NUL and line break",
       {"POST", "/get_settings%00%0Aforged", origin, app_view},
       403,
       "Command get_settings\\u0000\\nforged not allowed by ACL"},
      {"broken escapes stay as they are",
       {"POST", "/get_settings%G1%", origin, app_view},
       403,
       "Command get_settings%G1% not allowed by ACL"},
  };
  const TwoGrants authority;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decision = decide_command_request(row.request, &authority);
    if (row.status == 0) {
      // get_if yields null when the decision holds the other alternative, so the assertion must
      // come before the pointer is used.
      auto* call = std::get_if<PermittedCall>(&decision);
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->command, row.answer);
      EXPECT_EQ(call->source.webview_label, row.request.view->label);
      continue;
    }
    auto* answer = std::get_if<SchemeAnswer>(&decision);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, row.status);
    // The preflight answer has no body at all, and parsing empty text as JSON would throw.
    if (row.answer.empty()) {
      EXPECT_EQ(answer->body, "");
      continue;
    }
    ASSERT_TRUE(is_valid_utf8(answer->body));
    // The body is a JSON string; compare it with \u escapes read back.
    EXPECT_EQ(Json::parse(answer->body).get<std::string>(),
              Json::parse("\"" + row.answer + "\"").get<std::string>());
  }
}

TEST(CommandRequest, BodiesAreOneObjectWithinTheLimitAndRefusalsSayWhy) {
  struct Row {
    const char* name;
    std::string body;
    std::string refusal;  // empty: accepted
  };
  const std::string prefix = "invalid arguments for command get_settings: ";
  // Columns count bytes from 1 and name the byte where reading failed. In {nope the n could begin
  // null, so the o at column 3 is the first wrong one. The lone surrogate ends at column 12, and
  // the quote at 13 stands where its second half had to follow. The oversized body is all spaces,
  // which is not JSON either, so its refusal shows that the size is reported ahead of the syntax.
  const std::vector<Row> rows = {
      {"no body is no arguments", "", ""},
      {"an object", R"({"hotkey":"x"})", ""},
      {"an array", "[1]", prefix + "not a JSON object"},
      {"a string", R"("x")", prefix + "not a JSON object"},
      {"text that is not JSON", "{nope", prefix + "invalid JSON at line 1 column 3"},
      {"a string that is not UTF-8", "{\"a\":\"\xFF\"}",
       prefix + "invalid JSON at line 1 column 7"},
      {"a lone surrogate escape", R"({"a":"\ud800"})", prefix + "invalid JSON at line 1 column 13"},
      {"nesting too deep", std::string(200, '[') + std::string(200, ']'),
       prefix + "invalid JSON: nesting deeper than 128"},
      {"one byte over the limit", std::string(kMaxCommandBodyBytes + 1, ' '),
       prefix + "the body is too large (more than 16777216 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto args = decode_command_body("get_settings", row.body);
    if (row.refusal.empty()) {
      ASSERT_TRUE(args.ok()) << args.error().message();
      // Also covers the empty body, which comes back as an empty set of arguments in object form
      // rather than null.
      EXPECT_TRUE(args->is_object());
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_EQ(args.error().message(), row.refusal);
    }
  }
  // An array is refused, and the refusal quotes the command name, whose stray byte must not reach
  // the message unchanged.
  auto bad_name = decode_command_body("x\xFF", "[]");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_TRUE(is_valid_utf8(bad_name.error().message()));
}

TEST(Reply, AnswersWithTextThatIsNotUtf8WithoutThrowing) {
  std::vector<std::string> bodies;
  auto sink = [&](bool, std::string body) { bodies.push_back(std::move(body)); };
  // Each temporary Reply dies at the end of its own statement, already answered, so it adds
  // exactly one body.
  EXPECT_NO_THROW(Reply::make(sink).resolve(OrderedJson{{"title", "Journal\xE5"}}));
  EXPECT_NO_THROW(Reply::make(sink).resolve(Json("\xC3")));
  EXPECT_NO_THROW(Reply::make(sink).reject("Command \xFF not allowed by ACL"));
  EXPECT_NO_THROW(Reply::make(sink).resolve_json_text("\"\xFF\""));
  // Builds a string without any Reply, which is why four bodies are expected below and not five.
  EXPECT_NO_THROW(json_string("\xFE"));
  ASSERT_EQ(bodies.size(), 4u);
  for (const auto& b : bodies) {
    EXPECT_TRUE(is_valid_utf8(b)) << b;
    EXPECT_TRUE(Json::accept(b)) << b;
  }
}

// The log's warnings while it lives (or until stop()).
struct WarnLines {
  // The installed callback captures this and appends here, so the output has to be uninstalled
  // before this vector goes. The destructor's body does that, since members are destroyed after
  // it.
  std::vector<std::string> lines;
  bool installed = false;
  WarnLines() {
    log::uninstall_output();
    installed =
        log::install_output_to({false, *log::Filter::parse("warn")}, [this](std::string_view l) {
          lines.emplace_back(l);
        }).ok();
  }
  // May run twice, once from a test and once from the destructor.
  void stop() { log::uninstall_output(); }
  ~WarnLines() { stop(); }
};

// A command that loses its reply handle still answers the page, and the log says which command.
TEST(Reply, AnUnansweredCallIsRejectedAndLoggedWithItsCommandEscaped) {
  WarnLines warnings;
  ASSERT_TRUE(warnings.installed);
  const auto& lines = warnings.lines;
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply dropped = Reply::make("list_microphones\nERROR forged",
                                [&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    // With two handles going out of scope, only the last may reject; a rejection from each would
    // give two entries in seen.
    Reply copy = dropped;
  }
  warnings.stop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].first);
  // The page gets the command name with its real line break, while the log line checked below
  // carries it as a backslash and an n.
  EXPECT_EQ(Json::parse(seen[0].second), "command list_microphones\nERROR forged was not answered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("command list_microphones\\nERROR forged was not answered"),
            std::string::npos)
      << lines[0];
  // The first line break is also the last character, so the command name could not start a log
  // line of its own.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "one line only";
}

TEST(Reply, ACallThatGetsNoAnswerByItsNatureSendsAndLogsNothing) {
  WarnLines warnings;
  ASSERT_TRUE(warnings.installed);
  const auto& lines = warnings.lines;
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply r =
        Reply::make("restart_app", [&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    // Closes the call for good: neither the resolve after it nor the destruction of the handle
    // sends anything or warns.
    r.leave_unanswered();
    r.resolve(OrderedJson());  // too late: the call was declared without an answer
  }
  warnings.stop();
  EXPECT_TRUE(seen.empty());
  // The streamed front() is evaluated only when the check fails, and then lines is not empty.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(PagePrelude, CarriesTheLabelAsJson) {
  const auto script = local_page_prelude("ov\"er</script>");
  // The label's own quote must arrive escaped, or it would end the string literal early and break
  // the script.
  EXPECT_NE(script.find("const label = \"ov\\\"er</script>\";"), std::string::npos);
  EXPECT_NE(script.find("quillor-ipc://localhost/"), std::string::npos);
  EXPECT_NE(script.find(kPageEventFunction), std::string::npos);
}

}  // namespace
}  // namespace quillor::host
