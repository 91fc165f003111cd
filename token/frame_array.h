// A small array that lives in the caller's frame while it fits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// Values of one call, such as slot IDs, in the caller's frame as long as N of
// them suffice, and on the heap only beyond: the few readers of a usual
// machine cost no allocation, and a module with many slots still gets room
// for all of them.
template <typename T, std::size_t N>
class FrameArray {
 public:
  // Empty, with room for N values.
  FrameArray() = default;
  FrameArray(const FrameArray&) = delete;
  FrameArray& operator=(const FrameArray&) = delete;

  // Zeroed room for `count` values, at least one so that it is never null;
  // the array is empty again.
  T* room(std::size_t count) {
    const std::size_t needed = count == 0 ? 1 : count;
    if (needed <= N) {
      std::fill_n(frame_, needed, T{});
      data_ = frame_;
    } else {
      heap_.assign(needed, T{});
      data_ = heap_.data();
    }
    capacity_ = needed;
    size_ = 0;
    return data_;
  }
  // Keeps the first `count` values of the room (at most all of it).
  void keep(std::size_t count) { size_ = std::min(count, capacity_); }
  // Appends a value while the room lasts.
  void add(T value) {
    if (size_ < capacity_) data_[size_++] = value;
  }
  void clear() { size_ = 0; }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  const T& operator[](std::size_t position) const { return data_[position]; }

 private:
  T frame_[N] = {};
  std::vector<T> heap_;
  T* data_ = frame_;
  std::size_t capacity_ = N;
  std::size_t size_ = 0;
};
