#pragma once

#include <cstddef>
#include <deque>

#include "stream/stream_types.hpp"

namespace quillor {

// The audio not yet covered by a final transcript, resent on every new connection, and the
// pending commit. Blocks are kept exactly as received (never split or merged). Owned by one
// session task; not thread-safe.
class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t max_samples = REPLAY_MAX_SAMPLES) : max_samples_(max_samples) {}

  // Appends the block, then drops the oldest blocks while the total exceeds the bound (a block
  // longer than the bound empties the buffer, itself included).
  void push(AudioBlock block);
  // Drops every block and the pending commit.
  void clear();

  const std::deque<AudioBlock>& blocks() const { return blocks_; }
  std::size_t total_samples() const { return total_samples_; }

  bool commit_pending = false;

 private:
  std::size_t max_samples_;
  std::deque<AudioBlock> blocks_;
  std::size_t total_samples_ = 0;
};

}  // namespace quillor
