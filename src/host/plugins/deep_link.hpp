#pragma once
// Deep links: a URL of one of the configured schemes opened by the desktop starts the program
// (a .desktop entry with MimeType=x-scheme-handler/<scheme>); the URL reaches the running
// instance through the single-instance hand-over and is emitted as "deep-link://new-url" with
// the JSON array of URLs.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace quillor::host {

class DeepLinkPlugin : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  Result<void> initialize(App& app) override;
  bool handle_command(CommandCall& call) override;

  // Writes the handler entry for every configured scheme and makes it the user's default for
  // them (through GIO's MIME associations).
  Result<void> register_schemes();
  // Emits the URLs of our schemes among `args`; nothing when there are none.
  void handle_arguments(const std::vector<std::string>& args);
  std::vector<std::string> schemes() const { return schemes_; }
  std::optional<std::vector<std::string>> current() const;

  // The URLs of `schemes` among `args`, in order.
  static std::vector<std::string> links_in(const std::vector<std::string>& args,
                                           const std::vector<std::string>& schemes);

 private:
  App app_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace quillor::host
