// The session over an in-memory gateway that fails at every step in turn: whatever breaks, the
// session ends with exactly one Closed event and never waits for ever.

#include <gtest/gtest.h>

#include "fakes/gateway_connector_fake.hpp"
#include "session_harness.hpp"

namespace quillor {
namespace {

// Sends one dictation's commands, then drives the session (waiting out every backoff in virtual
// time) until it closes; false when it does not within a bounded number of rounds. A healthy
// gateway's final transcript is awaited before the end; a failing one gets a short real window
// (virtual time stands still during a backoff).
bool dictate_until_closed(SessionHarness& h, bool healthy) {
  h.send(StreamCommand::Audio{tagged_block(1)});
  h.send(StreamCommand::Commit{});
  const auto got_final = [&] { return h.count<StreamEvent::Final>() > 0 || h.closed(); };
  if (healthy) {
    if (!h.pump_until(got_final)) return false;
  } else {
    h.pump_until(got_final, std::chrono::milliseconds(50));
  }
  h.send(StreamCommand::End{});
  for (int round = 0; round < 200 && !h.closed(); ++round) {
    h.pump_until([&] { return h.closed(); }, std::chrono::milliseconds(20));
    h.advance(MAX_BACKOFF);
  }
  return h.closed();
}

TEST(SessionFaults, EveryFailingStepStillEndsWithOneClosed) {
  SessionHarness clean;
  auto healthy = std::make_shared<fakes::FakeGatewayConnector>();
  clean.open(test_config("wss://gateway.test/v1/stream"), CONNECT_ATTEMPT_TIMEOUT, healthy);
  ASSERT_TRUE(dictate_until_closed(clean, true));
  EXPECT_EQ(clean.count<StreamEvent::Ready>(), 1u);
  EXPECT_EQ(clean.count<StreamEvent::Final>(), 1u);
  EXPECT_EQ(clean.count<StreamEvent::Closed>(), 1u);

  // Steps of a clean run: the connection attempt and each send. Fail each one once.
  SessionHarness counting;
  auto counter = std::make_shared<fakes::FakeGatewayConnector>(1000);
  counting.open(test_config("wss://gateway.test/v1/stream"), CONNECT_ATTEMPT_TIMEOUT, counter);
  ASSERT_TRUE(dictate_until_closed(counting, true));
  const int steps = counter->steps();
  ASSERT_GE(steps, 4);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    SessionHarness h;
    auto connector = std::make_shared<fakes::FakeGatewayConnector>(n);
    h.open(test_config("wss://gateway.test/v1/stream"), CONNECT_ATTEMPT_TIMEOUT, connector);
    ASSERT_TRUE(dictate_until_closed(h, false));
    EXPECT_EQ(h.count<StreamEvent::Closed>(), 1u);
    EXPECT_TRUE(h.events.back().is<StreamEvent::Closed>());
  }
}

}  // namespace
}  // namespace quillor
