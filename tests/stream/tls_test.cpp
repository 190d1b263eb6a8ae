// wss against the local gateway with a test CA made here, trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gateway/test_gateway.hpp"
#include "session_harness.hpp"

// POSIX leaves it to the program to declare this; it hands the child the environment of the test.
extern char** environ;

namespace quillor {
namespace {

namespace fs = std::filesystem;
namespace tg = test_gateway;

// Runs a program found through PATH with its output discarded, and returns true only for a normal
// exit with status 0. The arguments are taken by value because argv needs mutable pointers into
// strings that live until the spawn is done.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno, and there is no child
  // to wait for in this case.
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA and a server certificate for the name "localhost" only (no IP address).
class TestCa : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, since making keys and certificates for each test
  // would be wasted work. A failure is kept in ok_, and SetUp turns it into a skip.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("quillor-stream-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto p = [](const char* f) { return (dir_ / f).string(); };
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\n"
                                   "basicConstraints=CA:FALSE\n"
                                   "keyUsage=digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\n";
    // Three steps that build on each other: a self-signed CA, a server key with its signing
    // request, then the certificate signed by that CA. The && chain stops at the first failure,
    // and -nodes leaves the keys without a passphrase so nothing prompts.
    ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
               "/CN=Quillor Test CA"}) &&
          run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"}) &&
          run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
               p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile",
               p("ext.cnf")});
    if (ok_) ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "the openssl command could not make a test CA";
  }

  std::unique_ptr<tg::TestGateway> start(tg::ConnectionScript script) {
    tg::GatewayOptions o;
    o.fallback = std::move(script);
    o.tls = tg::TlsFiles{(dir_ / "server.pem").string(), (dir_ / "server.key").string()};
    auto gw = tg::TestGateway::start(std::move(o));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // here and null is returned.
    EXPECT_TRUE(gw.ok()) << (gw.ok() ? "" : gw.error().chain());
    return gw ? std::move(*gw) : nullptr;
  }

  static inline fs::path dir_;
  static inline bool ok_ = false;
};

TEST_F(TestCa, TrustedCertificateForTheHostName) {
  SessionHarness h;
  auto gw = start(tg::ConnectionScript::echo_final("klart"));
  h.open(test_config(gw->url("localhost")));
  h.send(StreamCommand::Audio{tagged_block(1)});
  h.send(StreamCommand::Commit{});
  ASSERT_TRUE(h.pump_until([&] { return h.count<StreamEvent::Final>() == 1; }));
  EXPECT_EQ(h.events.front(), StreamEvent(StreamEvent::Ready{}));
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());
  const auto c = gw->connections();
  // A single connection means that the handshake succeeded at the first attempt.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].authorization, "Bearer tok-123");
  EXPECT_EQ(c[0].binary_count(), 1u);
}

TEST_F(TestCa, CertificateNotNamingTheHostIsRefused) {
  SessionHarness h;
  auto gw = start(tg::ConnectionScript::echo_final("klart"));
  // The certificate names "localhost", not the address.
  h.open(test_config(gw->url("127.0.0.1")));
  ASSERT_TRUE(h.pump_until_events(1));
  // A refused certificate counts as a failed attempt to be retried, so End is needed to finish the
  // session.
  EXPECT_TRUE(h.events.front().is<StreamEvent::Reconnecting>());
  h.send(StreamCommand::End{});
  ASSERT_TRUE(h.pump_until_closed());
  const auto c = gw->connections();
  // The gateway lists the connection although TLS failed on it, which lets the checks below show
  // that no upgrade request came through.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].upgraded);
  EXPECT_TRUE(c[0].authorization.empty());  // the token never left the client
}

}  // namespace
}  // namespace quillor
