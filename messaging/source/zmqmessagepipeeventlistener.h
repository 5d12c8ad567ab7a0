// The event listener: a SUB socket that receives two-frame event messages
// (eventheader.h) into ZMQChannelMessage envelopes. A message of another
// shape is logged and dropped (ReceiveStatus::kDropped); the listener keeps
// working.
#pragma once

#include "amessagepipe.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeEventListener final : public AMessagePipeEventListener, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                              std::unique_ptr<zmq::socket_t> socket);

  // Leaves `timedOut` alone on a pipe shut down on entry; otherwise clears
  // it and sets it when the wait ran out (or timeout 0 found nothing).
  std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  std::unique_ptr<AMessage> ReceiveNextWithStatus(int64_t timeoutMs, ReceiveStatus* status) override;
  void Subscribe(const std::string& prefix) override;

 private:
  std::unique_ptr<AMessage> Receive(int64_t timeoutMs, bool* timedOut, ReceiveStatus* status);
};

}  // namespace qv
