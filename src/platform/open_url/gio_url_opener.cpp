/*
 * Hands an http(s) address to the desktop's default handler after the prefix check, and turns
 * GIO's failure message into the returned error.
 */
#include "platform/open_url/gio_url_opener.hpp"

#include <gio/gio.h>

namespace quillor::platform {

Result<void> check_openable(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return Err("only http(s) URLs can be opened");
  return Ok();
}

Result<void> GioUrlOpener::open(const std::string& url) {
  if (auto openable = check_openable(url); !openable) return openable;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the URL could not be opened";
    if (error) g_error_free(error);
    return Err(text);
  }
  return Ok();
}

}  // namespace quillor::platform
