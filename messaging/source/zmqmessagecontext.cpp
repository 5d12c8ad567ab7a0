#include "zmqmessagecontext.h"

#include <climits>

#include <google/protobuf/message_lite.h>

#include "amessagepipe.h"
#include "amessagepipeprovider.h"
#include "logger.h"
#include "timeouts.h"
#include "zmqmessage.h"
#include "zmqmessagepipebase.h"
#include "zmqmessagepipeprovider.h"

namespace qv {

AMessageContext::~AMessageContext() = default;

ZMQMessageContext::ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext)
    : AMessageContext(address), zmqContext_(zmqContext) {
  pipeProvider_.reset(new ZMQMessagePipeProvider(this));
}

ZMQMessageContext::~ZMQMessageContext() {
  // Pipes go while this context is still whole.
  pipeProvider_.reset();
}

bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite& message, AMessage* wire) {
  if (wire == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "wireMessage is null");
    return false;
  }
  zmq::message_t* payload = ZMQPayloadOf(wire);
  if (payload == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "wireMessage is not a ZeroMQ message");
    return false;
  }
  if (!message.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "protoMessage '%s' is not initialized", message.GetTypeName().c_str());
    return false;
  }
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    QV_LOG(LOG_LEVEL_ERROR, "protoMessage '%s' is too large to encode (%zu bytes)",
           message.GetTypeName().c_str(), size);
    return false;
  }
  payload->rebuild(size);
  return message.SerializeToArray(payload->data(), static_cast<int>(size));
}

bool ZMQMessageContext::DecodeMessage(const AMessage* wire, google::protobuf::MessageLite* out) {
  if (wire == nullptr || out == nullptr) return false;
  if (wire->GetTypeName() != out->GetTypeName()) return false;
  const zmq::message_t* payload = ZMQPayloadOf(wire);
  if (payload == nullptr || payload->size() > static_cast<size_t>(INT_MAX)) return false;
  // Parse partially and check completeness here: the library's own check
  // writes a line to stderr for every incomplete message a peer sends.
  return out->ParsePartialFromArray(payload->data(), static_cast<int>(payload->size())) &&
         out->IsInitialized();
}

bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers, ReaderMessages& out,
                                    int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  out.clear();
  std::vector<zmq_pollitem_t> items;
  std::vector<AMessageReader*> polled;
  items.reserve(readers.size());
  polled.reserve(readers.size());
  for (AMessageReader* reader : readers) {
    ZMQMessagePipeBase* base = dynamic_cast<ZMQMessagePipeBase*>(reader);
    if (base == nullptr) {
      QV_LOG(LOG_LEVEL_WARNING, "Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
      continue;
    }
    void* socket = base->GetSocketHandle();
    bool seen = false;
    for (const zmq_pollitem_t& item : items) seen = seen || item.socket == socket;
    if (seen) continue;
    items.push_back(zmq_pollitem_t{socket, 0, ZMQ_POLLIN, 0});
    polled.push_back(reader);
  }
  if (items.empty()) return false;
  const int rc = zmq_poll(items.data(), static_cast<int>(items.size()), ToPollTimeout(timeoutMs));
  if (rc < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
    return false;
  }
  for (size_t i = 0; i < items.size() && rc > 0; ++i) {
    if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
    while (std::unique_ptr<AMessage> message = polled[i]->ReceiveNext(0, nullptr)) {
      out.emplace_back(polled[i], std::move(message));
    }
  }
  return true;
}

}  // namespace qv
