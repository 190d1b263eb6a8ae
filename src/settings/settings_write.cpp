#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "settings/settings.hpp"

namespace quillor {
namespace {

// Opens a new line: indent 2 at depth 2 gives four spaces.
void append_indent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Recursive; depth is the level of the value itself, so its members are indented by depth + 1 and
// its closing bracket by depth. Nothing precedes the opening bracket, which lets a value follow
// its key on the same line.
void write_value(std::string& out, const OrderedJson& v, int indent, int depth) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) append_indent(out, indent, depth + 1);
        out += write_json_string(key);
        out += indent > 0 ? ": " : ":";
        write_value(out, member, indent, depth + 1);
      }
      if (indent > 0) append_indent(out, indent, depth);
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) append_indent(out, indent, depth + 1);
        write_value(out, element, indent, depth + 1);
      }
      if (indent > 0) append_indent(out, indent, depth);
      out += ']';
      return;
    }
    case OrderedJson::value_t::string:
      out += write_json_string(v.get_ref<const std::string&>());
      return;
    case OrderedJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case OrderedJson::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Kept apart from signed integers because values above 9223372036854775807 do not fit
    // std::int64_t.
    case OrderedJson::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case OrderedJson::value_t::number_float:
      out += write_json_double(v.get<double>());
      return;
    // Null lands here, as do binary and discarded values.
    default:
      out += "null";
      return;
  }
}

OrderedJson system_to_json(const EhrSystemSettings& s) {
  OrderedJson o = OrderedJson::object();
  o["method"] = std::string(to_text(s.method));
  o["tabsBetweenFields"] = static_cast<std::uint64_t>(s.tabs_between_fields);
  return o;
}

// The record as an object in declaration order, `extra` after `ehr` in key order.
OrderedJson settings_record(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["hotkey"] = s.hotkey;
  o["mode"] = std::string(to_text(s.mode));
  o["language"] = s.language;
  o["style"] = std::string(to_text(s.style));
  OrderedJson styles = OrderedJson::object();
  for (const auto& [cat, style] : s.style_per_category) styles[cat] = std::string(to_text(style));
  o["stylePerCategory"] = std::move(styles);
  o["micDeviceId"] = s.mic_device_id ? OrderedJson(*s.mic_device_id) : OrderedJson(nullptr);
  o["noiseSuppression"] = s.noise_suppression;
  o["micGain"] = s.mic_gain;
  o["liveText"] = s.live_text;
  o["sounds"] = s.sounds;
  o["soundTheme"] = s.sound_theme;
  o["autostart"] = s.autostart;
  OrderedJson ehr = OrderedJson::object();
  OrderedJson systems = OrderedJson::object();
  for (const auto& [id, sys] : s.ehr.systems) systems[id] = system_to_json(sys);
  ehr["systems"] = std::move(systems);
  ehr["learnHeadings"] = s.ehr.learn_headings;
  o["ehr"] = std::move(ehr);
  // `extra` never holds a record key when read, so its members are appended without the ordered
  // object's linear search; a record key set there by hand still replaces the record's member.
  auto& members = o.get_ref<OrderedJson::object_t&>();
  const std::size_t record_members = members.size();
  for (const auto& [key, value] : s.extra) {
    // Recomputed in each pass because emplace_back can move the members and invalidate iterators.
    // The search stops after the 13 record members; keys in extra are unique among themselves,
    // being map keys.
    const auto record_end = members.begin() + static_cast<std::ptrdiff_t>(record_members);
    const auto same = std::find_if(members.begin(), record_end,
                                   [&key = key](const auto& m) { return m.first == key; });
    if (same != record_end) {
      same->second = value;
    } else {
      members.emplace_back(key, value);
    }
  }
  return o;
}

}  // namespace

std::string write_json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned matters: with a signed char, the bytes of a letter such as å would be negative and
  // fall under the c < 0x20 test. As it is, UTF-8 sequences pass through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string write_json_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  // The exponent without sign or leading zeros: 1e-7 and 1e21, not 1e-07 and 1e+21.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::size_t digits = e + 1;
    if (text[digits] == '+') {
      text.erase(digits, 1);
    } else if (text[digits] == '-') {
      ++digits;
    }
    while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  }
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string write_json_text(const OrderedJson& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

std::string settings_to_file_text(const Settings& settings) {
  return write_json_text(settings_record(settings), 2);
}

std::string settings_to_json(const Settings& settings) {
  return write_json_text(settings_record(settings), 0);
}

Json settings_to_value(const Settings& settings) {
  // nlohmann::json keeps object members ordered by key (std::map over std::string: byte order).
  const OrderedJson record = settings_record(settings);
  Json value = Json::parse(record.dump());
  // Preserve non-finite gains as null (dump already writes them as null).
  return value;
}

// Puts the comma before a member, not after it, so finish can simply close the object. Keys are
// escaped but not checked for repeats, and they appear in call order.
void CompactObjectWriter::raw_field(std::string_view key, std::string_view raw) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += write_json_string(key);
  out_ += ':';
  out_ += raw;
}

void CompactObjectWriter::string_field(std::string_view key, std::string_view value) {
  // Escaping the value here makes it the JSON text that raw_field requires.
  raw_field(key, write_json_string(value));
}

void write_mode_field(CompactObjectWriter& writer, DictationMode mode) {
  writer.string_field("mode", to_text(mode));
}

void write_style_field(CompactObjectWriter& writer, DictationStyle style) {
  writer.string_field("style", to_text(style));
}

}  // namespace quillor
