#pragma once
// A fixed-capacity single-producer single-consumer ring of audio messages: the audio callback
// pushes without locking or allocating, the capture thread takes them out and forwards them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "audio/audio_message.hpp"

namespace quillor::audio {

class MessageRing {
 public:
  struct Slot {
    enum class Kind : std::uint8_t { Level, Frame };
    Kind kind = Kind::Level;
    float level = 0.0f;
    AudioFrame frame{};
  };

  // `capacity` is rounded up to a power of two.
  explicit MessageRing(std::size_t capacity);

  // Producer side. Answers false (and counts the item as dropped) when the ring is full.
  bool push_level(float level);
  bool push_frame(const AudioFrame& frame);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Consumer side: calls `f(const Slot&)` for every item in order; answers how many.
  template <class F>
  std::size_t drain(F&& f) {
    std::size_t n = 0;
    std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    while (tail != head) {
      f(static_cast<const Slot&>(slots_[tail & mask_]));
      ++tail;
      ++n;
    }
    tail_.store(tail, std::memory_order_release);
    return n;
  }

  std::size_t capacity() const { return mask_ + 1; }

 private:
  Slot* claim();
  void publish();

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

inline MessageRing::MessageRing(std::size_t capacity) {
  std::size_t c = 1;
  while (c < capacity) c <<= 1;
  slots_ = std::make_unique<Slot[]>(c);
  mask_ = c - 1;
}

inline MessageRing::Slot* MessageRing::claim() {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) > mask_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return &slots_[head & mask_];
}

inline void MessageRing::publish() {
  head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

inline bool MessageRing::push_level(float level) {
  Slot* slot = claim();
  if (slot == nullptr) return false;
  slot->kind = Slot::Kind::Level;
  slot->level = level;
  publish();
  return true;
}

inline bool MessageRing::push_frame(const AudioFrame& frame) {
  Slot* slot = claim();
  if (slot == nullptr) return false;
  slot->kind = Slot::Kind::Frame;
  slot->frame = frame;
  publish();
  return true;
}

}  // namespace quillor::audio
