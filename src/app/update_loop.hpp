#pragma once
// The update loop: 20 s after start, then every six hours, asks the updater for a newer version,
// installs it, notes it in UPDATE_READY and tells the pages with "update://ready". The running
// process stays on its version until it restarts, so the service goes on offering what is already
// installed: only a version newer than the one waiting for the restart is downloaded again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor {

inline constexpr std::chrono::seconds UPDATE_CHECK_DELAY{20};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// What one pass needs of the updater plug-in.
class UpdateService {
 public:
  struct Found {
    std::string version;
    std::function<Result<void>()> install;
  };
  virtual ~UpdateService() = default;
  // None when nothing newer exists.
  virtual Result<std::optional<Found>> check() = 0;
};

struct UpdateLoopDeps {
  Clock* clock = nullptr;
  // Obtains the updater (step 1 of a pass); its error is "updater unavailable".
  std::function<Result<std::unique_ptr<UpdateService>>()> updater;
  std::function<void(const std::string& event, const OrderedJson& payload)> emit;
  // Runs one pass's blocking work off the runtime's workers; empty: inline.
  std::function<Task<void>(std::function<void()>)> blocking;
};

// One pass (blocking): check, download and install, note the version and emit. `waiting` is the
// version an earlier pass installed; an offer not newer than it is passed over. Answers the
// version installed by this pass.
std::optional<std::string> run_update_pass(const UpdateLoopDeps& deps,
                                           const std::optional<std::string>& waiting = {});

// Never returns.
Task<void> run_update_loop(UpdateLoopDeps deps);

// The loop on the shell: the updater plug-in, the event bus and the runtime's blocking pool.
Task<void> run_update_loop(host::App app);

}  // namespace quillor
