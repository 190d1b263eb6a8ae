/*
 * Seeds the gain cell from the settings before the record is moved away; the member order in Core
 * keeps that sequence.
 */
#include "core/core.hpp"

namespace quillor::core {

Core::Core(CoreInit init)
    : settings_path(std::move(init.settings_path)),
      injection(std::move(init.injection)),
      mic_gain(std::make_shared<audio::GainCell>(static_cast<float>(init.settings.mic_gain))),
      settings(std::move(init.settings)) {}

}  // namespace quillor::core
