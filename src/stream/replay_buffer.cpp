/*
 * Maintains a bounded queue of audio blocks, whose running sample total lets push trim old blocks
 * without recounting them.
 */
#include "stream/replay_buffer.hpp"

namespace quillor {

void ReplayBuffer::push(AudioBlock block) {
  total_samples_ += block.size();
  blocks_.push_back(std::move(block));
  while (total_samples_ > max_samples_ && !blocks_.empty()) {
    total_samples_ -= blocks_.front().size();
    blocks_.pop_front();
  }
}

void ReplayBuffer::clear() {
  blocks_.clear();
  total_samples_ = 0;
  commit_pending = false;
}

}  // namespace quillor
