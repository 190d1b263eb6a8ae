/*
 * Carries fatal errors as Panic exceptions and reports them through one replaceable process-wide
 * hook. run_guarded catches what escapes its body, panic_info_from turns it into a PanicInfo, and
 * report_panic passes that to the hook, or to standard error while none is set.
 */
#include "runtime/panic.hpp"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace quillor {
namespace {

std::shared_mutex& hook_mutex() {
  static std::shared_mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

void fallback_report(const PanicInfo& info) {
  // Until the real hook is installed, keep at least one whole line on standard error.
  std::string line = "PANIC at " + info.file + ":" + std::to_string(info.line);
  if (info.payload) line += ": " + *info.payload;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

[[noreturn]] void panic(std::string message, std::source_location where) {
  throw Panic(PanicInfo{where.file_name(), where.line(), where.column(), std::move(message)});
}

void set_panic_hook(PanicHook hook) {
  std::unique_lock lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  // The shared lock is held while the hook runs, so reports may overlap but the hook cannot be
  // replaced under them. A hook must not call set_panic_hook, which needs the exclusive lock.
  std::shared_lock lock(hook_mutex());
  if (hook_slot()) {
    hook_slot()(info);
  } else {
    fallback_report(info);
  }
}

PanicInfo panic_info_from(std::exception_ptr escaped) {
  try {
    // Panic is caught before its base std::exception, otherwise its location would be lost. A null
    // pointer skips the rethrow and reaches the last return.
    if (escaped) std::rethrow_exception(escaped);
  } catch (const Panic& p) {
    return p.info();
  } catch (const std::exception& e) {
    return PanicInfo{"<unknown>", 0, 0, std::string(e.what())};
  } catch (...) {
    return PanicInfo{"<unknown>", 0, 0, std::nullopt};
  }
  return PanicInfo{"<unknown>", 0, 0, std::nullopt};
}

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(panic_info_from(std::current_exception()));
    return false;
  }
}

}  // namespace quillor
