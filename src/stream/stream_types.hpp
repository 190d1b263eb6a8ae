#pragma once
// What the dictation controller hands to a gateway session, sends into it and hears back.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "runtime/queue.hpp"
#include "settings/settings.hpp"

namespace quillor {

inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{250};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{5000};
inline constexpr std::uint32_t MAX_CONNECT_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds END_DRAIN_TIMEOUT{2000};
inline constexpr std::size_t REPLAY_MAX_SAMPLES = 480000;
inline constexpr std::size_t MAX_KEYTERMS = 50;
inline constexpr std::size_t MAX_SNIPPETS = 500;
// Resolution, TCP, TLS and the upgrade of one attempt together; without it a gateway that
// accepts TCP and never answers would hold the session for ever.
inline constexpr std::chrono::seconds CONNECT_ATTEMPT_TIMEOUT{10};

// Settings of one session; owned by the session task, never changed.
struct StreamConfig {
  std::string url;    // ws or wss, opened unchanged on every attempt
  std::string token;  // sent only as "Bearer <token>" in the upgrade's Authorization header
  std::string language;
  std::vector<std::string> keyterms;           // most important first
  std::map<std::string, std::string> snippets;  // trigger -> expansion, byte order
  DictationMode mode = DictationMode::push;
  bool interim_results = false;
  DictationStyle style = DictationStyle::formal;
  // The text of the application's category ("ehr", "word_processor", "email", "chat",
  // "browser", "other").
  std::string app_category = "other";
};

using AudioBlock = std::vector<std::int16_t>;

struct StreamCommand {
  struct Audio {
    AudioBlock samples;  // 16 kHz mono; any length, also 0
  };
  struct Commit {};
  struct Cancel {};
  struct End {};
  using Variant = std::variant<Audio, Commit, Cancel, End>;
  Variant value;

  StreamCommand(Audio a) : value(std::move(a)) {}  // NOLINT: implicit on purpose
  StreamCommand(Commit c) : value(c) {}            // NOLINT
  StreamCommand(Cancel c) : value(c) {}            // NOLINT
  StreamCommand(End e) : value(e) {}               // NOLINT
};

struct StreamEvent {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  struct Partial {
    std::string text;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Final {
    std::string text;
    bool delete_last = false;
    friend bool operator==(const Final&, const Final&) = default;
  };
  struct Error {
    std::string code;  // the wire code, upper case ("QUOTA_EXCEEDED")
    std::string message;
    bool retryable = false;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Variant = std::variant<Ready, Reconnecting, Partial, Final, Error, Closed>;
  Variant value;

  StreamEvent(Ready v) : value(v) {}                   // NOLINT
  StreamEvent(Reconnecting v) : value(v) {}            // NOLINT
  StreamEvent(Partial v) : value(std::move(v)) {}      // NOLINT
  StreamEvent(Final v) : value(std::move(v)) {}        // NOLINT
  StreamEvent(Error v) : value(std::move(v)) {}        // NOLINT
  StreamEvent(Closed v) : value(v) {}                  // NOLINT

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// What opening a session gives the controller. It holds no handle of the task, which runs
// detached and ends by itself.
struct StreamHandle {
  Sender<StreamCommand> commands;
  Receiver<StreamEvent> events;
};

}  // namespace quillor
