#pragma once
// A Journal over fake ports: settings held in memory, recorded events and flag changes, the fake
// clipboard, a temporary configuration directory, and learning runs that start only when the
// test lets them.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/clipboard_fake.hpp"
#include "journal/journal.hpp"

namespace quillor::journal::testing {

// One row of a reading-rules table: a text and whether the reader accepts it.
struct ReadingRow {
  const char* name;
  const char* json;
  bool ok;
};

// Reader takes the JSON text and returns a result with ok() and, on failure, error(). The error is
// touched only when the result failed.
template <class Reader>
void expect_reading(std::span<const ReadingRow> rows, Reader read) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = read(row.json);
    EXPECT_EQ(result.ok(), row.ok) << (result ? std::string() : result.error().chain());
  }
}

class FakeSettings final : public SettingsSource {
 public:
  EhrSettings ehr_settings() const override {
    if (on_read) on_read();  // a test's hold on whoever reads, outside the lock
    std::lock_guard lock(mutex_);
    return ehr_;
  }
  // Set before the journal is used.
  std::function<void()> on_read;
  void set_method(const std::string& ehr, TransferMethod method) {
    std::lock_guard lock(mutex_);
    ehr_.systems[ehr].method = method;
  }

 private:
  mutable std::mutex mutex_;
  EhrSettings ehr_;
};

struct EmittedEvent {
  std::string name;
  OrderedJson payload;
};

class FakeEvents final : public EventEmitter {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  // Returns a copy taken under the lock, so a test can go through it while another thread emits.
  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

class FakeFlags final : public LearningFlags {
 public:
  void set_learning_active(bool active) override { learning_active = active; }
  bool dictating() const override { return dictating_now; }
  void set_overlay_visible(bool visible) override {
    // exchange returns the previous value, so only real changes count: false to true adds one,
    // true again adds none. A test that assigns overlay_visible directly bypasses the counter.
    if (overlay_visible.exchange(visible) != visible) overlay_changes.fetch_add(1);
  }
  std::atomic<bool> learning_active{false};
  std::atomic<bool> dictating_now{false};
  std::atomic<bool> overlay_visible{false};
  std::atomic<int> overlay_changes{0};
};

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("quillor-journal-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // One object owns the directory; a copy would delete it while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    // A missing file reads as an empty string; use exists() to tell it from an empty file.
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};

struct JournalRig {
  JournalRig() {
    JournalPorts ports;
    ports.settings = settings;
    ports.events = events;
    ports.flags = flags;
    ports.clipboard = clipboards;
    ports.config_dir = [this]() -> Result<std::filesystem::path> {
      if (!has_config_dir) return Err("no platform config directory");
      return dir.path();
    };
    ports.start_thread = [this](std::function<void()> run) {
      if (thread_start_fails)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::lock_guard lock(runs_mutex);
      pending_runs.push_back(std::move(run));
    };
    journal = std::make_shared<Journal>(std::move(ports));
  }
  // Runs the learning runs started so far, on this thread, in order.
  void run_pending() {
    std::vector<std::function<void()>> runs;
    {
      std::lock_guard lock(runs_mutex);
      runs.swap(pending_runs);
    }
    for (auto& run : runs) run();
  }

  TempDir dir;
  bool has_config_dir = true;
  bool thread_start_fails = false;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeFlags> flags = std::make_shared<FakeFlags>();
  std::shared_ptr<fakes::FakeClipboardService> clipboards =
      std::make_shared<fakes::FakeClipboardService>();
  std::mutex runs_mutex;
  std::vector<std::function<void()>> pending_runs;
  // Declared last and so destroyed first, while the members its ports refer to are still alive.
  std::shared_ptr<Journal> journal;
};

}  // namespace quillor::journal::testing
