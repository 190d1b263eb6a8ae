#pragma once
// The shell's names for the one URL layer (runtime/url.hpp), for code that still says host::.

#include "runtime/url.hpp"

namespace quillor::host {

using quillor::parse_absolute_url;
using quillor::ParsedUrl;
using quillor::resolve_path_reference;
using quillor::url_origin;

}  // namespace quillor::host
