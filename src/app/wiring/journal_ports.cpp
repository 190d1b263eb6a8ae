/*
 * Adapts the application's shared state, event bus and clipboard to the ports the journal is built
 * on. make_journal fills a JournalPorts with three private adapters, the caller's clipboard and a
 * config directory callback, then moves it into the new journal. Adapters that need Core lock it
 * afresh on each call; once it is gone, reads give defaults and writes do nothing.
 */
#include "app/wiring/journal_ports.hpp"

#include "app/config_dir.hpp"
#include "core/core.hpp"
#include "core/state_events.hpp"

namespace quillor::wiring {
namespace {

class CoreEhrSettings final : public journal::SettingsSource {
 public:
  explicit CoreEhrSettings(std::weak_ptr<core::Core> core) : core_(std::move(core)) {}
  EhrSettings ehr_settings() const override {
    auto core = core_.lock();
    if (!core) return {};
    // The lambda returns by value, so the caller gets a copy and no reference into the shared
    // settings.
    return core->settings.read([](const Settings& s) { return s.ehr; });
  }

 private:
  std::weak_ptr<core::Core> core_;
};

class AppEvents final : public journal::EventEmitter {
 public:
  explicit AppEvents(host::App app) : app_(std::move(app)) {}
  void emit(std::string_view event, const OrderedJson& payload) override {
    app_.emit(std::string(event), payload);
  }

 private:
  host::App app_;
};

class DictationFlags final : public journal::LearningFlags {
 public:
  explicit DictationFlags(std::weak_ptr<core::Core> core) : core_(std::move(core)) {}
  void set_learning_active(bool active) override {
    if (auto c = controller()) c->learning_active.store(active);
  }
  bool dictating() const override {
    auto c = controller();
    return c && c->dictating.load();
  }
  void set_overlay_visible(bool visible) override {
    if (auto c = controller()) core::set_overlay_visible(*c, visible);
  }

 private:
  // Hands out shared ownership, so the controller outlives the brief lock on Core; null when Core
  // is gone or has no controller.
  std::shared_ptr<core::DictationController> controller() const {
    auto core = core_.lock();
    return core ? core->dictation : nullptr;
  }
  std::weak_ptr<core::Core> core_;
};

}  // namespace

std::shared_ptr<journal::Journal> make_journal(
    const host::App& app, const std::shared_ptr<core::Core>& core,
    std::shared_ptr<platform::ClipboardService> clipboard) {
  journal::JournalPorts ports;
  ports.settings = std::make_shared<CoreEhrSettings>(core);
  ports.events = std::make_shared<AppEvents>(app);
  ports.flags = std::make_shared<DictationFlags>(core);
  ports.clipboard = std::move(clipboard);
  ports.config_dir = [] { return app_config_dir(); };
  return std::make_shared<journal::Journal>(std::move(ports));
}

}  // namespace quillor::wiring
