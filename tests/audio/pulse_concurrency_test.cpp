// The real audio layer used from several threads at once against a private PulseAudio server:
// device listing, captures (a preview's and a dictation's) and sounds side by side. Every call
// must answer within its bound, and nothing may be left running afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/microphones.hpp"
#include "audio/sounds.hpp"
#include "audio_test_support.hpp"
#include "platform/audio/audio_system_pulse.hpp"
#include "pulse_server.hpp"
#include "runtime/json.hpp"

namespace quillor::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PulseServer;

// What the worker threads share with the test; it outlives a test that gave up on a hung thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<std::size_t> made{0};
  std::atomic<std::size_t> finished_workers{0};
  std::atomic<std::int64_t> slowest_us{0};
  std::atomic<std::int64_t> slowest_list_us{0};

  // Runs one call, times it and checks it against its bound.
  template <class Call>
  void timed(const char* what, std::chrono::milliseconds bound, Call call,
             std::atomic<std::int64_t>* slowest_of_kind = nullptr) {
    const auto started = Clock::now();
    std::string error = call();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    made.fetch_add(1);
    raise(slowest_us, took.count());
    if (slowest_of_kind) raise(*slowest_of_kind, took.count());
    if (took > bound) error += " (took " + std::to_string(took.count() / 1000) + " ms)";
    if (!error.empty()) fail(std::string(what) + ": " + error);
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex);
    if (failures.size() < 20) failures.push_back(std::move(text));
  }
  static void raise(std::atomic<std::int64_t>& cell, std::int64_t value) {
    std::int64_t seen = cell.load();
    while (value > seen && !cell.compare_exchange_weak(seen, value)) {
    }
  }
};

// Threads of this process, by name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PulseConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "PulseAudio did not start";
    server_->use();
  }

  // Runs the workers side by side and waits for them all, at most `timeout`. A worker that
  // has not finished by then is left behind (detached) and the test fails.
  void run_workers(const std::shared_ptr<Calls>& calls, std::vector<std::function<void()>> workers,
                   std::chrono::seconds timeout) {
    std::vector<std::thread> threads;
    for (auto& work : workers) {
      threads.emplace_back([calls, work = std::move(work)] {
        work();
        calls->finished_workers.fetch_add(1);
      });
    }
    const bool all =
        poll_until([&] { return calls->finished_workers.load() == threads.size(); }, timeout);
    for (auto& t : threads) {
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    EXPECT_TRUE(all) << (threads.size() - calls->finished_workers.load())
                     << " workers still waiting after " << timeout.count() << " s";
    std::lock_guard lock(calls->mutex);
    for (const auto& f : calls->failures) ADD_FAILURE() << f;
  }

  // Starts a capture, waits for its first message and stops it; the error text, or empty.
  static std::string capture_once(std::shared_ptr<platform::AudioSystem> audio,
                                  CaptureOptions options) {
    auto [tx, rx] = make_queue<AudioMessage>();
    auto capture = start_audio_capture(std::move(audio), std::move(options),
                                       std::make_shared<GainCell>(1.0f), std::move(tx));
    if (!capture) return capture.error().chain();
    const auto first = test::collect(
        rx, [](const test::Collected&) { return true; }, 5s);
    stop_capture(std::move(*capture));
    if (first.messages.empty()) return "the capture delivered nothing";
    return {};
  }

  // Clients of this program still connected to the server.
  static std::size_t our_clients() {
    const std::string text = server_->client_output("pactl -f json list clients");
    auto list = OrderedJson::parse(text, nullptr, false);
    if (!list.is_array()) return 1000;  // unreadable: never counts as none
    std::size_t n = 0;
    for (const auto& client : list) {
      const auto props = client.value("properties", OrderedJson::object());
      if (props.value("application.name", "") == "quillor-dictate") ++n;
    }
    return n;
  }

  static PulseServer* server_;
  std::shared_ptr<platform::AudioSystem> audio_ = platform::make_pulse_audio_system();
};

PulseServer* PulseConcurrencyTest::server_ = nullptr;

// A settings page lists the microphones while a preview's capture opens the default input:
// every listing answers, and so does every capture start.
TEST_F(PulseConcurrencyTest, ListingAnswersWhileCapturesStart) {
  auto calls = std::make_shared<Calls>();
  auto audio = audio_;
  std::vector<std::function<void()>> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([calls, audio] {
      for (int i = 0; i < 30; ++i) {
        calls->timed("list_microphones", 5s, [&] {
          return list_microphones(*audio).empty() ? std::string("no microphones listed")
                                                  : std::string();
        });
      }
    });
  }
  workers.emplace_back([calls, audio] {
    for (int i = 0; i < 6; ++i) {
      calls->timed("preview capture", CAPTURE_START_TIMEOUT + 6s,
                   [&] { return capture_once(audio, CaptureOptions{}); });
    }
  });
  run_workers(calls, std::move(workers), 60s);
}

// Listing, the preview's and a dictation's captures and both sounds from several threads in
// random order, many rounds; afterwards no stream, connection or thread of the layer is left.
TEST_F(PulseConcurrencyTest, EverythingSideBySideAnswersAndLeavesNothingBehind) {
  const std::size_t threads_before = thread_names().size();
  auto calls = std::make_shared<Calls>();
  auto audio = audio_;
  using Action = std::function<void()>;
  const std::vector<Action> actions = {
      [calls, audio] {
        calls->timed(
            "list_microphones", 5s,
            [&] {
              return list_microphones(*audio).empty() ? std::string("no microphones listed")
                                                      : std::string();
            },
            &calls->slowest_list_us);
      },
      [calls, audio] {
        calls->timed("preview capture", CAPTURE_START_TIMEOUT + 6s,
                     [&] { return capture_once(audio, CaptureOptions{}); });
      },
      [calls, audio] {
        CaptureOptions dictation;
        dictation.device_name = "VirtualMic";
        dictation.noise_suppression = true;
        calls->timed("dictation capture", CAPTURE_START_TIMEOUT + 6s,
                     [&] { return capture_once(audio, dictation); });
      },
      [calls, audio] {
        calls->timed("start sound", 5s, [&] {
          beep_thread(*audio, BeepKind::Start, SoundTheme::Click);
          return std::string();
        });
      },
      [calls, audio] {
        calls->timed("default output", 5s, [&] {
          auto found = audio->default_output_device();
          if (!found) return found.error().chain();
          return *found ? std::string() : std::string("none found");
        });
      },
  };
  constexpr int kWorkers = 6;
  constexpr int kRounds = 40;
  std::vector<std::function<void()>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&actions, w] {
      std::mt19937 random(static_cast<std::uint32_t>(1234 + w));
      std::uniform_int_distribution<std::size_t> pick(0, actions.size() - 1);
      for (int round = 0; round < kRounds; ++round) actions[pick(random)]();
    });
  }
  // Sounds detached on threads of their own, as the program plays them.
  workers.emplace_back([audio] {
    for (int i = 0; i < 10; ++i) {
      play_beep(audio, BeepKind::Stop, SoundTheme::Chime);
      std::this_thread::yield();
    }
  });
  run_workers(calls, std::move(workers), 120s);

  std::cout << "stress calls: " << calls->made.load() << " calls\n"
            << "stress slowest answer: " << calls->slowest_us.load() / 1000 << " ms\n"
            << "stress slowest listing: " << calls->slowest_list_us.load() / 1000 << " ms\n";
  EXPECT_TRUE(poll_until([&] { return thread_names().size() == threads_before; }, 10s))
      << "threads left: " << testing::PrintToString(thread_names());
  EXPECT_TRUE(poll_until([] { return our_clients() == 0; }, 10s))
      << our_clients() << " connections of ours left on the server";
}

}  // namespace
}  // namespace quillor::audio
