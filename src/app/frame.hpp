#pragma once
// The application frame on the window shell: start-up, setup, tray, main window and run events,
// deep links, the second launch and the update loop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "runtime/result.hpp"

namespace quillor {

namespace core {
struct Core;
}
namespace wiring {
class CommandDispatcher;
class PauseItemSlot;
}  // namespace wiring

// The program's entry: installs logging and the panic hook, configures the shell and its
// plug-ins, builds the application context on its own thread and runs the event loop. Ends the
// process; never returns.
[[noreturn]] void run(std::vector<std::string> args);

// The shell's builder with the frame's plug-ins and handlers, as `run` configures it. Tests leave
// out the plug-ins that belong to one process alone.
struct FrameOptions {
  bool single_instance = true;
  bool global_shortcuts = true;
};
host::AppBuilder make_app_builder(std::vector<std::string> args, FrameOptions options = {});

// The shell's setup step (main thread, once): builds Core, the controller and the commands'
// context, which it hands to `commands`.
Result<void> setup_app(host::App& app, wiring::CommandDispatcher& commands);

// Tray icon and menu.
inline constexpr const char* kTrayId = "quillor-dictate-tray";
Result<void> build_tray(const host::App& app, const std::shared_ptr<core::Core>& core,
                        const std::shared_ptr<wiring::PauseItemSlot>& pause_item);
void on_tray_menu_event(const std::shared_ptr<core::Core>& core, const host::App& app,
                        const std::string& item_id);

// Run and window events.
void on_run_event(host::App& app, const host::RunEvent& event);
// On the main thread once its loop has ended: waits a paste's time at most for the injections in
// flight, serving the main context meanwhile, so a paste's restore is not cut off.
void finish_injections_before_exit();
void on_main_window_event(const host::Window& window, const host::WindowEvent& event);
void fit_web_app_webview(const host::Window& window);
void on_deep_link(const host::App& app, const host::Event& event);
void on_second_instance(const host::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Places the overlay centred near the bottom of its monitor (logical units); false when the
// window or its monitor cannot be found.
bool place_overlay(const host::App& app);

// True when one argument equals "--hidden" exactly.
bool started_hidden(const std::vector<std::string>& args);

}  // namespace quillor
