// Pure parts of the window shell: replies, the page prelude.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/page_interface.hpp"

namespace quillor::host {
namespace {

TEST(Reply, AnswersExactlyOnceAndRejectsWhenDropped) {
  // Each handler call is recorded, so the size of seen is the number of answers given.
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply r = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    Reply copy = r;
    copy.resolve(OrderedJson{{"a", 1}});
    // The copy has answered already, so this later answer through the original handle must be
    // dropped: copies share one answered state.
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "{\"a\":1}");

  seen.clear();
  {
    // Nobody answers this one. Leaving the block destroys the only handle, and that alone must
    // produce a single failed answer.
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

TEST(PagePrelude, CarriesTheLabelAsJson) {
  const auto script = local_page_prelude("ov\"er</script>");
  // The quote inside the label must arrive escaped, since a bare one would end the script's string
  // literal early.
  EXPECT_NE(script.find("const label = \"ov\\\"er</script>\";"), std::string::npos);
  EXPECT_NE(script.find("quillor-ipc://localhost/"), std::string::npos);
  EXPECT_NE(script.find(kPageEventFunction), std::string::npos);
}

}  // namespace
}  // namespace quillor::host
