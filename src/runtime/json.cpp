#include "runtime/json.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace quillor {
namespace {

// Builds the value itself (instead of nlohmann's DOM parser) to see repeated keys and to bound
// the nesting depth before anything deep is allocated.
class StrictSax {
 public:
  StrictSax(OrderedJson& root, std::vector<std::string>& duplicates, std::size_t max_depth)
      : root_(root), duplicates_(duplicates), max_depth_(max_depth) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool v) { return place(v) != nullptr; }
  bool number_integer(std::int64_t v) { return place(v) != nullptr; }
  bool number_unsigned(std::uint64_t v) { return place(v) != nullptr; }
  bool number_float(double v, const std::string&) { return place(v) != nullptr; }
  bool string(std::string& v) { return place(std::move(v)) != nullptr; }
  bool binary(OrderedJson::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  bool end_object() {
    close();
    return true;
  }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_array() {
    close();
    return true;
  }
  bool key(std::string& k) {
    auto& top = stack_.back();
    if (!top.keys.insert(k).second) duplicates_.push_back(pointer_with(k));
    top.pending_key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }

 private:
  struct Frame {
    OrderedJson* node;
    std::unordered_set<std::string> keys;
    std::string pending_key;
    std::string token;  // this container's key or index in its parent
  };

  static std::string escape_token(const std::string& t) {
    std::string out;
    for (char c : t) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
    return out;
  }
  std::string pointer_with(const std::string& last) const {
    std::string p;
    for (std::size_t i = 1; i < stack_.size(); ++i) p += "/" + escape_token(stack_[i].token);
    return p + "/" + escape_token(last);
  }

  OrderedJson* place(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto& top = stack_.back();
    if (top.node->is_object()) {
      auto& slot = (*top.node)[top.pending_key];
      slot = std::move(v);
      return &slot;
    }
    top.node->push_back(std::move(v));
    return &top.node->back();
  }
  bool open(OrderedJson container) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    std::string token;
    if (!stack_.empty()) {
      const auto& top = stack_.back();
      token = top.node->is_object() ? top.pending_key : std::to_string(top.node->size());
    }
    OrderedJson* node = place(std::move(container));
    stack_.push_back(Frame{node, {}, {}, std::move(token)});
    return true;
  }
  void close() { stack_.pop_back(); }

  OrderedJson& root_;
  std::vector<std::string>& duplicates_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
};

std::string position_text(std::string_view text, std::size_t pos) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

Result<ParsedJson> parse_json_strict(std::string_view text, JsonParseOptions options) {
  if (text.empty()) return Err("invalid JSON: empty text");
  // nlohmann skips a UTF-8 byte-order mark silently; we do not accept one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Err("invalid JSON at line 1 column 1: unexpected byte-order mark");
  }
  ParsedJson out;
  StrictSax sax(out.value, out.duplicate_keys, options.max_depth);
  const bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                         OrderedJson::input_format_t::json, true);
  if (!ok) {
    if (sax.too_deep())
      return Err(fmt::format("invalid JSON: nesting deeper than {}", options.max_depth));
    const auto pos = sax.error_position() == 0 ? 0 : sax.error_position() - 1;
    return Err("invalid JSON at " + position_text(text, pos));
  }
  if (options.reject_duplicate_keys && !out.duplicate_keys.empty()) {
    return Err("invalid JSON: duplicate key at " + out.duplicate_keys.front());
  }
  return out;
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::object:
      return "a map";
    case OrderedJson::value_t::array:
      return "a sequence";
    case OrderedJson::value_t::string:
      return "a string";
    case OrderedJson::value_t::boolean:
      return "a boolean";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return "an integer";
    case OrderedJson::value_t::number_float:
      return "a floating point number";
    default:
      return "a value";
  }
}

}  // namespace quillor
