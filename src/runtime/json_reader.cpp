/*
 * Looks up JSON pointers among the repeated keys and cuts a pointer down to its parent.
 */
#include "runtime/json_reader.hpp"

namespace quillor {

RepeatedKeys::RepeatedKeys(std::vector<std::string> pointers) : ordered_(std::move(pointers)) {
  set_.reserve(ordered_.size());
  for (const auto& p : ordered_) set_.insert(p);
}

bool RepeatedKeys::contains(std::string_view pointer) const {
  return !set_.empty() && set_.find(pointer) != set_.end();
}

// "/a/b" gives "/a", and "/a" gives "", as does a pointer without a slash.
std::string_view json_pointer_parent(std::string_view pointer) {
  const auto slash = pointer.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : pointer.substr(0, slash);
}

}  // namespace quillor
