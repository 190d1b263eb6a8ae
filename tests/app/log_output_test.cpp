// GLib's log records (GTK, WebKitGTK, GIO and AppIndicator log through it) land in our log output
// under our filter instead of on standard error in GLib's own format.
#include "app/log_output.hpp"

#include <glib-object.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillor {
namespace {

class GlibLogBridge : public ::testing::Test {
 protected:
  void install(const char* filter) {
    log::uninstall_output();
    ASSERT_TRUE(install_log_output_to({false, log::Filter::from_env_value(filter)},
                                      [this](std::string_view l) { lines_.emplace_back(l); }));
  }
  void TearDown() override { log::uninstall_output(); }
  std::vector<std::string> lines_;
};

TEST_F(GlibLogBridge, RecordsComeThroughOurFilterWithTheirDomainAsTarget) {
  struct Row {
    const char* name;
    const char* filter;
    std::vector<std::string> shown;  // the part of each line after the time stamp
  };
  const Row rows[] = {
      {"info shows warnings and messages, not debug",
       nullptr,
       {"ERROR GLib-GObject: g_object_unref: assertion 'G_IS_OBJECT (object)' failed",
        " WARN QuillorTest: geometry\\nERROR forged", " INFO QuillorTest: message"}},
      {"a directive for the domain",
       "error,QuillorTest=debug",
       {"ERROR GLib-GObject: g_object_unref: assertion 'G_IS_OBJECT (object)' failed",
        " WARN QuillorTest: geometry\\nERROR forged", " INFO QuillorTest: message",
        "DEBUG QuillorTest: detail"}},
      {"set but empty logs nothing", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lines_.clear();
    install(row.filter);
    ::testing::internal::CaptureStderr();
    // A real library record: GObject's own precondition check.
    g_object_unref(nullptr);
    g_log("QuillorTest", G_LOG_LEVEL_WARNING, "geometry\nERROR forged");
    g_log("QuillorTest", G_LOG_LEVEL_MESSAGE, "message");
    g_log("QuillorTest", G_LOG_LEVEL_DEBUG, "detail");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing in GLib's own format";
    std::vector<std::string> shown;
    for (const auto& line : lines_) {
      ASSERT_GT(line.size(), 28u);
      EXPECT_EQ(line[26], 'Z') << line;
      shown.push_back(line.substr(28, line.size() - 29));
    }
    EXPECT_EQ(shown, row.shown);
  }
}

}  // namespace
}  // namespace quillor
