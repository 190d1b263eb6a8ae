#pragma once
// The heap's peak in bytes over a stretch of code, through replacements of the global operator
// new and delete. They are defined here, not only declared: include this header in exactly one
// source file of an executable, which then counts every allocation of its process.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quillor::kit {

inline std::atomic<std::size_t> heap_live{0};
inline std::atomic<std::size_t> heap_peak{0};

// From its construction: the bytes held at the highest point over what was held then.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_live.load()) { heap_peak.store(base_); }
  std::size_t bytes() const { return heap_peak.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace quillor::kit

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = quillor::kit::heap_live.fetch_add(size) + size;
  std::size_t peak = quillor::kit::heap_peak.load();
  while (now > peak && !quillor::kit::heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  quillor::kit::heap_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
#pragma GCC diagnostic pop
