#include "injection/in_flight_wait.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "injection/input_suppression.hpp"

namespace quillor::injection {
namespace {

using std::chrono::milliseconds;

// The wait serves the caller's loop while a guard is open, so work the injection needs from that
// loop (here: ending the guard itself) gets done.
TEST(WaitForInjections, ServesUntilTheLastGuardEnds) {
  begin_injection_guard();
  begin_injection_guard();
  int served = 0;
  std::vector<milliseconds> given;
  const bool done = wait_for_injections(milliseconds(60'000), [&](milliseconds d) {
    given.push_back(d);
    if (++served == 2 || served == 3) end_injection_guard();
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(served, 3);
  for (auto d : given) EXPECT_EQ(d, milliseconds(10));
  EXPECT_EQ(INJECTIONS_IN_FLIGHT.load(), 0u);

  // Nothing in flight: no serving at all.
  EXPECT_TRUE(wait_for_injections(milliseconds(60'000), [&](milliseconds) { ++served; }));
  EXPECT_EQ(served, 3);
}

TEST(WaitForInjections, GivesUpAtTheLimitAndNeverServesPastIt) {
  begin_injection_guard();
  milliseconds total{0};
  const bool done = wait_for_injections(milliseconds(25), [&](milliseconds d) {
    EXPECT_LE(d, milliseconds(25));
    total += d;
    std::this_thread::sleep_for(d);
  });
  EXPECT_FALSE(done);
  EXPECT_LE(total, milliseconds(25));
  EXPECT_FALSE(wait_for_injections(milliseconds(0), [](milliseconds) { FAIL(); }));
  end_injection_guard();
}

}  // namespace
}  // namespace quillor::injection
