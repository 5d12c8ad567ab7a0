/*
 * Forwards event messages to a device's queue and returns false once the device is gone.
 */
#include "ieventsender.h"

#include "sparsedevice.h"

namespace qv {

bool RawSparseDeviceEventSender::Send(const google::protobuf::MessageLite& message) {
  // Held across the queue call, so Detach cannot return while a Send is still using the device.
  std::lock_guard<std::mutex> lock(mutex_);
  return device_ != nullptr && device_->QueueSparseDeviceEvent(message);
}

void RawSparseDeviceEventSender::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = nullptr;
}

bool SparseDeviceEventSender::Send(const google::protobuf::MessageLite& message) {
  std::shared_ptr<SparseDevice> device = device_.lock();
  return device != nullptr && device->QueueSparseDeviceEvent(message);
}

}  // namespace qv
