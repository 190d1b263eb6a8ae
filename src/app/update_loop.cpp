#include "app/update_loop.hpp"

#include "bridge/update_ready.hpp"
#include "host/plugins/updater.hpp"
#include "runtime/log.hpp"

namespace quillor {
namespace {

constexpr std::string_view kRoot = "quillor_dictate_desktop";

class PluginUpdateService final : public UpdateService {
 public:
  explicit PluginUpdateService(host::Updater updater) : updater_(std::move(updater)) {}
  Result<std::optional<Found>> check() override {
    auto found = updater_.check();
    if (!found) return Err(std::move(found).error());
    if (!*found) return std::optional<Found>{};
    auto info = std::move(**found);
    Found out;
    out.version = info.version;
    // The closure uses this service's updater_, so it must be called while the service lives;
    // run_update_pass holds the service in `updater` until install has returned.
    out.install = [this, info] { return updater_.download_and_install(info); };
    return std::optional<Found>(std::move(out));
  }

 private:
  host::Updater updater_;
};

}  // namespace

std::optional<std::string> run_update_pass(const UpdateLoopDeps& deps,
                                           const std::optional<std::string>& waiting) {
  auto updater = deps.updater();
  if (!updater) {
    log::warn(kRoot, "updater unavailable: {}", updater.error().chain());
    return std::nullopt;
  }
  auto found = (*updater)->check();
  if (!found) {
    log::debug(kRoot, "update check failed: {}", found.error().chain());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  const std::string version = (*found)->version;
  // The service compares with the running version, so it keeps offering the installed update.
  if (waiting && host::compare_versions(version, *waiting).value_or(0) <= 0) return std::nullopt;
  log::info(kRoot, "update available — downloading version={}", version);
  if (auto installed = (*found)->install(); !installed) {
    log::warn(kRoot, "update install failed: {}", installed.error().chain());
    return std::nullopt;
  }
  log::info(kRoot, "update installed — awaiting restart version={}", version);
  bridge::set_update_ready(version);
  if (deps.emit) deps.emit("update://ready", OrderedJson{{"version", version}});
  return version;
}

Task<void> run_update_loop(UpdateLoopDeps deps) {
  co_await deps.clock->sleep_for(UPDATE_CHECK_DELAY);
  std::optional<std::string> waiting;
  for (;;) {
    std::optional<std::string> installed;
    const auto pass = [&deps, &waiting, &installed] { installed = run_update_pass(deps, waiting); };
    if (deps.blocking)
      co_await deps.blocking(pass);
    else
      pass();
    if (installed) waiting = std::move(installed);
    co_await deps.clock->sleep_for(UPDATE_CHECK_INTERVAL);
  }
}

Task<void> run_update_loop(host::App app) {
  static SteadyClock clock;
  UpdateLoopDeps deps;
  deps.clock = &clock;
  deps.updater = [app]() -> Result<std::unique_ptr<UpdateService>> {
    auto plugin = app.plugin<host::UpdaterPlugin>();
    if (!plugin) return Err("the updater plug-in is not installed");
    auto updater = plugin->updater();
    if (!updater) return Err(std::move(updater).error());
    return std::unique_ptr<UpdateService>(new PluginUpdateService(std::move(*updater)));
  };
  deps.emit = [app](const std::string& event, const OrderedJson& payload) {
    app.emit(event, payload);
  };
  Runtime* runtime = &app.runtime();
  deps.blocking = [runtime](std::function<void()> job) -> Task<void> {
    co_await runtime->run_blocking(std::move(job));
  };
  co_await run_update_loop(std::move(deps));
}

}  // namespace quillor
