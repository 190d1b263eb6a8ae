#pragma once
// Keeps the characters that connections put on spare keys alive between connections, and takes
// them off again once the target has had time to translate every key typed through them.
//
// A target translates a key code with the keymap it holds when it gets round to the event, so a
// mapping removed at the close of a connection would still be too early for a busy target. The
// keeper removes it on a thread of its own when the connection's deadline has passed; a
// connection opened before that adopts the mapping as it is, so back-to-back texts need no
// keymap change at all.
//
// Thread contract: any thread may acquire and release; one connection holds the spare keys at
// a time.

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/keyboard/xkb_keys_x11.hpp"

namespace quillor::platform {

struct SpareKeyRecord {
  // The keys that carry our symbols, with what they carry.
  std::map<KeyCode, KeySymbols> keys;
  // Keys typed through them since their characters last changed, and when the target will have
  // translated all of them.
  std::size_t strokes_since_change = 0;
  std::chrono::steady_clock::time_point safe_after{};
};

class SpareKeyKeeper {
 public:
  explicit SpareKeyKeeper(std::string display);
  // Takes the symbols off once it is safe (waiting for it).
  ~SpareKeyKeeper();
  SpareKeyKeeper(const SpareKeyKeeper&) = delete;
  SpareKeyKeeper& operator=(const SpareKeyKeeper&) = delete;

  // Waits up to `limit` until no other connection holds the spare keys; the record to adopt.
  std::optional<SpareKeyRecord> acquire(std::chrono::milliseconds limit);
  void release(SpareKeyRecord record);

  // Whether no symbol of ours is left on any key (for tests and benchmarks).
  bool restored();

 private:
  void run();
  void unmap(const SpareKeyRecord& record);

  std::string display_;
  std::mutex mutex_;
  std::condition_variable changed_;
  SpareKeyRecord record_;
  bool held_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillor::platform
