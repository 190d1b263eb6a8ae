// Two hundred short push-to-talk dictations in a row against the real program: each one ends in
// "idle" with its text written once, nothing of a session is left running afterwards, and the
// program's memory settles instead of growing with every dictation.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;

constexpr int kDictations = 200;
const std::string kFinal = "ok.";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(DictationSoak, TwoHundredShortDictationsEachEndInIdle) {
  Stack stack;
  ASSERT_EQ(stack.unavailable(), "") << "the end-to-end stack cannot run here";
  Config config;
  config.settings.sounds = true;
  stack.write_config(config);
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final(kFinal);
  ASSERT_TRUE(stack.start_gateway(std::move(gateway)));
  ASSERT_TRUE(stack.start_program()) << stack.log();
  ASSERT_TRUE(stack.wait_hotkey_registered()) << "no \"raw hotkey target set\" at setup\n"
                                              << stack.log();
  ASSERT_TRUE(stack.start_target());

  // The first dictation warms up what a program builds once (audio layer, keyboard maps).
  long rss_after_warm_up = 0;
  int threads_idle = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < kDictations && failures.size() < 3; ++i) {
    const std::size_t before = stack.states().size();
    const auto pressed = std::chrono::steady_clock::now();
    stack.x().right_control(true);
    auto listening = stack.wait_state_named(before, "listening", 10s);
    // A hold of 400 ms or more stops at the release.
    std::this_thread::sleep_until(pressed + 450ms);
    stack.x().right_control(false);
    auto idle = stack.wait_state(
        before, [](const StateEvent& e) { return e.state() == "idle"; }, 20s);
    const auto names = stack.state_names();
    const bool injected = std::find(names.begin() + static_cast<long>(before), names.end(),
                                    "injected") != names.end();
    if (!listening || !idle || !injected) {
      failures.push_back("dictation " + std::to_string(i + 1) + ": " + stack.state_summary(before));
    }
    if (i == 19) {
      rss_after_warm_up = stack.program_rss_kib();
      threads_idle = stack.program_threads();
    }
  }
  ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  EXPECT_TRUE(
      poll_until([&] { return occurrences(stack.target_text(), kFinal) == kDictations; }, 5s))
      << occurrences(stack.target_text(), kFinal) << " texts";
  EXPECT_EQ(stack.log_count("injected final segment"), static_cast<std::size_t>(kDictations));

  // Every gateway session ended; no capture, thread or recording stream is left behind.
  EXPECT_TRUE(stack.gateway().wait_for(
      [](const auto& c) {
        return c.size() == kDictations &&
               std::all_of(c.begin(), c.end(), [](const auto& r) { return r.ended; });
      },
      10s))
      << stack.gateway().connection_count() << " connections";
  EXPECT_TRUE(poll_until([&] { return stack.audio().source_outputs().empty(); }, 5s))
      << ::testing::PrintToString(stack.audio().source_outputs());
  EXPECT_TRUE(poll_until([&] { return stack.program_threads() <= threads_idle; }, 10s))
      << stack.program_threads() << " threads after the soak, " << threads_idle
      << " after the warm-up";

  // Memory settles: a session that leaked its capture, its queues or its replay buffer (about
  // 1 MB each) would add well over 100 MB across 180 dictations.
  const long rss_after = stack.program_rss_kib();
  std::cout << "program rss after 20 dictations: " << rss_after_warm_up << " KiB\n"
            << "program rss after " << kDictations << " dictations: " << rss_after << " KiB\n";
  EXPECT_LT(rss_after - rss_after_warm_up, 64L * 1024) << "KiB of growth over 180 dictations";
}

}  // namespace
}  // namespace quillor::e2e
