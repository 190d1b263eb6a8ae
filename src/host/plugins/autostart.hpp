#pragma once
// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop) that starts
// the program with the configured arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace quillor::host {

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args);
  std::string_view name() const override { return "autostart"; }
  Result<void> initialize(App& app) override;
  bool handle_command(CommandCall& call) override;

  Result<void> enable();
  Result<void> disable();
  bool is_enabled() const;
  std::filesystem::path entry_path() const;
  // The entry's text for the program at `executable`.
  std::string entry_text(const std::filesystem::path& executable) const;

 private:
  std::vector<std::string> args_;
  std::string identifier_;
};

}  // namespace quillor::host
