/*
 * Reads JSON objects by collecting a problem instead of stopping at it. Members are fetched
 * through an underlying reader that remembers which were read, the converters return a problem
 * text or nothing, and finish() turns the state into a result. Ask for each known key before
 * calling finish(), since a member still unread there is reported as unknown.
 */
#include "manifest/json_reader.hpp"

namespace quillor::manifest::detail {

ObjectReader::ObjectReader(const Json& value, std::string path)
    : path_(std::move(path)),
      reader_(value, "", nullptr, [path = path_](const BasicJsonFault<Json>& f) {
        return Error(path + "." + std::string(f.key) + ": missing");
      }) {
  if (!value.is_object()) fail(path_ + ": expected an object");
}

const Json* ObjectReader::take(std::string_view key) {
  auto v = reader_.member(key);
  if (!v) {
    fail(v.error().message());
    return nullptr;
  }
  return *v;
}

const Json* ObjectReader::optional_key(std::string_view key) {
  if (!reader_.is_object() || !reader_.has(key)) return nullptr;
  return take(key);
}

Result<void> ObjectReader::finish() const {
  if (problem_) return Err(*problem_);
  if (auto unknown = reader_.unread_member()) return Err(path_ + "." + *unknown + ": unknown key");
  return Ok();
}

namespace {

template <class T>
Problem convert(const Json& v, T& out, const std::string& path, std::string_view expected) {
  auto value = json_as<T>(v);
  if (!value) return path + ": expected " + std::string(expected);
  out = std::move(*value);
  return std::nullopt;
}

}  // namespace

Problem to_bool(const Json& v, bool& out, const std::string& path) {
  return convert(v, out, path, "a boolean");
}

Problem to_number(const Json& v, double& out, const std::string& path) {
  return convert(v, out, path, "a number");
}

Problem to_string(const Json& v, std::string& out, const std::string& path) {
  return convert(v, out, path, "a string");
}

Problem to_strings(const Json& v, std::vector<std::string>& out, const std::string& path) {
  if (!v.is_array()) return path + ": expected an array";
  out.clear();
  // Stops at the first bad element: ["a", 3] under path x gives "x[1]: expected a string" and
  // leaves "a" in out.
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto p = to_string(v[i], s, path + "[" + std::to_string(i) + "]")) return p;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

}  // namespace quillor::manifest::detail
