// Fixture for the channel tests: a data-event sender bound in this process,
// a raw subscriber that sees exactly what the sender puts on the wire, and a
// listener pipe connected to the sender (so observers can be fed from real
// events), plus helpers to build received channel envelopes.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "amessagepipe.h"
#include "channeldescriptor.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "zmqmessage.h"

namespace qv {
namespace testing {

// A received channel envelope (channel id 0) carrying a protobuf message.
template <typename M>
std::unique_ptr<ZMQChannelMessage> ChannelEventOf(const M& message, const std::string& channel) {
  return MakeChannelEvent(message.GetTypeName(), channel, 0, message.SerializePartialAsString());
}

inline std::unique_ptr<ChannelDescriptor> Descriptor(const std::string& name, const std::string& type,
                                                     bool resizable = false) {
  return std::make_unique<ChannelDescriptor>(name, name + " label", type, "producer device", resizable, true);
}

class ChannelTest : public TransportTest {
 protected:
  // The sender pipe, bound at inproc://channel-events.
  AMessagePipeEventSender* Sender() {
    if (sender_ == nullptr) sender_ = Provider()->GetEventSender(LoopbackAddress("channel-events"), "", false);
    return sender_;
  }

  // A raw subscriber to everything the sender publishes, known to be
  // connected when this returns.
  RawSub& Wire() {
    if (!wire_) {
      AMessagePipeEventSender* sender = Sender();
      wire_ = std::make_unique<RawSub>(zmq_, "inproc://channel-events");
      EXPECT_TRUE(wire_->Sync(
          [sender] {
            auto probe = sender->CreateChannelMessage();
            probe->SetTypeName("probe");
            sender->SendNext(probe.get(), 0, nullptr);
          },
          5000));
    }
    return *wire_;
  }

  // The next frames the sender published ({} when none came).
  Frames NextOnWire(int timeoutMs = 2000) {
    Frames frames;
    if (!Wire().Receive(frames, timeoutMs)) frames.clear();
    return frames;
  }

  // A listener pipe connected to the sender.
  AMessagePipeEventListener* Listener() {
    if (listener_ == nullptr) {
      Sender();
      listener_ = Provider()->GetEventListener(LoopbackAddress("channel-events"), "listener", true);
    }
    return listener_;
  }

 private:
  AMessagePipeEventSender* sender_ = nullptr;
  AMessagePipeEventListener* listener_ = nullptr;
  std::unique_ptr<RawSub> wire_;
};

}  // namespace testing
}  // namespace qv
