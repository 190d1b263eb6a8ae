#pragma once
// The web context that every view of the shell shares, made with memory limits that keep its web
// processes from holding on to what they no longer need.

#include <webkit2/webkit2.h>

namespace quillor::host {

// A new context; the caller keeps it for the process.
WebKitWebContext* new_web_context();

}  // namespace quillor::host
