#include "app/log_output.hpp"

#include <cstdlib>

namespace quillor {

log::OutputOptions log_options_from_env() {
  log::OutputOptions options;
  options.colours = log::colours_from_env(std::getenv("NO_COLOR"));
  options.filter = log::Filter::from_env_value(std::getenv(kLogFilterVariable));
  return options;
}

Result<void> install_log_output() { return log::install_output(log_options_from_env()); }

}  // namespace quillor
