// The event listener: a SUB socket that receives two-frame event messages
// (eventheader.h) into ZMQChannelMessage envelopes. A message of another
// shape is logged and dropped; the listener keeps working.
#pragma once

#include "amessagepipe.h"
#include "zmqmessagepipebase.h"

namespace qv {

class ZMQMessagePipeEventListener final : public AMessagePipeEventListener, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                              std::unique_ptr<zmq::socket_t> socket);

  // Does not clear `timedOut`; sets it only when timeout 0 found nothing.
  std::unique_ptr<AMessage> ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  void Subscribe(const std::string& prefix) override;
};

}  // namespace qv
