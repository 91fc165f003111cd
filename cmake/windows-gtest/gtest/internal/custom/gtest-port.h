// GoogleTest customisation for mingw-w64's win32 thread model, whose C++
// library has no std::mutex or std::condition_variable: GoogleTest's
// Notification (used only to start its own helper threads) is given here as a
// flag that the waiting thread polls. Everything else of GoogleTest's Windows
// threading (critical sections, thread-local slots) is its own and unchanged.
#pragma once

#include <atomic>

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : notified_(false) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true, std::memory_order_release); }
  void WaitForNotification() {
    while (!notified_.load(std::memory_order_acquire)) {
    }
  }

 private:
  std::atomic<bool> notified_;
};

}  // namespace internal
}  // namespace testing
#endif
