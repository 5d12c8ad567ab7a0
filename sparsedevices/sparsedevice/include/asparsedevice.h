// ASparseDevice: the abstract base of every sparse device.
//
// It holds what every device has: the id the Vek
// assigned at registration (0 before), the device's descriptor (owned), the
// started flag, the readers its update polls for channel data events (not
// owned; rebuilt by UpdateObservers) and the set of data-event types
// already reported as taken by no observer.
//
// Threads: everything here belongs to the device's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "amessagecontext.h"
#include "amessagemanager.h"
#include "amessagepipe.h"
#include "devicedescriptor.h"

namespace qv {

class ChannelObserver;

class ASparseDevice {
 public:
  // Takes the descriptor over (null gets a default descriptor).
  explicit ASparseDevice(std::unique_ptr<DeviceDescriptor> descriptor);
  // A descriptor "UnknownSparseDevice" / "Unknown Device" of the given type,
  // both application ids 0.
  explicit ASparseDevice(uint32_t deviceType);
  virtual ~ASparseDevice();
  ASparseDevice(const ASparseDevice&) = delete;
  ASparseDevice& operator=(const ASparseDevice&) = delete;

  // Sets / clears `started_`; true.
  virtual bool Start();
  virtual bool Stop();
  // One tick of the device.
  virtual bool Update() = 0;
  // Empties `readers_` and `unconsumedTypesReported_`, then puts the hello
  // type "qv.ch.HelloDataEvent" into the set (hellos that no observer
  // takes are never reported).
  virtual void UpdateObservers();
  // Moves the messages that belong to `channel` out of `messages` (in
  // order) and returns them; see SparseDevice::DistributeEvents. A message
  // belongs to the channel when it is a channel message, came from the
  // channel's listener pipe, carries the channel's name and a type the
  // channel accepts. SparseDevice::DistributeEvents groups a tick's
  // messages by channel name first and offers each observer only the group
  // of its own name.
  virtual std::vector<std::unique_ptr<AMessage>> FilterChannelMessages(ChannelObserver* channel,
                                                                       ReaderMessages& messages);
  // Deletes every channel of the device.
  virtual void ClearChannels() = 0;

  uint32_t GetDeviceId() const { return deviceId_; }
  DeviceDescriptor* GetDescriptor() const { return descriptor_.get(); }
  bool IsStarted() const { return started_; }
  bool IsValid() const { return valid_; }
  bool IsInitializationReported() const { return initializationReported_; }
  const std::vector<AMessageReader*>& GetReaders() const { return readers_; }

 protected:
  uint32_t deviceId_ = 0;
  std::vector<AMessageReader*> readers_;  // not owned
  std::unique_ptr<DeviceDescriptor> descriptor_;
  std::string hostIdentity_;
  AMessageManager* messageManager_ = nullptr;
  AMessageContext* messageContext_ = nullptr;
  AMessagePipeRequestReply* requestServer_ = nullptr;  // owned by the pipe provider
  bool valid_ = true;
  bool started_ = false;
  bool initializationReported_ = false;
  int64_t creationTime_ = 0;  // steady-clock ns at construction
  std::unordered_set<std::string> unconsumedTypesReported_;
};

}  // namespace qv
