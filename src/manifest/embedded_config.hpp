#pragma once

#include <string_view>

// The build-time configuration texts from config/, compiled into the program (generated source).
namespace quillor::manifest::embedded {

std::string_view app_configuration_json();  // update host and key of the build filled in
std::string_view app_permissions_json();    // config/permissions/app-acl.json
std::string_view shell_permissions_json();  // config/permissions/shell-and-plugins.json
std::string_view local_windows_json();      // config/capabilities/local-windows.json
std::string_view web_app_json();            // config/capabilities/web-app.json

}  // namespace quillor::manifest::embedded
