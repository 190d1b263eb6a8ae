// The standalone gateway program as end-to-end tests will start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/json.hpp"
#include "session_harness.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces, since inside one
// it would name a different variable.
extern char** environ;

namespace quillor {
namespace {

namespace fs = std::filesystem;

TEST(GatewayProgram, EchoFinalWithRecording) {
  const fs::path dir = fs::temp_directory_path() / ("quillor-gw-prog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string port_file = (dir / "port").string();
  const std::string record = (dir / "frames.jsonl").string();
  std::vector<std::string> args = {QUILLOR_TEST_GATEWAY_EXE, "--port-file", port_file,
                                   "--mode", "echo-final", "--final-text", "Hej då.",
                                   "--partial", "hej", "--record", record, "--exit-after", "60"};
  // These pointers reach into the strings of args, which must stay unchanged until the spawn. The
  // closing null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  SessionHarness h;
  // The gateway makes its port known through this file, so there is nothing to connect to before
  // it exists.
  ASSERT_TRUE(h.pump_until([&] { return fs::exists(port_file); }));
  int port = 0;
  std::ifstream(port_file) >> port;
  // A failed read leaves or sets the port to 0, which stops the test here.
  ASSERT_GT(port, 0);
  h.open(test_config("ws://127.0.0.1:" + std::to_string(port) + "/v1/stream"));
  h.send(StreamCommand::Audio{tagged_block(5, 4)});
  h.send(StreamCommand::Commit{});
  ASSERT_TRUE(h.pump_until([&] { return h.count<StreamEvent::Final>() == 1; }));
  // Sent after the final has arrived, which keeps the event order below fixed.
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());
  EXPECT_EQ(h.events, (std::vector<StreamEvent>{StreamEvent::Ready{}, StreamEvent::Partial{"hej"},
                                                StreamEvent::Final{"Hej då.", false},
                                                StreamEvent::Closed{}}));

  // The gateway records the connection's end once it has read the close; wait for that line
  // rather than racing the stop signal against it.
  ASSERT_TRUE(h.pump_until([&] {
    // The file is still growing, so each poll opens and reads it afresh.
    std::ifstream in(record);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("\"ended\"") != std::string::npos;
  }));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The gateway must handle the signal and exit with 0; a process killed by SIGTERM would not
  // count as exited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(record);
  std::vector<std::string> events;
  std::string line;
  while (std::getline(in, line)) {
    auto j = parse_json_strict(line);
    ASSERT_TRUE(j.ok()) << line;
    std::string e = j->value["event"].get<std::string>();
    // The recorded text is itself JSON inside a string, so it is parsed a second time to reach its
    // type.
    if (e == "text") e += ":" + parse_json_strict(j->value["text"].get<std::string>())->value["type"].get<std::string>();
    if (e == "binary") e += ":" + j->value["data"].get<std::string>();
    if (e == "request") e += ":" + j->value["authorization"].get<std::string>();
    events.push_back(e);
  }
  // The binary entry is Base64 for the bytes 05 00 four times, the block of four samples of value
  // 5 in little-endian order.
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "request:Bearer tok-123", "upgraded",
                                              "text:session.start", "binary:BQAFAAUABQA=",
                                              "text:audio.commit", "text:session.end", "ended"}));
  std::error_code ec;
  // With an error code passed in, failed cleanup does not throw and fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quillor
