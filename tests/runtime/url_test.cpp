// The one URL layer: origins and references as the shell and the bridge use them, URL parts as
// the permission manifests use them, international host names in the same ASCII form for both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/url.hpp"

namespace quillor {
namespace {

TEST(UrlOrigin, SerialisesTheAsciiOrigin) {
  struct Row {
    const char* name;
    const char* url;
    const char* origin;
  };
  // There are two outcomes: http and https URLs give scheme, host and a port that is not the
  // default, while the other schemes listed and unparsable text give the string null instead of an
  // error.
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
  // A reference that starts with a slash discards the base's whole path and query, so neither
  // /sub/path nor old=1 survives.
  auto joined = resolve_path_reference("https://app.example.org/sub/path?old=1",
                                       "/dashboard/settings?tab=desktop-journal");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, "https://app.example.org/dashboard/settings?tab=desktop-journal");
  auto with_port = resolve_path_reference("http://127.0.0.1:4000/", "/x?y=1");
  ASSERT_TRUE(with_port.ok());
  EXPECT_EQ(*with_port, "http://127.0.0.1:4000/x?y=1");
  // An unparsable base is an error; the reference is not handed back alone.
  EXPECT_FALSE(resolve_path_reference("::nonsense", "/x").ok());
}

TEST(UrlParts, HostsMatchTheOriginsHostForm) {
  struct Row {
    const char* name;
    const char* url;
    const char* host;
    // The scheme's default fills in a port the URL leaves out, so https gives 443. The custom
    // scheme has no default, which leaves this empty.
    std::optional<std::uint16_t> port;
  };
  const std::vector<Row> rows = {
      {"plain", "https://App.Example.org/x", "app.example.org", 443},
      {"international", "https://bücher.example/", "xn--bcher-kva.example", 443},
      {"explicit port", "http://localhost:3000/", "localhost", 3000},
      {"custom scheme", "quillor-local://localhost/index.html", "localhost", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parts = parse_url(row.url);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->host, row.host);
    EXPECT_EQ(parts->port, row.port);
    // An https origin leaves out port 443, so in these rows it is exactly the scheme plus the
    // host. Comparing the two ties the host form of parse_url to that of url_origin; the rows with
    // port 3000 or no port skip this.
    if (row.port && *row.port == 443) {
      EXPECT_EQ(url_origin(row.url), std::string("https://") + row.host);
    }
  }
  // Having a scheme is not enough: about:blank has the origin null above, but it names no host,
  // and parse_url demands one.
  for (const char* bad : {"about:blank", "/relative", "not a url", "https://"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_url(bad).ok());
  }
}

}  // namespace
}  // namespace quillor
