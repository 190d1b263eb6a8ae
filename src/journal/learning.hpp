#pragma once
// Field learning. On this platform a run does no learning: it looks the EHR system up, reports
// once that learning exists only on another platform, and ends. Around that: the run's token,
// the one slot of the running run and the last published state, the published "ehr://learn"
// states, and the learning flag and overlay at the end of a run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::journal {

inline constexpr std::string_view kLearnEvent = "ehr://learn";
inline constexpr std::string_view kLearningAlreadyRunning = "Lär in fält pågår redan.";
inline constexpr std::string_view kLearningUnsupported = "Stöds bara i Windows.";

struct LearnState {
  bool active = false;
  std::string ehr;
  std::string display_name;
  std::vector<std::string> headings;
  std::uint64_t index = 0;
  std::uint64_t learned = 0;
  std::optional<std::string> error;  // the key is left out when none
  friend bool operator==(const LearnState&, const LearnState&) = default;
};

OrderedJson to_json(const LearnState& state);

// The token of one run, shared by the slot and the run's thread and compared by identity.
struct LearnSession {
  std::atomic<bool> stop{false};
  std::atomic<bool> skip{false};
};

// The running run (at most one) and the last state published in this process, under one lock
// that is held only for these short changes and copies.
class LearnSlot {
 public:
  // Puts `session` in the slot; false when a run is there already.
  bool install(std::shared_ptr<LearnSession> session);
  // Removes the slot's session when it is `session`; answers whether it did.
  bool remove_if(const std::shared_ptr<LearnSession>& session);
  // Records a published state; an inactive one also ends whichever run is in the slot.
  void record(const LearnState& state);
  void set_skip();
  void set_stop();
  std::optional<LearnState> last() const;
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LearnSession> session_;
  std::optional<LearnState> last_;
};

}  // namespace quillor::journal
