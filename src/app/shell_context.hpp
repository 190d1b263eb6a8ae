#pragma once
// What the shell takes from the application context: the declared windows, the permission
// authority, the local pages, the default icon and the plug-in settings.

#include <memory>

#include "host/app.hpp"
#include "manifest/app_context.hpp"

namespace quillor {

host::ShellContext make_shell_context(const std::shared_ptr<manifest::AppContext>& context);

// A declared window as the shell creates it.
host::WindowOptions window_options_from(const manifest::WindowDeclaration& declaration);

}  // namespace quillor
