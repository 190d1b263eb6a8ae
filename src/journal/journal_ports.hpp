#pragma once
// What the journal needs of the rest of the program, as small interfaces. The program fills them
// with adapters over Core, the window shell and the platform clipboard; the tests with fakes.
//
// Thread contract: every port may be called from any thread (the dispatcher's thread, the
// blocking-work pool, a learning run's thread), by several callers at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/clipboard/clipboard.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "settings/settings.hpp"

namespace quillor::journal {

// The settings record of the shared state.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // A copy of the member "ehr", taken under the settings read lock, which is released at once.
  virtual EhrSettings ehr_settings() const = 0;
};

// The window shell's event bus.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // An event to every window; a failure is dropped.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
};

// The dictation controller's flags and the overlay window, as field learning uses them.
class LearningFlags {
 public:
  virtual ~LearningFlags() = default;
  virtual void set_learning_active(bool active) = 0;
  virtual bool dictating() const = 0;
  // Shows or hides the overlay only when its visibility changes; a failure is dropped.
  virtual void set_overlay_visible(bool visible) = 0;
};

struct JournalPorts {
  std::shared_ptr<SettingsSource> settings;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<LearningFlags> flags;
  // The general clipboard; none (or a failing open) means none is available.
  std::shared_ptr<platform::ClipboardService> clipboard;
  // The application configuration directory (formed afresh by every reader).
  std::function<Result<std::filesystem::path>()> config_dir;
  // Starts `run` on a thread of its own that nobody joins. Empty: a detached std::thread.
  std::function<void(std::function<void()> run)> start_thread;
};

}  // namespace quillor::journal
