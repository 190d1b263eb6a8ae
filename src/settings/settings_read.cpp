#include <fmt/format.h>

#include <set>

#include "runtime/json_reader.hpp"
#include "settings/settings.hpp"

namespace quillor {
namespace {

Error settings_wording(const JsonFault& f) {
  switch (f.kind) {
    case JsonFault::Kind::repeated:
      return Error(fmt::format("duplicate field `{}`", f.key));
    case JsonFault::Kind::missing:
      return Error(fmt::format("missing field `{}`", f.key));
    case JsonFault::Kind::out_of_range:
      // A fraction is of the wrong type here, not an integer out of range.
      if (f.value->is_number_float()) break;
      return Error(
          fmt::format("invalid value: integer `{}`, expected {}", f.value->dump(), f.expected));
    case JsonFault::Kind::wrong_type:
      break;
  }
  return Error(fmt::format("invalid type: {}, expected {}", json_type_name(*f.value), f.expected));
}

Error invalid_type(const OrderedJson& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json_type_name(v), expected));
}

// Two different refusals are possible: a value that is not a string fails the type check in the
// reader, while a string outside the accepted texts gets the parser's message.
template <class E>
Result<E> read_enum(const JsonReader& r, const OrderedJson& v, std::string_view key,
                    Result<E> (*parse)(std::string_view)) {
  auto text = r.as<std::string>(v, key, "a string");
  if (!text) return Err(std::move(text).error());
  return parse(*text);
}

// Members are read in document order, so the first fault in the text is the one reported; a
// repeated known key is refused, unknown keys are dropped.
Result<EhrSystemSettings> read_system(const JsonReader& r) {
  EhrSystemSettings out;
  for (const auto& [key, value] : r.value().items()) {
    if (key != "method" && key != "tabsBetweenFields") continue;
    // Checked before the value is read, so a repeated key is refused even when its first value is
    // valid.
    if (r.repeated(key)) return r.fail(JsonFault::Kind::repeated, key);
    if (key == "method") {
      auto m = read_enum(r, value, key, &parse_transfer_method);
      if (!m) return Err(std::move(m).error());
      out.method = *m;
    } else {
      // The limit of 10 is not applied here but in normalize_settings, so a count of 200 is read
      // as 200.
      auto tabs = r.as_integer<std::uint8_t>(value, key, "u8");
      if (!tabs) return Err(std::move(tabs).error());
      out.tabs_between_fields = *tabs;
    }
  }
  return out;
}

Result<EhrSettings> read_ehr(const JsonReader& r) {
  EhrSettings out;
  for (const auto& [key, value] : r.value().items()) {
    if (key != "systems" && key != "learnHeadings") continue;
    if (r.repeated(key)) return r.fail(JsonFault::Kind::repeated, key);
    if (key == "learnHeadings") {
      if (!value.is_array()) return Err(invalid_type(value, "a sequence"));
      // The list in the text replaces the default headings rather than adding to them; an empty
      // list stays empty until normalize_settings puts the defaults back.
      out.learn_headings.clear();
      for (const auto& h : value) {
        auto s = r.as<std::string>(h, key, "a string");
        if (!s) return Err(std::move(s).error());
        out.learn_headings.push_back(std::move(*s));
      }
    } else {
      if (!value.is_object()) return Err(invalid_type(value, "a map"));
      out.systems.clear();
      // Readers are nested one level at a time, by ehr, systems and then the identifier, to match
      // the JSON pointers that name repeated keys.
      const JsonReader systems = r.nested(value, key);
      for (const auto& [id, sys] : value.items()) {
        if (!sys.is_object()) return Err(invalid_type(sys, "struct EhrSystemSettings"));
        auto read = read_system(systems.nested(sys, id));
        if (!read) return Err(std::move(read).error());
        out.systems[id] = *read;  // a repeated identifier: the later entry wins
      }
    }
  }
  return out;
}

}  // namespace

Result<Settings> read_settings_map(const OrderedJson& value, const RepeatedKeys& duplicate_keys) {
  if (!value.is_object()) return Err(invalid_type(value, "struct Settings"));
  const JsonReader r(value, "", &duplicate_keys, settings_wording);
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
    if (r.repeated(key)) return r.fail(JsonFault::Kind::repeated, key);

    Result<void> ok;
    auto take = [&ok](auto result, auto& member) {
      if (!result) {
        ok = Err(std::move(result).error());
        return;
      }
      member = std::move(*result);
    };
    if (key == "hotkey")
      take(r.as<std::string>(v, key, "a string"), s.hotkey);
    else if (key == "mode")
      take(read_enum(r, v, key, &parse_dictation_mode), s.mode);
    else if (key == "language")
      take(r.as<std::string>(v, key, "a string"), s.language);
    else if (key == "style")
      take(read_enum(r, v, key, &parse_dictation_style), s.style);
    else if (key == "stylePerCategory") {
      if (!v.is_object()) return Err(invalid_type(v, "a map"));
      s.style_per_category.clear();
      for (const auto& [cat, style] : v.items()) {
        auto parsed = read_enum(r, style, cat, &parse_dictation_style);
        if (!parsed) return Err(std::move(parsed).error());
        s.style_per_category[cat] = *parsed;
      }
    } else if (key == "micDeviceId") {
      if (v.is_null())
        s.mic_device_id.reset();
      else
        take(r.as<std::string>(v, key, "a string or null"), s.mic_device_id);
    } else if (key == "noiseSuppression")
      take(r.as<bool>(v, key, "a boolean"), s.noise_suppression);
    else if (key == "micGain")
      take(r.as<double>(v, key, "f64"), s.mic_gain);
    else if (key == "liveText")
      take(r.as<bool>(v, key, "a boolean"), s.live_text);
    else if (key == "sounds")
      take(r.as<bool>(v, key, "a boolean"), s.sounds);
    else if (key == "soundTheme")
      take(r.as<std::string>(v, key, "a string"), s.sound_theme);
    else if (key == "autostart")
      take(r.as<bool>(v, key, "a boolean"), s.autostart);
    else if (key == "ehr") {
      if (!v.is_object()) return Err(invalid_type(v, "struct EhrSettings"));
      take(read_ehr(r.nested(v, key)), s.ehr);
    }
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
