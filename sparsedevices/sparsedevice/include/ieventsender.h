// Posting device events without a reference to the device's internals.
//
// IEventSender::Send queues one device event (a protobuf message) on a
// device; the device's next update sends it to the Vek inside a
// qv.vek.SendSparseDeviceEvent request. Send never waits on the network. It
// returns true when the event was queued: false without a device, and
// false for a message whose required fields are not all set (logged, not
// queued).
//
// RawSparseDeviceEventSender holds a plain device pointer; every
// SparseDevice makes one on itself and detaches it when it is destroyed,
// so a copy of the shared pointer that outlives the device only returns
// false. SparseDeviceEventSender holds a weak reference, for holders that
// may outlive a device kept by shared pointer.
//
// Threads: Send may be called from any thread (the device queues under its
// event mutex). RawSparseDeviceEventSender::mutex_ guards device_, so a
// Send never overlaps the detach.
#pragma once

#include <memory>
#include <mutex>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace qv {

class SparseDevice;

class IEventSender {
 public:
  virtual ~IEventSender() = default;
  virtual bool Send(const google::protobuf::MessageLite& message) = 0;
};

class RawSparseDeviceEventSender : public IEventSender {
 public:
  explicit RawSparseDeviceEventSender(SparseDevice* device) : device_(device) {}
  bool Send(const google::protobuf::MessageLite& message) override;
  // Forgets the device; later sends return false. Called by the device's
  // destructor; waits for a send in progress.
  void Detach();

 private:
  std::mutex mutex_;
  SparseDevice* device_;  // GUARDED_BY(mutex_), not owned
};

class SparseDeviceEventSender : public IEventSender {
 public:
  explicit SparseDeviceEventSender(std::weak_ptr<SparseDevice> device) : device_(std::move(device)) {}
  bool Send(const google::protobuf::MessageLite& message) override;

 private:
  std::weak_ptr<SparseDevice> device_;
};

}  // namespace qv
