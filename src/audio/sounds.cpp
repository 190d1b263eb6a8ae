#include "audio/sounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "runtime/ascii.hpp"
#include "runtime/log.hpp"
#include "runtime/thread.hpp"
#include "runtime/unicode.hpp"

namespace quillor::audio {
namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::audio::sounds";

constexpr std::array<BeepTone, 1> kSubtleStart{{{880.0f, 0.09f}}};
constexpr std::array<BeepTone, 1> kSubtleStop{{{520.0f, 0.09f}}};
constexpr std::array<BeepTone, 1> kClickStart{{{1600.0f, 0.03f}}};
constexpr std::array<BeepTone, 1> kClickStop{{{1100.0f, 0.03f}}};
constexpr std::array<BeepTone, 2> kChimeStart{{{660.0f, 0.07f}, {990.0f, 0.09f}}};
constexpr std::array<BeepTone, 2> kChimeStop{{{990.0f, 0.07f}, {660.0f, 0.09f}}};

// The default output, else the first output device that opens; the default's failure when
// none does.
Result<std::unique_ptr<platform::Playback>> open_playback(platform::AudioSystem& audio,
                                                          std::span<const float> samples) {
  auto found = audio.default_output_device();
  if (!found) return Err(std::move(found).error());
  if (!*found) return Err("no default output device");
  auto played = (*found)->play(samples, BEEP_SAMPLE_RATE);
  if (played) return played;
  if (auto others = audio.output_devices()) {
    for (auto& other : *others) {
      auto alternative = other->play(samples, BEEP_SAMPLE_RATE);
      if (alternative) return alternative;
    }
  }
  return played;
}

}  // namespace

// The returned spans point into constant tables with static storage, so they stay valid after the
// call. Subtle leaves the switch and shares the final return with any value outside the enum.
std::span<const BeepTone> beep_tones(BeepKind kind, SoundTheme theme) {
  const bool start = kind == BeepKind::Start;
  switch (theme) {
    case SoundTheme::Click:
      return start ? std::span<const BeepTone>(kClickStart) : kClickStop;
    case SoundTheme::Chime:
      return start ? std::span<const BeepTone>(kChimeStart) : kChimeStop;
    case SoundTheme::Subtle:
      break;
  }
  return start ? std::span<const BeepTone>(kSubtleStart) : kSubtleStop;
}

SoundTheme parse_sound_theme(std::string_view text) {
  const std::string key = ascii_lowered(trim_white_space(text));
  if (key == "click" || key == "klick") return SoundTheme::Click;
  if (key == "chime" || key == "ton") return SoundTheme::Chime;
  return SoundTheme::Subtle;
}

std::vector<float> synthesize_beep(BeepKind kind, SoundTheme theme) {
  constexpr float kRate = static_cast<float>(BEEP_SAMPLE_RATE);
  constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
  std::vector<float> out;
  for (const BeepTone& tone : beep_tones(kind, theme)) {
    // A tone of 0.09 s becomes 3969 samples, with a fade of min(1984, 352) = 352 at each end.
    const auto n = static_cast<std::size_t>(tone.duration * kRate);
    // Half the tone is the upper limit, so the two fades never overlap in a very short tone.
    const std::size_t fade = std::min(n / 2, BEEP_FADE_MAX_SAMPLES);
    const float omega = tone.frequency * kTwoPi;
    for (std::size_t i = 0; i < n; ++i) {
      float s = std::sin(static_cast<float>(i) / kRate * omega) * BEEP_AMPLITUDE;
      // The fade-in starts at 0 and the fade-out ends at 1/fade. With a fade of 0 neither
      // condition holds, so there is no division by zero.
      if (i < fade) s *= static_cast<float>(i) / static_cast<float>(fade);
      if (i >= n - fade) s *= static_cast<float>(n - i) / static_cast<float>(fade);
      out.push_back(s);
    }
  }
  return out;
}

std::chrono::milliseconds beep_playing_time(std::size_t samples) {
  // 100 samples last about 2.27 ms and give 2.
  const float ms = static_cast<float>(samples) / static_cast<float>(BEEP_SAMPLE_RATE) * 1000.0f;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

void beep_thread(platform::AudioSystem& audio, BeepKind kind, SoundTheme theme) {
  const std::vector<float> samples = synthesize_beep(kind, theme);
  auto playback = open_playback(audio, samples);
  if (!playback) {
    log::debug(kLogTarget, "beep playback failed: {}", playback.error().chain());
    return;
  }
  // The playback handle has to outlive the sound, so the thread sleeps while holding it. `samples`
  // is declared before `playback` and is therefore destroyed after it.
  std::this_thread::sleep_for(beep_playing_time(samples.size()) + BEEP_TAIL);
  playback->reset();  // closing the output ends the sound
}

void play_beep(std::shared_ptr<platform::AudioSystem> audio, BeepKind kind, SoundTheme theme) {
  // The lambda owns its copy of the shared pointer, because the detached thread can outlast the
  // caller.
  auto thread = spawn_thread("quillor-beep", [audio = std::move(audio), kind, theme] {
    beep_thread(*audio, kind, theme);
  });
  if (thread) thread->detach();
}

// Blocks its caller for the delay, so preview_sound runs it on a separate thread.
void delayed_stop_beep(std::shared_ptr<platform::AudioSystem> audio, SoundTheme theme) {
  std::this_thread::sleep_for(PREVIEW_STOP_DELAY);
  play_beep(std::move(audio), BeepKind::Stop, theme);
}

void preview_sound(std::shared_ptr<platform::AudioSystem> audio, std::string_view theme) {
  // Parsed before any thread starts: the text behind the view need not live longer than this call.
  const SoundTheme parsed = parse_sound_theme(theme);
  // Passes a copy of `audio`, since the pointer is moved into the second thread's lambda below.
  play_beep(audio, BeepKind::Start, parsed);
  // When this thread cannot be started the stop sound is skipped; the start sound plays.
  auto thread = spawn_thread(
      "quillor-preview", [audio = std::move(audio), parsed] { delayed_stop_beep(audio, parsed); });
  if (thread) thread->detach();
}

}  // namespace quillor::audio
