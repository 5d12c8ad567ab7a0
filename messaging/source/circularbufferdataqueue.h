// CircularBufferDataQueue: an observer channel's bounded queue of received
// values.
//
// A mutex-guarded CircularBuffer of holders, made with capacity
// ObserverQueueCapacity (20). Every public operation holds the mutex for its
// whole run, so one thread may fill the queue while another drains it; the
// *Implementation operations expect the mutex held. A push onto a full queue
// drops the oldest value and says so at verbose level. Pushing copies only a
// shared pointer; storage is allocated once per capacity.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "channeldata.h"
#include "circularbuffer.h"

namespace qv {

constexpr uint64_t ObserverQueueCapacity = 20;

class CircularBufferDataQueue {
 public:
  using Value = std::shared_ptr<IData>;

  explicit CircularBufferDataQueue(uint64_t capacity = ObserverQueueCapacity) : buffer_(capacity) {}

  void Clear();
  // Appends every queued value to `values`, oldest first, and empties the
  // queue; false (values untouched) when the queue is empty.
  bool TakeAll(std::list<Value>& values);
  // The newest value, or an empty pointer.
  Value PopLatest();
  // The oldest value, or an empty pointer.
  Value Pop();
  void PushNewData(Value value);
  // Keeps the newest values that fit; 0 or the current capacity is refused
  // with a warning.
  void Resize(uint64_t capacity);

  uint64_t Capacity() const;
  uint64_t Count() const;

 private:
  void ClearImplementation();
  bool TakeAllImplementation(std::list<Value>& values);
  Value PopLatestImplementation();
  Value PopImplementation();
  void PushNewDataImplementation(Value value);
  void ResizeImplementation(uint64_t capacity);

  mutable std::mutex mutex_;
  CircularBuffer<Value> buffer_;
};

}  // namespace qv
