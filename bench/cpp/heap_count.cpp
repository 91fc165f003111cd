#include "heap_count.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

// The benchmarks run on one thread; the flag and the count need no atomics.
bool counting = false;
std::uint64_t counted = 0;

inline void note() {
  if (counting) ++counted;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  note();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  note();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  note();
  return __libc_realloc(block, size);
}

}  // extern "C"

namespace heapcount {

std::uint64_t allocations() { return counted; }

Counting::Counting() : before_(counting) { counting = true; }
Counting::~Counting() { counting = before_; }

Paused::Paused() : before_(counting) { counting = false; }
Paused::~Paused() { counting = before_; }

}  // namespace heapcount
