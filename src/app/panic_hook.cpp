#include "app/panic_hook.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/log.hpp"

namespace quillor {

std::string describe_panic(const PanicInfo& info) {
  std::string text = "panicked at " + info.file + ":" + std::to_string(info.line) + ":" +
                     std::to_string(info.column);
  if (info.payload) text += ":\n" + *info.payload;
  return text;
}

void panic_hook(const PanicInfo& info) {
  const std::string location = info.file + ":" + std::to_string(info.line);
  const std::string description = describe_panic(info);
  log::error(kRootTarget, "PANIC at {}: {}", location, description);
  // One whole write under stderr's lock, so panics on two threads never interleave.
  const std::string line = "PANIC at " + location + ": " + description + "\n";
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

void install_panic_hook() {
  set_panic_hook(&panic_hook);
  // Anything that escapes every boundary ends the process like a fatal error on the main thread.
  std::set_terminate([] {
    report_panic(panic_info_from(std::current_exception()));
    std::_Exit(kPanicExitStatus);
  });
}

}  // namespace quillor
