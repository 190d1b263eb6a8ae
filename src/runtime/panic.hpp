#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace quillor {

// What a fatal error reports: where it was raised and, when it is text, its message.
struct PanicInfo {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> payload;  // none when the payload was not text
};

// The exception that carries a fatal error up to the nearest boundary (thread entry, task, pool
// job), where it is reported through the panic hook. Never thrown for expected failures.
class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info) : info_(std::move(info)) {}
  const PanicInfo& info() const { return info_; }
  const char* what() const noexcept override {
    return info_.payload ? info_.payload->c_str() : "panic";
  }

 private:
  PanicInfo info_;
};

// Raises a fatal error with a text payload at the caller's location.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The process-wide panic hook. Installed once at start-up; until then a fallback writes the
// report to standard error. Thread-safe; may run on several threads at once.
using PanicHook = std::function<void(const PanicInfo&)>;
void set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info);

// Turns whatever escaped a boundary into a PanicInfo: a Panic keeps its location, any other
// exception becomes a text payload (std::exception::what) or a non-text payload.
PanicInfo panic_info_from(std::exception_ptr escaped);

// Runs `body`; a fatal error or an escaping exception is reported through the hook and
// swallowed. Answers false when something escaped. Use at every thread and job boundary.
bool run_guarded(const std::function<void()>& body);

// Exit status of the process when a fatal error ends it (main thread, failed start-up).
inline constexpr int kPanicExitStatus = 101;

}  // namespace quillor
