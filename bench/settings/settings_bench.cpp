// What a set_settings page call costs before its side effects, against the size of its body:
// the body parsed as the command scheme parses it, the settings object read, normalised and
// written back as the file text. The settings object carries N unknown members.
//   set_settings_<N>_members_<outcome>_ms: median time of one call (outcome: accepted, or the
//     bound that refused it)
//   set_settings_<N>_members_body_bytes: the body's size
//   set_settings_<N>_members_us_per_member: the call's time per member of the body
//   parse_unbounded_<N>_members_ns_per_member: the parser alone with the member bound lifted,
//     per member; flat when parsing is linear
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "settings/settings.hpp"

namespace {

using Steady = std::chrono::steady_clock;

std::string body_with(std::size_t unknown_members) {
  std::string body = R"({"settings":{"hotkey":"right_ctrl","mode":"push")";
  body.reserve(body.size() + unknown_members * 16);
  for (std::size_t i = 0; i < unknown_members; ++i) {
    body += ",\"unknownMember";
    body += std::to_string(i);
    body += "\":1";
  }
  return body + "}}";
}

// One call: the outcome's name.
const char* page_call(const std::string& body) {
  auto parsed = quillor::parse_json_strict(body);
  if (!parsed) return "refused_by_member_bound";
  const auto& args = parsed->value;
  const auto it = args.find("settings");
  if (it == args.end()) return "refused";
  auto settings = quillor::read_settings_map(*it);
  if (!settings) return "refused_by_unknown_member_bound";
  quillor::normalize_settings(*settings);
  const std::string text = quillor::settings_to_file_text(*settings);
  return text.empty() ? "refused" : "accepted";
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  for (const std::size_t n : {100u, 300u, 1000u, 10000u, 100000u, 1000000u}) {
    const std::string body = body_with(n);
    const char* outcome = page_call(body);
    const double ms = median_ms(n >= 100000 ? 5 : 21, [&] { page_call(body); });
    std::printf("set_settings_%zu_members_%s_ms: %.3f ms\n", n, outcome, ms);
    std::printf("set_settings_%zu_members_body_bytes: %zu bytes\n", n, body.size());
    std::printf("set_settings_%zu_members_us_per_member: %.3f us\n", n,
                ms * 1e3 / static_cast<double>(n));
  }
  for (const std::size_t n : {10000u, 100000u, 1000000u}) {
    const std::string body = body_with(n);
    const quillor::JsonParseOptions unbounded{.max_object_members = n + 16};
    const double ms = median_ms(5, [&] {
      if (!quillor::parse_json_strict(body, unbounded)) std::printf("parse failed\n");
    });
    std::printf("parse_unbounded_%zu_members_ns_per_member: %.1f ns\n", n,
                ms * 1e6 / static_cast<double>(n));
  }
  return 0;
}
