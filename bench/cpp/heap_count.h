// Counts the heap allocations of the code under measurement. The benchmark
// binary replaces malloc, calloc and realloc (glibc forwards them to its own
// allocator), so every allocation of the process passes here, operator new
// included; only those made while counting is on are counted.
#pragma once

#include <cstdint>

namespace heapcount {

// Allocations counted since the program started.
std::uint64_t allocations();

// Counting on for the life of the scope; nests with Paused.
class Counting {
 public:
  Counting();
  ~Counting();
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

 private:
  bool before_;
};

// Counting off for the life of the scope: wraps the calls into the fake module,
// whose allocations are its own and not the library's.
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  bool before_;
};

}  // namespace heapcount
