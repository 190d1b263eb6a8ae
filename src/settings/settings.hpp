#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor {

enum class DictationMode { push, toggle };
enum class DictationStyle { formal, conversational, casual };
// "stepwise" reads as keyboard; it is always written "keyboard".
enum class TransferMethod { automatic, keyboard, clipboard };

std::string_view to_text(DictationMode m);
std::string_view to_text(DictationStyle s);
std::string_view to_text(TransferMethod m);

// Exact, case-sensitive texts; any other text is an error listing the accepted ones.
Result<DictationMode> parse_dictation_mode(std::string_view text);
Result<DictationStyle> parse_dictation_style(std::string_view text);
Result<TransferMethod> parse_transfer_method(std::string_view text);

struct EhrSystemSettings {
  TransferMethod method = TransferMethod::automatic;
  std::uint8_t tabs_between_fields = 0;
  friend bool operator==(const EhrSystemSettings&, const EhrSystemSettings&) = default;
};

std::vector<std::string> default_learn_headings();

struct EhrSettings {
  // Keys are record-system identifiers, ordered by their UTF-8 bytes.
  std::map<std::string, EhrSystemSettings> systems;
  std::vector<std::string> learn_headings = default_learn_headings();
  friend bool operator==(const EhrSettings&, const EhrSettings&) = default;
};

std::map<std::string, DictationStyle> default_style_per_category();

// X11 has no fn key event, so the right Control key is the default trigger here.
inline constexpr std::string_view kDefaultHotkey = "right_ctrl";

struct Settings {
  std::string hotkey{kDefaultHotkey};
  DictationMode mode = DictationMode::push;
  std::string language = "sv";
  DictationStyle style = DictationStyle::formal;
  std::map<std::string, DictationStyle> style_per_category = default_style_per_category();
  std::optional<std::string> mic_device_id;
  bool noise_suppression = false;
  double mic_gain = 1.0;
  bool live_text = false;
  bool sounds = true;
  std::string sound_theme = "subtle";
  bool autostart = true;
  EhrSettings ehr;
  // Every other member of a settings object, carried unchanged and written back in key order.
  std::map<std::string, OrderedJson> extra;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A settings object with more members than the record's own plus this many is refused, so that
// settings.json cannot grow without bound through members this version does not know.
inline constexpr std::size_t kMaxUnknownSettingsMembers = 1000;

// Reads a JSON object into Settings. `duplicate_keys`: the keys that appeared twice, as
// parse_json_strict reports them for this object.
Result<Settings> read_settings_map(const OrderedJson& value,
                                   const RepeatedKeys& duplicate_keys = {});
// Reads the whole content of settings.json.
Result<Settings> parse_settings_file(std::string_view bytes);

// The file form: two-space indentation, record order, no final line break.
std::string settings_to_file_text(const Settings& settings);
// The compact form: the same members without white space.
std::string settings_to_json(const Settings& settings);
// The JSON value form: every object ordered by key.
Json settings_to_value(const Settings& settings);

// Makes the guarantees that every reader relies on; idempotent.
void normalize_settings(Settings& settings);

// Writes members of a compact JSON object one at a time (the gateway's start message uses it).
class CompactObjectWriter {
 public:
  explicit CompactObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // `raw` must already be JSON text.
  void raw_field(std::string_view key, std::string_view raw);
  void string_field(std::string_view key, std::string_view value);
  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_mode_field(CompactObjectWriter& writer, DictationMode mode);
void write_style_field(CompactObjectWriter& writer, DictationStyle style);

// JSON text of a value by the file form's rules: indent > 0 lays objects and lists out one member
// per line; indent 0 is compact. Floats are the shortest text that reads back the same.
std::string write_json_text(const OrderedJson& value, int indent);
std::string write_json_string(std::string_view s);
std::string write_json_double(double d);

}  // namespace quillor
