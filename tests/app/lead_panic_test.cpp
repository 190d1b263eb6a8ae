/*
 * Checks how a fatal error is worded, where it is reported and what it ends: the thread it
 * happened on or the whole process. The log output and the panic hook are shared by the whole
 * process, so tests that set them here also reset them. Standard error is captured at descriptor
 * level.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/panic_hook.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"

namespace quillor {
namespace {

TEST(DescribePanic, TextAndOtherPayloads) {
  PanicInfo text{"src/core/session.cpp", 10, 5, std::string("index out of range")};
  EXPECT_EQ(describe_panic(text), "panicked at src/core/session.cpp:10:5:\nindex out of range");
  // Without a text the trailing colon and line break are left out too.
  PanicInfo other{"src/core/session.cpp", 10, 5, std::nullopt};
  EXPECT_EQ(describe_panic(other), "panicked at src/core/session.cpp:10:5");
}

// Runs `body` with standard error captured into a pipe.
std::string capture_stderr(const std::function<void()>& body) {
  // Text buffered earlier must reach the real standard error before descriptor 2 is swapped.
  std::fflush(stderr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(2);
  dup2(fds[1], 2);
  // Nothing reads the pipe until `body` returns, so its output has to fit into the pipe's buffer.
  body();
  std::fflush(stderr);
  // Restoring descriptor 2 closes one write end and close(fds[1]) the other. With either still
  // open, the read loop below would block instead of seeing the end.
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(PanicHook, LogsAndWritesStandardErrorEvenWhenTheFilterIsEmpty) {
  std::vector<std::string> lines;
  // nullptr stands for a filter that is not set, "" for one set to nothing.
  auto install = [&](const char* filter) {
    log::uninstall_output();
    lines.clear();
    ASSERT_TRUE(log::install_output_to({false, log::Filter::from_env_value(filter)},
                                       [&](std::string_view l) { lines.emplace_back(l); })
                    .ok());
  };
  PanicInfo info{"lib.cpp", 10, 5, std::string("boom")};
  install(nullptr);
  auto err = capture_stderr([&] { panic_hook(info); });
  EXPECT_EQ(err, "PANIC at lib.cpp:10: panicked at lib.cpp:10:5:\nboom\n");
  ASSERT_EQ(lines.size(), 1u);
  // The log line keeps the event on one line: its line break is written as \n.
  EXPECT_NE(
      lines[0].find(
          "ERROR quillor_dictate_desktop: PANIC at lib.cpp:10: panicked at lib.cpp:10:5:\\nboom\n"),
      std::string::npos)
      << lines[0];

  // Standard error does not depend on the filter: the same report appears there while the log
  // stays empty.
  install("");
  err = capture_stderr([&] { panic_hook(info); });
  EXPECT_EQ(err, "PANIC at lib.cpp:10: panicked at lib.cpp:10:5:\nboom\n");
  EXPECT_TRUE(lines.empty()) << "an empty filter logs nothing";
  log::uninstall_output();
}

TEST(PanicHook, FatalErrorOnAThreadIsReportedAndEndsOnlyThatThread) {
  log::uninstall_output();
  set_panic_hook(&panic_hook);
  auto err = capture_stderr([] {
    // At 36 characters the name exceeds the 15 that Linux keeps for a thread, and starting the
    // thread must still succeed.
    auto t = spawn_thread("quillor-test-thread-with-a-long-name", [] { panic("worker failed"); });
    ASSERT_TRUE(t.ok());
    // Joined inside the capture, so the report is written before standard error is restored.
    t->join();
  });
  EXPECT_NE(err.find("PANIC at "), std::string::npos);
  EXPECT_NE(err.find("lead_panic_test.cpp"), std::string::npos);
  EXPECT_NE(err.find(":\nworker failed\n"), std::string::npos) << err;
  set_panic_hook(nullptr);
}

// EXPECT_EXIT runs its statement in a child process, so neither the installed hook nor the exit
// affects this one. The exception there escapes a plain std::thread, not one from spawn_thread.
TEST(PanicHook, StartUpThreadWithLargeStackAndExitStatus) {
  // A fatal error ends the whole process with status 101 when it reaches the main thread.
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "PANIC at");
  bool ran = false;
  // Asks for 8 MiB (8388608 bytes) of stack. `ran` is captured by reference and read only after
  // join(), which makes the thread's write visible.
  auto t = spawn_thread(
      "ctx-builder", [&] { ran = true; }, 8 * 1024 * 1024);
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quillor
