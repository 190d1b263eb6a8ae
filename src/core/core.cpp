#include "core/core.hpp"

namespace quillor {

Core::Core(CoreInit init)
    : app_handle(std::move(init.app_handle)),
      settings_path(std::move(init.settings_path)),
      injection(std::move(init.injection)),
      mic_gain(std::make_shared<audio::GainCell>(static_cast<float>(init.settings.mic_gain))),
      settings(std::move(init.settings)),
      hotkeys(std::make_unique<CoreHotkeys>(*this)) {}

}  // namespace quillor
