#include "platform/keyboard/held_key_follower_x11.hpp"

#include <X11/extensions/XTest.h>

#include <algorithm>

#include "platform/keyboard/keys_down_x11.hpp"
#include "platform/rawinput/raw_input.hpp"
#include "platform/x11/x_connection.hpp"

namespace quillor::platform {

HeldKeyFollower::HeldKeyFollower(std::string display) : display_(std::move(display)) {}

HeldKeyFollower::~HeldKeyFollower() {
  if (source_) source_->stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  let_go(Keep::none);
}

void HeldKeyFollower::follow(const std::vector<KeyCode>& keys) {
  std::lock_guard lock(mutex_);
  for (KeyCode k : keys) followed_[k] = true;
  // A release between the caller's press and the start of the watch has no event of its own,
  // so the keys are looked at once now.
  let_go(!watching_ && !start() ? Keep::none : Keep::still_held);
}

bool HeldKeyFollower::start() {
  // A watch that ended (its connection was lost) has returned from run().
  if (thread_.joinable()) thread_.join();
  source_.reset();
  auto source = open_x11_raw_input(display_);
  if (!source) return false;
  source_ = std::move(*source);
  // The source selects its events before it returns: every release from here on is seen.
  auto thread = spawn_thread("held-keys", [this] {
    (void)source_->run([this](const RawInputEvent& event) {
      if (event.kind != RawInputKind::key_up) return;
      std::lock_guard lock(mutex_);
      let_go(Keep::still_held);
    });
    std::lock_guard lock(mutex_);
    watching_ = false;
  });
  if (!thread) return false;
  thread_ = std::move(*thread);
  watching_ = true;
  return true;
}

// Lets go of the followed keys that no keyboard of the user holds any more (or of all of them).
// A key no longer down on the XTest device was let go of by someone else, or a connection lifted
// it to type and presses it back itself if need be: it is no longer ours to follow.
void HeldKeyFollower::let_go(Keep keep) {
  if (std::none_of(followed_.begin(), followed_.end(), [](bool f) { return f; })) return;
  if (!connection_ || connection_->lost()) {
    auto connection = XConnection::open(display_);
    if (!connection) return;
    connection_ = std::move(*connection);
  }
  Display* d = connection_->display();
  const unsigned long first = NextRequest(d);
  const SlaveKeysDown down = keys_down_on_core_slaves(d);
  for (std::size_t k = 0; k < followed_.size(); ++k) {
    if (!followed_[k]) continue;
    if (keep == Keep::still_held && down.others[k] && down.xtest[k]) continue;
    if (down.xtest[k]) XTestFakeKeyEvent(d, static_cast<unsigned>(k), False, CurrentTime);
    followed_[k] = false;
  }
  XSync(d, False);
  (void)connection_->take_errors_since(first);
}

}  // namespace quillor::platform
