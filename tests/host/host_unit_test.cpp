// Pure parts of the window shell: URL origins and references, replies, the page prelude.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/page_interface.hpp"
#include "host/url.hpp"

namespace quillor::host {
namespace {

TEST(UrlOrigin, SerialisesTheAsciiOrigin) {
  struct Row {
    const char* name;
    const char* url;
    const char* origin;
  };
  const std::vector<Row> rows = {
      {"path dropped", "https://app.example.org/x/y?q=1#f", "https://app.example.org"},
      {"default port dropped", "https://app.example.org:443/", "https://app.example.org"},
      {"other port kept", "https://app.example.org:8443/", "https://app.example.org:8443"},
      {"http default port", "http://127.0.0.1:80/a", "http://127.0.0.1"},
      {"upper-case host", "HTTPS://LocalHost:3000/", "https://localhost:3000"},
      {"ipv6", "http://[::1]:8080/", "http://[::1]:8080"},
      {"idn", "https://bücher.example/", "https://xn--bcher-kva.example"},
      {"about is opaque", "about:blank", "null"},
      {"data is opaque", "data:text/html,hi", "null"},
      {"file is opaque", "file:///etc/passwd", "null"},
      {"custom scheme is opaque", "quillor-local://localhost/", "null"},
      {"not a url", "not a url", "null"},
      {"empty", "", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(url_origin(row.url), row.origin);
  }
}

TEST(UrlReference, PathAndQueryReplaceTheBase) {
  auto joined = resolve_path_reference("https://app.example.org/sub/path?old=1",
                                       "/dashboard/settings?tab=desktop-journal");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, "https://app.example.org/dashboard/settings?tab=desktop-journal");
  auto with_port = resolve_path_reference("http://127.0.0.1:4000/", "/x?y=1");
  ASSERT_TRUE(with_port.ok());
  EXPECT_EQ(*with_port, "http://127.0.0.1:4000/x?y=1");
  EXPECT_FALSE(resolve_path_reference("::nonsense", "/x").ok());
}

TEST(Reply, AnswersExactlyOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> seen;
  {
    Reply r = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); });
    Reply copy = r;
    copy.resolve(OrderedJson{{"a", 1}});
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "{\"a\":1}");

  seen.clear();
  { Reply dropped = Reply::make([&](bool ok, std::string body) { seen.emplace_back(ok, body); }); }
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
  EXPECT_NE(script.find("const label = \"ov\\\"er</script>\";"), std::string::npos);
  EXPECT_NE(script.find("quillor-ipc://localhost/"), std::string::npos);
  EXPECT_NE(script.find(kPageEventFunction), std::string::npos);
}

}  // namespace
}  // namespace quillor::host
