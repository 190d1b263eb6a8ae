#include "runtime/json.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace quillor {
namespace {

// Builds the value itself (instead of nlohmann's DOM parser) to see repeated keys and to bound
// the nesting depth and member counts before anything large is allocated. Each open object keeps
// a hash index of its keys, so placing a member costs the same however many came before it
// (the ordered object's own look-up is a linear search).
class StrictSax {
 public:
  StrictSax(OrderedJson& root, RepeatedKeys& duplicates, const JsonParseOptions& options)
      : root_(root), duplicates_(duplicates), options_(options) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(std::int64_t v) { return place(v); }
  bool number_unsigned(std::uint64_t v) { return place(v); }
  bool number_float(double v, const std::string&) { return place(v); }
  bool string(std::string& v) { return place(std::move(v)); }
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
    auto& members = top.node->get_ref<OrderedJson::object_t&>();
    if (const auto it = top.index.find(k); it != top.index.end()) {
      // The earlier value moves into the record; the later one takes its slot.
      auto& slot = (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      duplicates_.mark(repeats_node(), k, std::move(slot));
      slot = nullptr;
      if (options_.reject_duplicate_keys) {
        refused_repeat_ = true;  // no need to read on
        return false;
      }
      top.pending = it->second;
      top.pending_key = std::move(k);
      return true;
    }
    if (members.size() >= options_.max_object_members) {
      too_many_members_ = true;
      return false;
    }
    top.pending = members.size();
    top.index.emplace(k, members.size());
    // The index has just shown the key is new: append without the ordered object's search.
    members.emplace_back(k, nullptr);
    top.pending_key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many_members() const { return too_many_members_; }
  bool refused_repeat() const { return refused_repeat_; }
  std::size_t error_position() const { return error_position_; }

 private:
  struct Frame {
    OrderedJson* node;
    std::unordered_map<std::string, std::size_t> index;  // objects: key to position
    std::size_t pending = 0;                             // objects: the slot of the last key
    std::string pending_key;
    std::string token;  // this container's key or index in its parent
    std::size_t repeats_node = kNoNode;
  };
  static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

  // The innermost open container's node in the record of repeats, made on its first repeat
  // along with those of the containers around it.
  std::size_t repeats_node() {
    std::size_t node = RepeatedKeys::kRoot;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      auto& frame = stack_[i];
      if (frame.repeats_node == kNoNode) frame.repeats_node = duplicates_.child(node, frame.token);
      node = frame.repeats_node;
    }
    return node;
  }

  // The slot for the next value: the root, the last key's member, or a new array element.
  OrderedJson* slot() {
    if (stack_.empty()) return &root_;
    auto& top = stack_.back();
    if (top.node->is_object()) {
      auto& members = top.node->get_ref<OrderedJson::object_t&>();
      // By position: the ordered object's own operator[] takes a key and searches.
      return &(members.begin() + static_cast<std::ptrdiff_t>(top.pending))->second;
    }
    top.node->push_back(nullptr);
    return &top.node->back();
  }
  bool place(OrderedJson v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(OrderedJson container) {
    if (stack_.size() >= options_.max_depth) {
      too_deep_ = true;
      return false;
    }
    std::string token;
    if (!stack_.empty()) {
      const auto& top = stack_.back();
      token = top.node->is_object() ? top.pending_key : std::to_string(top.node->size());
    }
    OrderedJson* node = slot();
    *node = std::move(container);
    // Only the innermost open container grows, so the pointers of the outer ones stay valid.
    stack_.push_back(Frame{node, {}, 0, {}, std::move(token), kNoNode});
    return true;
  }
  void close() { stack_.pop_back(); }

  OrderedJson& root_;
  RepeatedKeys& duplicates_;
  const JsonParseOptions& options_;
  std::vector<Frame> stack_;
  bool too_deep_ = false;
  bool too_many_members_ = false;
  bool refused_repeat_ = false;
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

// Hands each container token of `pointer` ("/a/b/c": "a", then "b") to `step`, still escaped,
// and leaves `pointer` as the member's own token. False when `pointer` is not a pointer or
// `step` stopped the walk by returning false.
template <class Step>
bool walk_containers(std::string_view& pointer, Step step) {
  if (pointer.empty() || pointer.front() != '/') return false;
  pointer.remove_prefix(1);
  for (auto slash = pointer.find('/'); slash != std::string_view::npos; slash = pointer.find('/')) {
    if (!step(pointer.substr(0, slash))) return false;
    pointer.remove_prefix(slash + 1);
  }
  return true;
}

// Looks up an escaped reference token; only a token with an escape in it is copied.
template <class Map>
auto find_token(const Map& map, std::string_view token) {
  if (token.find('~') == std::string_view::npos) return map.find(token);
  return map.find(json_pointer_unescape(token));
}

}  // namespace

RepeatedKeys::RepeatedKeys(const std::vector<std::string>& pointers) {
  for (const auto& pointer : pointers) {
    std::size_t node = kRoot;
    std::string_view rest = pointer;
    const bool walked = walk_containers(rest, [&](std::string_view token) {
      node = child(node, json_pointer_unescape(token));
      return true;
    });
    if (walked) entry(node, json_pointer_unescape(rest));  // no earlier value is known
  }
}

void RepeatedKeys::ensure_root() {
  if (nodes_.empty()) nodes_.emplace_back();
}

std::size_t RepeatedKeys::child(std::size_t node, std::string_view token) {
  ensure_root();
  if (const auto it = nodes_[node].children.find(token); it != nodes_[node].children.end())
    return it->second;
  const std::size_t made = nodes_.size();
  nodes_[node].children.emplace(std::string(token), made);
  nodes_.push_back(Node{node, std::string(token), {}, {}});
  return made;
}

std::vector<OrderedJson>& RepeatedKeys::entry(std::size_t node, std::string_view key) {
  ensure_root();
  auto& keys = nodes_[node].keys;
  auto it = keys.find(key);
  if (it == keys.end()) {
    it = keys.emplace(std::string(key), std::vector<OrderedJson>()).first;
    if (order_.empty()) first_ = pointer_of(node, key);
    if (keys.size() == 1) nodes_[node].first_repeat = order_.size();
    order_.emplace_back(node, std::string(key));
  }
  return it->second;
}

void RepeatedKeys::mark(std::size_t node, std::string_view key, OrderedJson earlier) {
  entry(node, key).push_back(std::move(earlier));
}

// The node of the container that holds the member at `pointer`; `pointer` is left as the
// member's own token. Null when no repeat lies in that container.
const RepeatedKeys::Node* RepeatedKeys::parent_node(std::string_view& pointer) const {
  if (order_.empty()) return nullptr;
  std::size_t node = kRoot;
  const bool walked = walk_containers(pointer, [&](std::string_view token) {
    const auto& children = nodes_[node].children;
    const auto it = find_token(children, token);
    if (it == children.end()) return false;
    node = it->second;
    return true;
  });
  return walked ? &nodes_[node] : nullptr;
}

const RepeatedKeys::Node* RepeatedKeys::node_at(std::string_view container) const {
  if (order_.empty()) return nullptr;
  if (container.empty()) return &nodes_[kRoot];
  const Node* holder = parent_node(container);
  if (holder == nullptr) return nullptr;
  const auto it = find_token(holder->children, container);
  return it == holder->children.end() ? nullptr : &nodes_[it->second];
}

std::optional<std::string> RepeatedKeys::repeat_in(std::string_view container) const {
  const Node* node = node_at(container);
  if (node == nullptr || node->keys.empty()) return std::nullopt;
  return std::string(container) + "/" + json_pointer_token(order_[node->first_repeat].second);
}

bool RepeatedKeys::contains(std::string_view pointer) const {
  const Node* node = parent_node(pointer);
  return node != nullptr && find_token(node->keys, pointer) != node->keys.end();
}

std::span<const OrderedJson> RepeatedKeys::earlier_values(std::string_view pointer) const {
  const Node* node = parent_node(pointer);
  if (node == nullptr) return {};
  const auto it = find_token(node->keys, pointer);
  if (it == node->keys.end()) return {};
  return it->second;
}

std::string RepeatedKeys::pointer_of(std::size_t node, std::string_view key) const {
  std::vector<std::size_t> path;
  for (std::size_t at = node; at != kRoot; at = nodes_[at].parent) path.push_back(at);
  std::string out;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    out += "/" + json_pointer_token(nodes_[*it].token);
  return out + "/" + json_pointer_token(key);
}

std::vector<std::string> RepeatedKeys::pointers() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& [node, key] : order_) out.push_back(pointer_of(node, key));
  return out;
}

Result<ParsedJson> parse_json_strict(std::string_view text, JsonParseOptions options) {
  if (text.empty()) return Err("invalid JSON: empty text");
  // nlohmann skips a UTF-8 byte-order mark silently; we do not accept one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Err("invalid JSON at line 1 column 1: unexpected byte-order mark");
  }
  // nlohmann's reader takes a NUL byte for the end of the text; a text is its whole length.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Err("invalid JSON at " + position_text(text, nul));
  }
  ParsedJson out;
  StrictSax sax(out.value, out.duplicate_keys, options);
  const bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                         OrderedJson::input_format_t::json, true);
  if (!ok) {
    if (sax.too_deep())
      return Err(fmt::format("invalid JSON: nesting deeper than {}", options.max_depth));
    if (sax.refused_repeat())
      return Err("invalid JSON: duplicate key at " + out.duplicate_keys.first());
    if (sax.too_many_members()) {
      return Err(fmt::format("invalid JSON: an object with more than {} members",
                             options.max_object_members));
    }
    const auto pos = sax.error_position() == 0 ? 0 : sax.error_position() - 1;
    return Err("invalid JSON at " + position_text(text, pos));
  }
  return out;
}

std::optional<Json> parse_json_value(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pointer_unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[++i] == '0' ? '~' : '/';
    } else {
      out += token[i];
    }
  }
  return out;
}

std::string json_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

namespace {

template <class J>
std::string type_name(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::object:
      return "a map";
    case J::value_t::array:
      return "a sequence";
    case J::value_t::string:
      return "a string";
    case J::value_t::boolean:
      return "a boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
      return "an integer";
    case J::value_t::number_float:
      return "a floating point number";
    default:
      return "a value";
  }
}

}  // namespace

std::string json_type_name(const OrderedJson& v) {
  return type_name(v);
}
std::string json_type_name(const Json& v) {
  return type_name(v);
}

}  // namespace quillor
