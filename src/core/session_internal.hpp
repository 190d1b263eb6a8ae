#pragma once
// Slot helpers shared by the controller's source files.

#include <cstdint>
#include <optional>

#include "core/dictation_controller.hpp"

namespace quillor::core {

enum class SlotView { other, recording, finishing };

// Takes the session with this id out of the slot (only in `only_in` when given) and ends it as
// finish_session does; answers whether it was there.
Task<bool> take_and_finish(DictationHandle core, std::uint64_t id,
                           std::optional<SessionPhase> only_in);

// Whether the slot holds the session with this id, and in which phase.
Task<SlotView> look_at_slot(DictationHandle core, std::uint64_t id);

}  // namespace quillor::core
