// CircularBuffer<T>: a ring of fixed capacity that keeps the newest values.
//
// The buffer holds up to Capacity() elements, oldest first from readIndex,
// wrapping at the end of its storage; writeIndex is always (readIndex +
// count) mod capacity. Storage is allocated once per capacity (at
// construction and on each Resize) as raw slots: an element is constructed
// in its slot when pushed and destroyed (or moved out) when removed, so a
// push never allocates.
//
//   Push       when full, overwrites the oldest value (count stays at capacity)
//   Pop        takes the oldest value
//   PopLatest  takes the newest value
//   Resize(n)  keeps the newest min(count, n) values, in order, at the end of
//              a new ring of n slots; 0 or the current capacity is refused
//              with a warning and changes nothing
//
// A capacity of 0 at construction becomes kDefaultCircularBufferCapacity,
// with a warning. The buffer takes no lock: a user shared between threads
// guards it (see CircularBufferDataQueue).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "logger.h"

namespace qv {

constexpr uint64_t kDefaultCircularBufferCapacity = 20;

template <typename T>
class CircularBuffer {
 public:
  explicit CircularBuffer(uint64_t capacity) {
    if (capacity == 0) {
      QV_LOG(LOG_LEVEL_WARNING, "Zero capacity passed to circular buffer. Using the default of %llu instead.",
             static_cast<unsigned long long>(kDefaultCircularBufferCapacity));
      capacity = kDefaultCircularBufferCapacity;
    }
    storage_ = Allocate(capacity);
    capacity_ = capacity;
  }

  ~CircularBuffer() {
    Clear();
    Deallocate(storage_, capacity_);
  }

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  void Push(const T& item) { PushValue(item); }
  void Push(T&& item) { PushValue(std::move(item)); }

  // Moves the oldest value into `item`; false (item untouched) when empty.
  bool Pop(T& item) {
    if (IsEmpty()) return false;
    T* slot = storage_ + readIndex_;
    item = std::move(*slot);
    slot->~T();
    NextIndex(readIndex_);
    --count_;
    return true;
  }

  // Moves the newest value into `item`; false (item untouched) when empty.
  bool PopLatest(T& item) {
    if (IsEmpty()) return false;
    PrevIndex(writeIndex_);
    T* slot = storage_ + writeIndex_;
    item = std::move(*slot);
    slot->~T();
    --count_;
    return true;
  }

  // Releases every value, oldest first.
  void Clear() {
    while (count_ > 0) {
      storage_[readIndex_].~T();
      NextIndex(readIndex_);
      --count_;
    }
    readIndex_ = 0;
    writeIndex_ = 0;
  }

  void Resize(uint64_t capacity) {
    if (capacity == 0) {
      QV_LOG(LOG_LEVEL_WARNING, "Resize ignored. Reason: %s", "capacity is zero");
      return;
    }
    if (capacity == capacity_) {
      QV_LOG(LOG_LEVEL_WARNING, "Resize ignored. Reason: %s", "new capacity is identical to current");
      return;
    }
    T* fresh = Allocate(capacity);
    const uint64_t kept = count_ < capacity ? count_ : capacity;
    // Newest first into the last slots, so the kept values end the new ring
    // in their old order.
    uint64_t from = writeIndex_;
    for (uint64_t i = 0; i < kept; ++i) {
      PrevIndex(from);
      ::new (static_cast<void*>(fresh + (capacity - 1 - i))) T(std::move(storage_[from]));
      storage_[from].~T();
    }
    // What did not fit: the oldest count - kept values, from readIndex on.
    for (uint64_t i = kept; i < count_; ++i) {
      storage_[readIndex_].~T();
      NextIndex(readIndex_);
    }
    Deallocate(storage_, capacity_);
    storage_ = fresh;
    capacity_ = capacity;
    count_ = kept;
    readIndex_ = kept == 0 ? 0 : capacity - kept;
    writeIndex_ = 0;
  }

  bool IsEmpty() const { return count_ == 0; }
  bool IsFull() const { return count_ == capacity_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t Count() const { return count_; }

  // One slot on, 0 after the last one.
  void NextIndex(uint64_t& index) const { index = index + 1 >= capacity_ ? 0 : index + 1; }
  // One slot back, the last one before 0.
  void PrevIndex(uint64_t& index) const { index = index == 0 ? capacity_ - 1 : index - 1; }

 private:
  template <typename U>
  void PushValue(U&& item) {
    if (IsFull()) {
      // The slot at writeIndex holds the oldest value: replace it and move
      // both ends of the ring on by one.
      storage_[writeIndex_] = std::forward<U>(item);
      NextIndex(writeIndex_);
      readIndex_ = writeIndex_;
      return;
    }
    ::new (static_cast<void*>(storage_ + writeIndex_)) T(std::forward<U>(item));
    NextIndex(writeIndex_);
    ++count_;
  }

  static T* Allocate(uint64_t capacity) { return std::allocator<T>().allocate(capacity); }
  static void Deallocate(T* storage, uint64_t capacity) { std::allocator<T>().deallocate(storage, capacity); }

  uint64_t count_ = 0;
  uint64_t readIndex_ = 0;
  uint64_t writeIndex_ = 0;
  uint64_t capacity_ = 0;
  T* storage_ = nullptr;
};

}  // namespace qv
