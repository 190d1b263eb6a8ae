#include "manifest/json_reader.hpp"

namespace quillor::manifest::detail {

ObjectReader::ObjectReader(const Json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) fail(path_ + ": expected an object");
}

const Json* ObjectReader::take(std::string_view key) {
  if (!value_.is_object()) return nullptr;
  const auto it = value_.find(key);
  if (it == value_.end()) {
    fail(path_ + "." + std::string(key) + ": missing");
    return nullptr;
  }
  seen_.emplace(key);
  return &*it;
}

const Json* ObjectReader::optional_key(std::string_view key) {
  if (!value_.is_object() || !value_.contains(key)) return nullptr;
  return take(key);
}

Result<void> ObjectReader::finish() const {
  if (problem_) return Err(*problem_);
  for (const auto& [key, v] : value_.items()) {
    if (!seen_.contains(key)) return Err(path_ + "." + key + ": unknown key");
  }
  return Ok();
}

Problem to_bool(const Json& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return path + ": expected a boolean";
  out = v.get<bool>();
  return std::nullopt;
}

Problem to_number(const Json& v, double& out, const std::string& path) {
  if (!v.is_number()) return path + ": expected a number";
  out = v.get<double>();
  return std::nullopt;
}

Problem to_string(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return path + ": expected a string";
  out = v.get<std::string>();
  return std::nullopt;
}

Problem to_strings(const Json& v, std::vector<std::string>& out, const std::string& path) {
  if (!v.is_array()) return path + ": expected an array";
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto p = to_string(v[i], s, path + "[" + std::to_string(i) + "]")) return p;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

}  // namespace quillor::manifest::detail
