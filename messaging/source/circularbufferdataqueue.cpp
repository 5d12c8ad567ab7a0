/*
 * Guards a ring buffer of shared holders with one mutex. Each public method takes the lock and
 * then either calls its Implementation twin or reads the buffer directly. The mutex is not
 * recursive, so code that already holds it must call the Implementation methods, as a public one
 * would deadlock.
 */
#include "circularbufferdataqueue.h"

#include <utility>

#include "logger.h"

namespace qv {

void CircularBufferDataQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearImplementation();
}

bool CircularBufferDataQueue::TakeAll(std::list<Value>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeAllImplementation(values);
}

CircularBufferDataQueue::Value CircularBufferDataQueue::PopLatest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopLatestImplementation();
}

CircularBufferDataQueue::Value CircularBufferDataQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopImplementation();
}

void CircularBufferDataQueue::PushNewData(Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  PushNewDataImplementation(std::move(value));
}

void CircularBufferDataQueue::Resize(uint64_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResizeImplementation(capacity);
}

uint64_t CircularBufferDataQueue::Capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.Capacity();
}

uint64_t CircularBufferDataQueue::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.Count();
}

void CircularBufferDataQueue::ClearImplementation() { buffer_.Clear(); }

bool CircularBufferDataQueue::TakeAllImplementation(std::list<Value>& values) {
  // Tested first so that the result tells an empty queue from a drained one; the loop alone could
  // not.
  if (buffer_.IsEmpty()) return false;
  // One variable serves the whole loop: each Pop fills it again after the move has emptied it.
  Value value;
  while (buffer_.Pop(value)) values.push_back(std::move(value));
  return true;
}

CircularBufferDataQueue::Value CircularBufferDataQueue::PopLatestImplementation() {
  // Starts as a null pointer, which is what the caller gets when the buffer is empty.
  Value value;
  if (!buffer_.IsEmpty()) buffer_.PopLatest(value);
  return value;
}

CircularBufferDataQueue::Value CircularBufferDataQueue::PopImplementation() {
  Value value;
  if (!buffer_.IsEmpty()) buffer_.Pop(value);
  return value;
}

void CircularBufferDataQueue::PushNewDataImplementation(Value value) {
  // Checked under the same lock as the push, so no other thread can drain the queue between the
  // message and the drop it announces.
  if (buffer_.IsFull()) QV_LOG(LOG_LEVEL_VERBOSE, "Observer buffer full - older data will be discarded.");
  buffer_.Push(std::move(value));
}

void CircularBufferDataQueue::ResizeImplementation(uint64_t capacity) { buffer_.Resize(capacity); }

}  // namespace qv
