#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/config_dir.hpp"
#include "app/frame.hpp"
#include "app/log_output.hpp"
#include "app/panic_hook.hpp"
#include "app/shell_context.hpp"
#include "app/wiring/command_shell.hpp"
#include "bridge/commands.hpp"
#include "host/plugins/autostart.hpp"
#include "host/plugins/deep_link.hpp"
#include "host/plugins/global_shortcut.hpp"
#include "host/plugins/single_instance.hpp"
#include "host/plugins/updater.hpp"
#include "hotkey/hotkey.hpp"
#include "manifest/app_context.hpp"
#include "runtime/panic.hpp"
#include "runtime/thread.hpp"

namespace quillor {
namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

// _Exit runs no static destructors or atexit handlers and need not flush stdio, hence the two
// flushes before it.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Builds the application context on a thread of its own with an 8 MiB stack.
std::shared_ptr<manifest::AppContext> build_context_on_thread() {
  auto result = std::make_shared<std::shared_ptr<manifest::AppContext>>();
  auto thread = spawn_thread(
      "create-app-ctx",
      [result] { *result = std::make_shared<manifest::AppContext>(manifest::build_app_context()); },
      kContextStackSize);
  if (!thread)
    panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error().chain()));
  thread->join();
  if (!*result) {
    std::fputs("creating the generated application context panicked\n", stderr);
    end_process(kPanicExitStatus);
  }
  return *result;
}

void run_inner(std::vector<std::string> args) {
  // Set before the builder and the context are made, so that a panic in those steps already goes
  // through panic_hook.
  install_panic_hook();
  host::AppBuilder builder = make_app_builder(std::move(args));
  auto context = build_context_on_thread();
  auto app = builder.build(make_shell_context(context));
  if (!app) panic(fmt::format("error while building Quillor: {}", app.error().chain()));
  // setup_app fetches the context from this registry by its type.
  app->manage(context);
  const int code = app->run(on_run_event);
  end_process(code);
}

}  // namespace

host::AppBuilder make_app_builder(std::vector<std::string> args, FrameOptions options) {
  host::AppBuilder builder;
  builder.args(std::move(args));
  builder.runtime(std::make_shared<Runtime>());
  if (options.single_instance) {
    builder.plugin(std::make_shared<host::SingleInstancePlugin>(
        [](host::App& app, std::vector<std::string> argv, std::string cwd) {
          on_second_instance(app, argv, cwd);
        },
        [] { return app_config_dir(); }));
  }
  builder.plugin(std::make_shared<host::AutostartPlugin>(std::vector<std::string>{"--hidden"}));
  builder.plugin(std::make_shared<host::UpdaterPlugin>());
  builder.plugin(std::make_shared<host::DeepLinkPlugin>());
  if (options.global_shortcuts) {
    builder.plugin(std::make_shared<host::GlobalShortcutPlugin>(
        [](host::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state) {
          hotkey::on_global_shortcut(app.state<hotkey::HotkeyHost>(), shortcut, state);
        }));
  }
  // Commands run on the context that setup builds.
  auto commands = std::make_shared<wiring::CommandDispatcher>();
  builder.invoke_handler([commands](host::CommandCall& call) { return (*commands)(call); });
  builder.setup([commands](host::App& app) { return setup_app(app, *commands); });
  builder.on_window_event(on_main_window_event);
  return builder;
}

void run(std::vector<std::string> args) {
  if (auto installed = install_log_output(); !installed) {
    std::fprintf(stderr, "the log output cannot be installed: %s\n",
                 installed.error().chain().c_str());
    end_process(kPanicExitStatus);
  }
  // On the normal path run_inner ends the process with the event loop's code; false means that a
  // panic cut it short.
  if (!run_guarded([&] { run_inner(std::move(args)); })) end_process(kPanicExitStatus);
  end_process(0);
}

}  // namespace quillor
