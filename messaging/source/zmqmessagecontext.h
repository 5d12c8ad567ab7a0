// The ZeroMQ message context (see amessagecontext.h).
//
// Created by the message manager, one per distinct address, on the
// manager's single zmq::context_t (not owned). Its pipe provider is a
// ZMQMessagePipeProvider and is deleted, with every pipe, before the context
// goes.
#pragma once

#include <zmq.hpp>

#include "amessagecontext.h"

namespace qv {

class ZMQMessageContext : public AMessageContext {
 public:
  ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext);
  ~ZMQMessageContext() override;

  bool DecodeMessage(const AMessage* wire, google::protobuf::MessageLite* out) override;
  bool EncodeMessage(const google::protobuf::MessageLite& message, AMessage* wire) override;
  bool PollReaders(const std::vector<AMessageReader*>& readers, ReaderMessages& out,
                   int64_t timeoutMs, bool* timedOut) override;
  // A reader is known empty when its last receive or poll found nothing
  // (ZMQMessagePipeBase::IsKnownEmpty) and its notification descriptor has
  // not been signalled since: one poll(2) with no wait over those
  // descriptors (at most kMaxReadinessFds; readers beyond count as ready).
  void FindReadyReaders(AMessageReader* const* readers, size_t count, bool* ready) override;
  static constexpr size_t kMaxReadinessFds = 64;

  zmq::context_t* GetZMQContext() const { return zmqContext_; }

 private:
  zmq::context_t* zmqContext_;
};

}  // namespace qv
