#include "injection/in_flight_wait.hpp"

#include <algorithm>

#include "injection/input_suppression.hpp"

namespace quillor::injection {

bool wait_for_injections(std::chrono::milliseconds limit, const Serve& serve,
                         std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (INJECTIONS_IN_FLIGHT.load() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    serve(std::min(left, step));
  }
  return true;
}

}  // namespace quillor::injection
