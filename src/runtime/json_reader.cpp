/*
 * Cuts a JSON pointer at its last slash.
 */
#include "runtime/json_reader.hpp"

namespace quillor {

std::string_view json_pointer_parent(std::string_view pointer) {
  const auto slash = pointer.rfind('/');
  // "/a/b" gives "/a", a view into the caller's text.
  return slash == std::string_view::npos ? std::string_view() : pointer.substr(0, slash);
}

}  // namespace quillor
