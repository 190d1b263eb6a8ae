// Command-scheme body decoding, as a worker does it for every page call, against member count:
//   decode_ms_<n>_members: a set_settings body whose settings object has n unknown members
//     (median of 5 runs), or the refusal when the body is over the limit
//   decode_us_per_member_<n>: the same per member, which stays flat when the cost is linear
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/command_request.hpp"

namespace {

std::string body_with_members(std::size_t n) {
  std::string body = R"({"settings":{)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += "}}";
  return body;
}

}  // namespace

int main() {
  for (std::size_t n : {10000u, 100000u, 1000000u}) {
    const std::string body = body_with_members(n);
    std::vector<double> runs;
    bool refused = false;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto args = quillor::host::decode_command_body("set_settings", body);
      runs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      refused = !args.ok();
    }
    std::sort(runs.begin(), runs.end());
    std::printf("body_bytes_%zu_members: %zu bytes\n", n, body.size());
    std::printf("decode_ms_%zu_members: %.2f ms%s\n", n, runs[2],
                refused ? " (refused: too large)" : "");
    std::printf("decode_us_per_member_%zu: %.3f us\n", n,
                runs[2] * 1000.0 / static_cast<double>(n));
  }
  return 0;
}
