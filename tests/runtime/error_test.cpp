/*
 * Checks how results carry errors. Each added context becomes the new outermost message; message()
 * gives that one alone, chain() joins them all down to the cause, and a success passes through
 * unchanged.
 */
#include <gtest/gtest.h>

#include "runtime/result.hpp"

namespace quillor {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Err("not positive");
  return v;
}

TEST(ErrorChain, ContextWrapsOutermostFirst) {
  auto r = parse_positive(-1).context("reading gain").context("failed saving settings");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed saving settings");
  EXPECT_EQ(r.error().chain(), "failed saving settings: reading gain: not positive");
  auto ok = parse_positive(3).context("never shown");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
}

TEST(ErrorChain, VoidResults) {
  Result<void> fine = Ok();
  EXPECT_TRUE(fine.ok());
  // Context may be added to the error itself or later to the result; both end up in the same
  // chain.
  Result<void> bad = Err(Error("disk full").context("writing settings.json"));
  EXPECT_EQ(std::move(bad).context("outer").error().chain(), "outer: writing settings.json: disk full");
}

}  // namespace
}  // namespace quillor
