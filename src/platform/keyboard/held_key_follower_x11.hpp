#pragma once
// Lets go of the modifiers that the keyboard service pressed back through XTest for a keyboard of
// the user's, as soon as no such keyboard holds them any more.
//
// The server keeps such a press on its XTest device, and the user's own release of the key does
// not touch that device: the press would stay there for good, and the next XTest press of the key
// (automation, an on-screen keyboard, a remote desktop) would be taken for a repeat and dropped.
// Every key release on the display is a reason to look again at who still holds the keys.
//
// Thread contract: follow() from any thread; the watching runs on a thread of its own,
// started with the first key to follow.

#include <X11/Xlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/thread.hpp"

namespace quillor::platform {

class XConnection;
class RawInputSource;

class HeldKeyFollower {
 public:
  explicit HeldKeyFollower(std::string display);
  // Lets go of every key still followed.
  ~HeldKeyFollower();
  HeldKeyFollower(const HeldKeyFollower&) = delete;
  HeldKeyFollower& operator=(const HeldKeyFollower&) = delete;

  // `keys` have just been pressed through XTest (and the press has reached the server) because
  // another keyboard held them. When the watch cannot start, they are let go of at once.
  void follow(const std::vector<KeyCode>& keys);

 private:
  enum class Keep { still_held, none };
  bool start();            // under mutex_
  void let_go(Keep keep);  // under mutex_

  std::string display_;
  std::mutex mutex_;
  std::array<bool, 256> followed_{};
  std::unique_ptr<XConnection> connection_;  // device queries and XTest, under mutex_
  std::unique_ptr<RawInputSource> source_;
  bool watching_ = false;
  Thread thread_;
};

}  // namespace quillor::platform
