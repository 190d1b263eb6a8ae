// Parts of the session that need no network: the replay buffer, the request pieces, and
// attempts that fail before any socket is opened.
#include <gtest/gtest.h>

#include <mutex>

#include "kit/log_capture.hpp"
#include "runtime/log.hpp"
#include "session_harness.hpp"
#include "stream/replay_buffer.hpp"
#include "stream/transport.hpp"

namespace quillor {
namespace {

using namespace std::chrono_literals;

TEST(ReplayBuffer, KeepsTheNewestBlocksWithinTheBound) {
  ReplayBuffer b(1000);
  b.push(AudioBlock(400, 1));
  b.push(AudioBlock(600, 2));
  EXPECT_EQ(b.total_samples(), 1000u);  // exactly the bound stays
  ASSERT_EQ(b.blocks().size(), 2u);
  // The total would reach 1001, so the oldest block of 400 goes as a whole instead of being
  // trimmed, which leaves 600 + 1 = 601 samples.
  b.push(AudioBlock(1, 3));
  ASSERT_EQ(b.blocks().size(), 2u);
  EXPECT_EQ(b.blocks().front().front(), 2);
  EXPECT_EQ(b.total_samples(), 601u);
  // An empty block adds no samples but still takes a place in the list, so the block count rises
  // to 3.
  b.push(AudioBlock());
  EXPECT_EQ(b.blocks().size(), 3u);
  // The flag is separate from the audio: pushing out every block leaves it set, while clear()
  // resets both.
  b.commit_pending = true;
  b.push(AudioBlock(1001, 4));  // longer than the bound: nothing stays, itself included
  EXPECT_TRUE(b.blocks().empty());
  EXPECT_EQ(b.total_samples(), 0u);
  EXPECT_TRUE(b.commit_pending);
  b.push(AudioBlock(5, 5));
  b.clear();
  EXPECT_TRUE(b.blocks().empty());
  EXPECT_FALSE(b.commit_pending);
}

TEST(ReplayBuffer, DefaultBoundIs30SecondsOfSamples) {
  ReplayBuffer b;
  // 1550 blocks of 320 make 496000 samples, 16000 over the bound. The oldest 50 blocks, numbered 0
  // to 49, are dropped, so the front block holds 50.
  for (int i = 0; i < 1550; ++i) b.push(AudioBlock(320, static_cast<std::int16_t>(i)));
  EXPECT_EQ(b.total_samples(), 480000u);
  EXPECT_EQ(b.blocks().front().front(), 50);
}

TEST(GatewayRequest, UrlsToEndpoints) {
  struct Row {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // The rows fix the details a parser can easily lose: wss without a port means 443, an explicit
  // port is repeated in the host header, IPv6 brackets go from the host but stay in the header, an
  // empty path becomes "/", and the scheme matches in upper case while the host keeps its case.
  const Row rows[] = {
      {"wss://gw.example.test/v1/stream", true, "gw.example.test", "443", "gw.example.test",
       "/v1/stream"},
      {"ws://127.0.0.1:8080/v1/stream?x=1", false, "127.0.0.1", "8080", "127.0.0.1:8080",
       "/v1/stream?x=1"},
      {"ws://[::1]:9/", false, "::1", "9", "[::1]:9", "/"},
      {"WSS://Host.test", true, "Host.test", "443", "Host.test", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto ep = parse_gateway_url(row.url);
    ASSERT_TRUE(ep.ok()) << ep.error().chain();
    EXPECT_EQ(ep->secure, row.secure);
    EXPECT_EQ(ep->host, row.host);
    EXPECT_EQ(ep->port, row.port);
    EXPECT_EQ(ep->host_header, row.host_header);
    EXPECT_EQ(ep->target, row.target);
  }
  for (const char* bad : {"", "not a url", "https://host/v1/stream", "ws://", "ws://ho st/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_gateway_url(bad).ok());
  }
}

TEST(GatewayRequest, BearerHeaderValue) {
  EXPECT_EQ(*bearer_header_value("abc.def"), "Bearer abc.def");
  // A tab and bytes from 0x80 up are accepted unchanged; the control characters below are refused
  // because they could end or corrupt a header line.
  EXPECT_EQ(*bearer_header_value("t\tå\x80"), "Bearer t\tå\x80");
  // The last string needs its explicit length of 3, since the embedded zero byte would otherwise
  // cut it to "a".
  for (std::string bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto v = bearer_header_value(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().chain(), "invalid auth token for header");
  }
}

using CapturedLog = kit::LogCapture;

TEST(SessionWithoutNetwork, UnusableUrlOrTokenFailsEveryAttemptAtOnce) {
  struct Row {
    const char* name;
    std::string url;
    std::string token;
    std::string first_warning;
  };
  // The second expected text ends in a line feed, so it matches only if the warning stops right
  // after the reason and no token text follows.
  const std::vector<Row> rows = {
      {"unusable URL", "not a url", "tok",
       "gateway connect attempt 1 failed: invalid gateway URL: "},
      {"token holding a line feed", "ws://127.0.0.1:9/v1/stream", "to\nken",
       "gateway connect attempt 1 failed: invalid auth token for header\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedLog log;
    SessionHarness h;
    h.open(test_config(row.url, row.token));
    // Opening returns before anything is tried.
    EXPECT_TRUE(h.events.empty());
    // The test doubles its own delay in step with the session: 250 ms, 500 ms, 1 s, 2 s, 4 s, then
    // 5 s because 8 s is over the cap.
    Clock::duration backoff = INITIAL_BACKOFF;
    std::size_t handled = 0;
    while (!h.closed()) {
      // Pump only once every received event has been looked at; one pump may deliver several.
      if (handled == h.events.size()) {
        ASSERT_TRUE(h.pump_until([&] { return h.events.size() > handled; }));
      }
      if (h.events[handled++].is<StreamEvent::Reconnecting>()) {
        h.advance(backoff);
        backoff = std::min<Clock::duration>(backoff * 2, MAX_BACKOFF);
      }
    }
    // Ten attempts have nine waits between them, and the tenth failure closes the session.
    EXPECT_EQ(h.count<StreamEvent::Reconnecting>(), 9u);
    // The sum is 27.75 s of harness clock time. Exact equality shows that no other wait was added.
    EXPECT_EQ(h.event_times.back().time_since_epoch(), 250ms + 500ms + 1s + 2s + 4s + 4 * 5s);
    std::vector<std::string> warnings;
    for (const auto& l : log.lines())
      if (l.find("quillor_dictate_desktop::stream") != std::string::npos) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 10u);
    EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(row.first_warning), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[9].find("gateway connect attempt 10 failed"), std::string::npos);
    for (const auto& w : warnings) EXPECT_EQ(w.find("to\nken"), std::string::npos);
  }
}

TEST(SessionWithoutNetwork, SilentlyForgottenSessionStillCloses) {
  SessionHarness h;
  h.open(test_config("not a url"));
  // No End is sent. The session must still give up after its first failure, with one Reconnecting
  // before Closed, instead of using up its ten attempts.
  h.handle.commands.release();
  ASSERT_TRUE(h.pump_until([&] { return h.closed(); }));
  EXPECT_EQ(h.events,
            (std::vector<StreamEvent>{StreamEvent::Reconnecting{}, StreamEvent::Closed{}}));
  EXPECT_TRUE(h.handle.events.is_closed());
}

TEST(SessionWithoutNetwork, DroppedEventReceiverDoesNotStopTheSession) {
  SessionHarness h;
  h.open(test_config("not a url"));
  h.handle.events.close();
  h.clock->run_until_idle();
  EXPECT_EQ(h.clock->sleepers(), 1u);  // waiting to try again, as before
  // End must interrupt the backoff sleep: the clock is not advanced here, yet the sleeper count
  // falls to 0.
  h.send(StreamCommand::End{});
  h.clock->run_until_idle();
  EXPECT_EQ(h.clock->sleepers(), 0u);
  EXPECT_TRUE(h.handle.commands.is_closed());  // the task ended and dropped its receiver
}

}  // namespace
}  // namespace quillor
