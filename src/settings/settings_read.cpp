#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "settings/settings.hpp"

namespace quillor {
namespace {

Error invalid_type(const OrderedJson& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json_type_name(v), expected));
}

bool repeated(const std::vector<std::string>& duplicates, const std::string& pointer) {
  return std::find(duplicates.begin(), duplicates.end(), pointer) != duplicates.end();
}

// JSON-pointer token escaping, matching what parse_json_strict reports.
std::string pointer_token(std::string_view key) {
  std::string out;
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

Result<std::string> read_string(const OrderedJson& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const OrderedJson& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <class E>
Result<E> read_enum(const OrderedJson& v, Result<E> (*parse)(std::string_view)) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return parse(v.get_ref<const std::string&>());
}

Result<EhrSystemSettings> read_system(const OrderedJson& v, const std::vector<std::string>& dups,
                                      const std::string& at) {
  if (!v.is_object()) return Err(invalid_type(v, "struct EhrSystemSettings"));
  EhrSystemSettings out;
  for (const auto& [key, value] : v.items()) {
    if (key != "method" && key != "tabsBetweenFields") continue;  // unknown keys are dropped
    if (repeated(dups, at + "/" + pointer_token(key))) {
      return Err(fmt::format("duplicate field `{}`", key));
    }
    if (key == "method") {
      auto m = read_enum(value, &parse_transfer_method);
      if (!m) return Err(std::move(m).error());
      out.method = *m;
    } else {
      auto tabs = json_integer<std::uint8_t>(value);
      if (!tabs) {
        if (value.is_number_integer() || value.is_number_unsigned()) {
          return Err(fmt::format("invalid value: integer `{}`, expected u8", value.dump()));
        }
        return Err(invalid_type(value, "u8"));
      }
      out.tabs_between_fields = *tabs;
    }
  }
  return out;
}

Result<EhrSettings> read_ehr(const OrderedJson& v, const std::vector<std::string>& dups) {
  if (!v.is_object()) return Err(invalid_type(v, "struct EhrSettings"));
  EhrSettings out;
  for (const auto& [key, value] : v.items()) {
    if (key != "systems" && key != "learnHeadings") continue;
    if (repeated(dups, "/ehr/" + key)) return Err(fmt::format("duplicate field `{}`", key));
    if (key == "learnHeadings") {
      if (!value.is_array()) return Err(invalid_type(value, "a sequence"));
      out.learn_headings.clear();
      for (const auto& h : value) {
        auto s = read_string(h);
        if (!s) return Err(std::move(s).error());
        out.learn_headings.push_back(std::move(*s));
      }
    } else {
      if (!value.is_object()) return Err(invalid_type(value, "a map"));
      out.systems.clear();
      for (const auto& [id, sys] : value.items()) {
        auto read = read_system(sys, dups, "/ehr/systems/" + pointer_token(id));
        if (!read) return Err(std::move(read).error());
        out.systems[id] = *read;  // a repeated identifier: the later entry wins
      }
    }
  }
  return out;
}

}  // namespace

Result<Settings> read_settings_map(const OrderedJson& value,
                                   const std::vector<std::string>& duplicate_keys) {
  if (!value.is_object()) return Err(invalid_type(value, "struct Settings"));
  Settings s;
  for (const auto& [key, v] : value.items()) {
    static const std::set<std::string, std::less<>> known = {"hotkey",
                                                             "mode",
                                                             "language",
                                                             "style",
                                                             "stylePerCategory",
                                                             "micDeviceId",
                                                             "noiseSuppression",
                                                             "micGain",
                                                             "liveText",
                                                             "sounds",
                                                             "soundTheme",
                                                             "autostart",
                                                             "ehr"};
    if (!known.contains(key)) {
      if (s.extra.size() >= kMaxUnknownSettingsMembers) {
        return Err(fmt::format("more than {} unknown members", kMaxUnknownSettingsMembers));
      }
      s.extra[key] = v;  // a repeated other key keeps its later value
      continue;
    }
    if (repeated(duplicate_keys, "/" + key)) return Err(fmt::format("duplicate field `{}`", key));

    Result<void> ok;
    auto take = [&ok](auto result, auto& member) {
      if (!result) {
        ok = Err(std::move(result).error());
        return;
      }
      member = std::move(*result);
    };
    if (key == "hotkey")
      take(read_string(v), s.hotkey);
    else if (key == "mode")
      take(read_enum(v, &parse_dictation_mode), s.mode);
    else if (key == "language")
      take(read_string(v), s.language);
    else if (key == "style")
      take(read_enum(v, &parse_dictation_style), s.style);
    else if (key == "stylePerCategory") {
      if (!v.is_object()) return Err(invalid_type(v, "a map"));
      s.style_per_category.clear();
      for (const auto& [cat, style] : v.items()) {
        auto parsed = read_enum(style, &parse_dictation_style);
        if (!parsed) return Err(std::move(parsed).error());
        s.style_per_category[cat] = *parsed;
      }
    } else if (key == "micDeviceId") {
      if (v.is_null())
        s.mic_device_id.reset();
      else if (v.is_string())
        s.mic_device_id = v.get<std::string>();
      else
        return Err(invalid_type(v, "a string or null"));
    } else if (key == "noiseSuppression")
      take(read_bool(v), s.noise_suppression);
    else if (key == "micGain") {
      if (!v.is_number()) return Err(invalid_type(v, "f64"));
      s.mic_gain = v.get<double>();
    } else if (key == "liveText")
      take(read_bool(v), s.live_text);
    else if (key == "sounds")
      take(read_bool(v), s.sounds);
    else if (key == "soundTheme")
      take(read_string(v), s.sound_theme);
    else if (key == "autostart")
      take(read_bool(v), s.autostart);
    else if (key == "ehr")
      take(read_ehr(v, duplicate_keys), s.ehr);
    if (!ok) return Err(std::move(ok).error());
  }
  return s;
}

Result<Settings> parse_settings_file(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return Err(std::move(parsed).error());
  return read_settings_map(parsed->value, parsed->duplicate_keys);
}

}  // namespace quillor
