// The ZeroMQ message manager (see amessagemanager.h).
//
// Instance() is the one manager of the process; it lives to process exit and
// is never destroyed (contexts and the ZeroMQ context are released only by
// Cleanup, so exit never waits on sockets of other threads). The ZeroMQ
// context (one I/O thread, at most 1023 sockets) is created with the first
// message context and shared by all of them. Creating contexts and Cleanup
// are serialised by one mutex, so any thread may ask. Cleanup shuts the
// ZeroMQ context down (zmq_ctx_shutdown) before it deletes the contexts, so
// threads blocked in pipes return and Cleanup completes.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <zmq.hpp>

#include "amessagemanager.h"
#include "zmqmessagecontext.h"

namespace qv {

class ZMQMessageManager final : public AMessageManager {
 public:
  static constexpr int ZmqContextIoThreads = 1;
  static constexpr int ZmqContextMaxSockets = 1023;

  static ZMQMessageManager& Instance();

  void Cleanup() override;
  MessageAddress GetLoopbackAddress() override;
  MessageAddress GetServerAddress() override;
  MessageAddress GetDefaultServerAddress() override;
  MessageAddress GetNullAddress() override;
  AMessageContext* GetMessageContext(const MessageAddress& address) override;
  AMessageContext* FindMessageContext(const MessageAddress& address) override;

  // The shared ZeroMQ context, or null before the first message context.
  zmq::context_t* GetZMQContext();

 private:
  ZMQMessageManager();

  std::mutex mutex_;
  std::unique_ptr<zmq::context_t> zmqContext_;
  std::unordered_map<MessageAddress, std::unique_ptr<ZMQMessageContext>, MessageAddressHash,
                     MessageAddressEquals>
      contexts_;
};

}  // namespace qv
