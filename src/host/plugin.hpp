#pragma once
// A host plug-in: initialised while the application is built, shut down after the loop, and
// answering its own "plugin:<name>|<command>" calls.

#include <string_view>

#include "runtime/result.hpp"

namespace quillor::host {

class App;
struct CommandCall;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // While the application is built, in registration order, before the event loop runs.
  virtual Result<void> initialize(App& app) = 0;
  // The loop has ended; release what the plug-in holds (sockets, grabs).
  virtual void shutdown() {}
  // "plugin:<name>|<command>" calls that passed the authority (main thread). False: not handled.
  virtual bool handle_command(CommandCall& /*call*/) { return false; }
};

}  // namespace quillor::host
