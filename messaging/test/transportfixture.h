// Fixture for the transport tests: a private ZeroMQ context and one message
// context on it (pipes are closed before the ZeroMQ context ends), plus
// helpers to build envelopes and addresses.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "amessagepipeprovider.h"
#include "messageaddress.h"
#include "zmqmessage.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipebase.h"

namespace qv {
namespace testing {

inline MessageAddress SocketAddress(int port, const std::string& options = "") {
  return MessageAddress(MessageAddressType::SOCKET, "localhost:" + std::to_string(port), options);
}

inline MessageAddress LoopbackAddress(const std::string& name, const std::string& options = "") {
  return MessageAddress(MessageAddressType::LOOPBACK, name, options);
}

// The header frame of an event, built by hand.
inline std::string Header(const std::string& type, const std::string& channel, uint32_t id) {
  std::string h = type + '\0' + channel + '\0';
  for (int i = 0; i < 4; ++i) h += static_cast<char>(id >> (8 * i));
  return h;
}

// A channel envelope as a listener delivers it.
inline std::unique_ptr<ZMQChannelMessage> MakeChannelEvent(const std::string& type, const std::string& channel,
                                                           uint32_t id, const std::string& payload) {
  auto event = std::make_unique<ZMQChannelMessage>();
  event->SetTypeName(type);
  event->SetChannelName(channel);
  event->SetChannelId(id);
  event->GetPayload().rebuild(payload.data(), payload.size());
  return event;
}

inline std::string PayloadText(const AMessage& message) {
  return ZMQPayloadOf(&message)->to_string();
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : context_(std::make_unique<ZMQMessageContext>(SocketAddress(17975), &zmq_)) {}

  AMessagePipeProvider* Provider() { return context_->GetPipeProvider(); }

  zmq::context_t zmq_;
  std::unique_ptr<ZMQMessageContext> context_;
};

}  // namespace testing
}  // namespace qv
