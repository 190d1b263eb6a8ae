#pragma once
// The start and stop sounds: short synthesised tones in three sets, each played on a thread of
// its own ("quillor-beep") on the default output. Callers never wait for a sound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace quillor::audio {

enum class SoundTheme { Subtle = 0, Click = 1, Chime = 2 };
enum class BeepKind { Start = 0, Stop = 1 };

struct BeepTone {
  float frequency;  // Hz
  float duration;   // s
};

inline constexpr std::uint32_t BEEP_SAMPLE_RATE = 44100;
inline constexpr float BEEP_AMPLITUDE = 0.2f;
inline constexpr std::size_t BEEP_FADE_MAX_SAMPLES = 352;  // about 8 ms
inline constexpr std::chrono::milliseconds BEEP_TAIL{60};
inline constexpr std::chrono::milliseconds PREVIEW_STOP_DELAY{450};

// The tones of a sound, played one after the other without a gap.
std::span<const BeepTone> beep_tones(BeepKind kind, SoundTheme theme);

// Trimmed and ASCII lower-cased: "click"/"klick" give Click, "chime"/"ton" give Chime, any other
// text gives Subtle.
SoundTheme parse_sound_theme(std::string_view text);

// The samples of a sound: mono, BEEP_SAMPLE_RATE, each tone faded in and out on its own.
std::vector<float> synthesize_beep(BeepKind kind, SoundTheme theme);

// How long a sound of `samples` samples plays, truncated to whole milliseconds.
std::chrono::milliseconds beep_playing_time(std::size_t samples);

// Synthesises and plays one sound on the calling thread, keeping the output open for its
// playing time plus BEEP_TAIL. A failure is logged at debug level only.
void beep_thread(platform::AudioSystem& audio, BeepKind kind, SoundTheme theme);

// Plays a sound on a new detached thread and returns at once. When the thread cannot be
// started the sound is skipped.
void play_beep(std::shared_ptr<platform::AudioSystem> audio, BeepKind kind, SoundTheme theme);

// Waits PREVIEW_STOP_DELAY, then plays the stop sound.
void delayed_stop_beep(std::shared_ptr<platform::AudioSystem> audio, SoundTheme theme);

// The body of the page command: the start sound of the named set at once and its stop sound
// PREVIEW_STOP_DELAY later, both on threads of their own; returns without waiting.
void preview_sound(std::shared_ptr<platform::AudioSystem> audio, std::string_view theme);

}  // namespace quillor::audio
