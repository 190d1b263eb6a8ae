#include "audio/sounds.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_test_support.hpp"
#include "fakes/audio_device_fake.hpp"

namespace quillor::audio {
namespace {

using fakes::FakeAudioDevice;
using fakes::FakeAudioSystem;

// Only the whole trimmed word counts: "clicks" is no click, and unknown or empty text falls back
// to Subtle.
TEST(SoundTheme, ParsesTrimmedCaseInsensitiveNames) {
  struct Row {
    const char* text;
    SoundTheme theme;
  };
  for (const Row& row : {Row{"click", SoundTheme::Click}, Row{" KLICK ", SoundTheme::Click},
                         Row{"chime", SoundTheme::Chime}, Row{"Ton", SoundTheme::Chime},
                         Row{"\tCHIME\n", SoundTheme::Chime}, Row{"subtle", SoundTheme::Subtle},
                         Row{"", SoundTheme::Subtle}, Row{"bell", SoundTheme::Subtle},
                         Row{"clicks", SoundTheme::Subtle}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_sound_theme(row.text), row.theme);
  }
}

// Zero crossings of the tone in [begin, end): about two per period.
std::size_t zero_crossings(const std::vector<float>& s, std::size_t begin, std::size_t end) {
  // Zero itself counts as positive, so a tone that starts at 0.0 and rises adds no crossing. The
  // pair that reaches back before begin is left out, which keeps a preceding tone from being
  // counted.
  std::size_t n = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if ((s[i - 1] < 0.0f) != (s[i] < 0.0f)) ++n;
  }
  return n;
}

TEST(BeepSynthesis, EveryToneHasItsLengthPitchAndFades) {
  struct Tone {
    float frequency;
    // Lengths at 44100 samples per second: 3969 is 90 ms, 3087 is 70 ms and 1323 is 30 ms, so a
    // chime of 3087 + 3969 = 7056 samples plays for 160 ms.
    std::size_t samples;
  };
  struct Row {
    const char* name;
    BeepKind kind;
    SoundTheme theme;
    std::vector<Tone> tones;
    std::chrono::milliseconds playing;
  };
  const std::vector<Row> rows = {
      {"subtle start",
       BeepKind::Start,
       SoundTheme::Subtle,
       {{880, 3969}},
       std::chrono::milliseconds(90)},
      {"subtle stop",
       BeepKind::Stop,
       SoundTheme::Subtle,
       {{520, 3969}},
       std::chrono::milliseconds(90)},
      {"click start",
       BeepKind::Start,
       SoundTheme::Click,
       {{1600, 1323}},
       std::chrono::milliseconds(30)},
      {"click stop",
       BeepKind::Stop,
       SoundTheme::Click,
       {{1100, 1323}},
       std::chrono::milliseconds(30)},
      {"chime start",
       BeepKind::Start,
       SoundTheme::Chime,
       {{660, 3087}, {990, 3969}},
       std::chrono::milliseconds(160)},
      {"chime stop",
       BeepKind::Stop,
       SoundTheme::Chime,
       {{990, 3087}, {660, 3969}},
       std::chrono::milliseconds(160)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto s = synthesize_beep(row.kind, row.theme);
    std::size_t total = 0;
    for (const auto& t : row.tones) total += t.samples;
    // Fatal on a mismatch, as the loops below index s by the table's lengths.
    ASSERT_EQ(s.size(), total);
    EXPECT_EQ(beep_playing_time(s.size()), row.playing);

    std::size_t begin = 0;
    for (const auto& t : row.tones) {
      const std::size_t end = begin + t.samples;
      // Each tone starts at phase 0 and fades in and out over 352 samples on its own.
      EXPECT_EQ(s[begin], 0.0f);
      // One fade step is 0.2 / 352, about 0.00057; the 1 % on top leaves room for float rounding.
      EXPECT_LT(std::abs(s[end - 1]), 0.2f / 352.0f * 1.01f);
      float peak_in_fade = 0.0f;
      // The first 35 samples are about a tenth of the fade, so the level has to stay below a tenth
      // of the peak, about 0.02.
      for (std::size_t i = begin; i < begin + 35; ++i)
        peak_in_fade = std::max(peak_in_fade, std::abs(s[i]));
      EXPECT_LT(peak_in_fade, 0.2f * 35.0f / 352.0f);
      float peak = 0.0f;
      // Both fades are cut off; the shortest tone still leaves 1323 - 704 = 619 samples at full
      // level.
      for (std::size_t i = begin + 352; i < end - 352; ++i) peak = std::max(peak, std::abs(s[i]));
      EXPECT_NEAR(peak, 0.2f, 0.002f);
      // Two crossings per period: 880 Hz over 3969 samples gives 2 * 880 * 0.09 = 158.4, and
      // counts from 157 to 160 pass.
      const double expected = 2.0 * t.frequency * static_cast<double>(t.samples) / 44100.0;
      EXPECT_NEAR(static_cast<double>(zero_crossings(s, begin, end)), expected, 2.0);
      begin = end;
    }
  }
}

FakeAudioDevice output(std::string name, std::optional<std::string> play_error = std::nullopt) {
  FakeAudioDevice d;
  d.name = std::move(name);
  d.has_input = false;
  d.has_output = true;
  d.play_error = std::move(play_error);
  return d;
}

TEST(BeepPlayback, PlaysOnTheDefaultOutputOrTheFirstThatOpens) {
  struct Row {
    const char* name;
    std::vector<FakeAudioDevice> devices;
    // An index into devices; without one nothing is played, even though an output exists.
    std::optional<std::size_t> default_output;
    std::optional<std::string> played_on;
    std::string log;  // the debug line when nothing plays
  };
  const std::vector<Row> rows = {
      {"the default output", {output("Headset"), output("Speakers")}, 1, "Speakers", ""},
      {"the first other output when the default cannot be opened",
       {output("Headset", "busy"), output("HDMI"), output("Speakers", "unplugged")},
       2,
       "HDMI",
       ""},
      {"no output opens: the default's failure",
       {output("Headset", "busy"), output("Speakers", "unplugged")},
       1,
       std::nullopt,
       "beep playback failed: unplugged"},
      {"no default output",
       {output("Headset")},
       std::nullopt,
       std::nullopt,
       "beep playback failed: no default output device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    FakeAudioSystem audio;
    audio.devices = row.devices;
    audio.default_output = row.default_output;
    beep_thread(audio, BeepKind::Stop, SoundTheme::Click);
    const auto played = audio.playbacks();
    if (row.played_on) {
      ASSERT_EQ(played.size(), 1u);
      EXPECT_EQ(played[0].device, *row.played_on);
      EXPECT_EQ(played[0].samples, synthesize_beep(BeepKind::Stop, SoundTheme::Click));
      EXPECT_EQ(played[0].sample_rate, 44100u);
      EXPECT_TRUE(played[0].closed);  // the thread closes the output before it ends
      EXPECT_TRUE(logs.matching("beep playback failed").empty());
    } else {
      EXPECT_TRUE(played.empty());
      // One line is expected although two outputs failed in the busy case, and it carries the
      // default's error, not the other output's.
      const auto lines = logs.matching(row.log);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
    }
  }
}

TEST(BeepPlayback, AnAudioServerThatCannotBeAskedIsTheCauseNamed) {
  test::LogCapture logs;
  FakeAudioSystem audio;
  audio.devices = {output("Speakers")};
  audio.default_output = 0;
  audio.list_error = "connecting to the audio server: Connection refused";
  beep_thread(audio, BeepKind::Start, SoundTheme::Subtle);
  EXPECT_TRUE(audio.playbacks().empty());
  EXPECT_EQ(
      logs.matching("beep playback failed: connecting to the audio server: Connection refused")
          .size(),
      1u);
  EXPECT_TRUE(logs.matching("no default output device").empty());
}

TEST(BeepPlayback, PreviewPlaysStartThenStopOnThreadsOfTheirOwn) {
  auto audio = std::make_shared<FakeAudioSystem>();
  audio->devices = {output("Speakers")};
  audio->default_output = 0;
  preview_sound(audio, "Ton");  // returns before either sound has finished
  ASSERT_TRUE(audio->wait_until([&] {
    const auto p = audio->playbacks();
    return p.size() == 2 && p[0].closed && p[1].closed;
  }));
  const auto played = audio->playbacks();
  // The theme text "Ton" means Chime; finding the start sound at index 0 also fixes the order of
  // the two.
  EXPECT_EQ(played[0].samples, synthesize_beep(BeepKind::Start, SoundTheme::Chime));
  EXPECT_EQ(played[1].samples, synthesize_beep(BeepKind::Stop, SoundTheme::Chime));
}

}  // namespace
}  // namespace quillor::audio
