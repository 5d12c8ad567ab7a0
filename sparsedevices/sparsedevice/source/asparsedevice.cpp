/*
 * Supplies the default behaviour of a sparse device: its descriptor, a started flag, and the
 * hand-out of read messages to channels. Start and Stop only flip the flag and report success.
 * UpdateObservers empties the reader table and resets the set of reported types.
 * FilterChannelMessages works on the batch it is given and leaves the device's own state alone.
 */
#include "asparsedevice.h"

#include <utility>

#include "channelobserver.h"
#include "logger.h"
#include "steadyclock.h"

namespace qv {

// A null descriptor is replaced by a default one, so descriptor_ is set either way.
ASparseDevice::ASparseDevice(std::unique_ptr<DeviceDescriptor> descriptorIn)
    : descriptor_(descriptorIn ? std::move(descriptorIn) : std::make_unique<DeviceDescriptor>()),
      creationTime_(SteadyClockNs()) {}

ASparseDevice::ASparseDevice(uint32_t deviceType) : creationTime_(SteadyClockNs()) {
  descriptor_ = std::make_unique<DeviceDescriptor>();
  descriptor_->name = "UnknownSparseDevice";
  descriptor_->label = "Unknown Device";
  descriptor_->deviceType = deviceType;
}

ASparseDevice::~ASparseDevice() = default;

bool ASparseDevice::Start() {
  started_ = true;
  return true;
}

bool ASparseDevice::Stop() {
  started_ = false;
  return true;
}

void ASparseDevice::UpdateObservers() {
  readers_.clear();
  unconsumedTypesReported_.clear();
  unconsumedTypesReported_.insert(ChannelObserver::HelloTypeName());
}

std::vector<std::unique_ptr<AMessage>> ASparseDevice::FilterChannelMessages(ChannelObserver* channel,
                                                                            ReaderMessages& messages) {
  std::vector<std::unique_ptr<AMessage>> taken;
  if (channel == nullptr) return taken;
  taken.reserve(messages.size());
  const std::string& name = channel->GetName();
  AMessageReader* listener = channel->GetListenerPipe();
  // Compacts the batch in place, keeping the order of both lists. With A, B, C where only B
  // matches, B moves to `taken`, C moves into slot 1 and the erase drops slot 2.
  auto keep = messages.begin();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    auto* channelMessage = dynamic_cast<AChannelMessage*>(it->second.get());
    const bool mine = channelMessage != nullptr && it->first == listener &&
                      channelMessage->GetChannelName() == name &&
                      channel->AcceptsType(channelMessage->GetTypeName());
    if (mine) {
      // Logged before the move, which leaves it->second null.
      QV_LOG(LOG_LEVEL_TRACE, "Consuming message %s for channel %s", it->second->ToString().c_str(),
             name.c_str());
      taken.push_back(std::move(it->second));
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  messages.erase(keep, messages.end());
  return taken;
}

}  // namespace qv
