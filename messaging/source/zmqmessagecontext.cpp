#include "zmqmessagecontext.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>

#include <google/protobuf/message_lite.h>

#include "amessagepipe.h"
#include "amessagepipeprovider.h"
#include "logger.h"
#include "steadyclock.h"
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
  // The sizes ByteSizeLong just cached serve the encoding: the message is
  // walked for its size once, not twice.
  payload->rebuild(size);
  uint8_t* const start = static_cast<uint8_t*>(payload->data());
  return message.SerializeWithCachedSizesToArray(start) == start + size;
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
  struct Polled {
    AMessageReader* reader;
    ZMQMessagePipeBase* base;
  };
  std::vector<Polled> polled;
  polled.reserve(readers.size());
  for (AMessageReader* reader : readers) {
    ZMQMessagePipeBase* base = dynamic_cast<ZMQMessagePipeBase*>(reader);
    if (base == nullptr) {
      QV_LOG(LOG_LEVEL_WARNING, "Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
      continue;
    }
    bool seen = false;
    for (const Polled& entry : polled) seen = seen || entry.base == base;
    if (seen) continue;
    polled.push_back(Polled{reader, base});
  }
  if (polled.empty()) return false;
  // Shut-down readers are left out (their receives give null at once); the
  // others are still served. With none left there is nothing to wait for.
  polled.erase(std::remove_if(polled.begin(), polled.end(),
                              [](const Polled& entry) { return entry.reader->IsShutdown(); }),
               polled.end());
  if (polled.empty()) return true;
  // Counted in flight, so a disposal waits for this call; the mutexes are
  // taken in address order, so two polls over shared readers cannot
  // deadlock.
  std::deque<AMessagePipe::InUse> inUse;
  for (const Polled& entry : polled) inUse.emplace_back(*entry.reader);
  std::vector<ZMQMessagePipeBase*> lockOrder;
  for (const Polled& entry : polled) lockOrder.push_back(entry.base);
  std::sort(lockOrder.begin(), lockOrder.end());

  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  const int64_t deadline = unlimited ? INT64_MAX : DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  std::vector<zmq_pollitem_t> items(polled.size());
  int rc = 0;
  for (;;) {
    // A reader shut down during the wait ends it, with nothing collected.
    for (const Polled& entry : polled) {
      if (entry.reader->IsShutdown()) return true;
    }
    int64_t round = ZMQMessagePipeBase::PollRoundMs;
    if (timeoutMs == 0) {
      round = 0;
    } else if (!unlimited) {
      round = std::min(round, MsUntil(deadline, SteadyClockNs()));
    }
    {
      std::vector<std::unique_lock<std::mutex>> locks;
      locks.reserve(lockOrder.size());
      for (ZMQMessagePipeBase* base : lockOrder) locks.push_back(base->LockSocket());
      for (size_t i = 0; i < polled.size(); ++i) {
        items[i] = zmq_pollitem_t{polled[i].base->GetSocketHandle(), 0, ZMQ_POLLIN, 0};
        polled[i].base->ForgetEmpty();
      }
      rc = zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(round));
      // A socket the poll found without input has had its notifications
      // taken: the next arrival signals its descriptor again.
      for (size_t i = 0; i < polled.size() && rc >= 0; ++i) {
        if ((items[i].revents & ZMQ_POLLIN) == 0) polled[i].base->MarkKnownEmpty();
      }
    }
    if (rc < 0) {
      const int error = zmq_errno();
      if (error == ETERM) {
        // The ZeroMQ context is ending: every reader of it is shut down.
        for (const Polled& entry : polled) entry.base->MarkContextEnded();
        return false;
      }
      if (error != EINTR) {
        QV_LOG(LOG_LEVEL_ERROR, "Error in zmq_poll: %s", zmq_strerror(error));
        return false;
      }
      rc = 0;
    }
    if (rc > 0 || timeoutMs == 0 || (!unlimited && SteadyClockNs() >= deadline)) break;
    for (ZMQMessagePipeBase* base : lockOrder) base->StepAside();
  }
  for (size_t i = 0; i < polled.size() && rc > 0; ++i) {
    if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
    // At most MaxMessagesPerDrain per reader and call; a dropped message
    // counts but does not end the drain.
    for (size_t taken = 0; taken < MaxMessagesPerDrain; ++taken) {
      AMessageReader::ReceiveStatus status;
      std::unique_ptr<AMessage> message = polled[i].reader->ReceiveNextWithStatus(0, &status);
      if (message) {
        out.emplace_back(polled[i].reader, std::move(message));
      } else if (status != AMessageReader::ReceiveStatus::kDropped) {
        break;
      }
    }
  }
  return true;
}

void ZMQMessageContext::FindReadyReaders(AMessageReader* const* readers, size_t count, bool* ready) {
  pollfd fds[kMaxReadinessFds];
  size_t slot[kMaxReadinessFds];
  size_t polled = 0;
  for (size_t i = 0; i < count; ++i) {
    ready[i] = true;
    AMessageReader* reader = readers[i];
    if (reader == nullptr || reader->IsShutdown() || polled == kMaxReadinessFds) continue;
    ZMQMessagePipeBase* base = dynamic_cast<ZMQMessagePipeBase*>(reader);
    if (base == nullptr || !base->IsKnownEmpty()) continue;
    const int fd = base->NotificationFd();
    if (fd < 0) continue;
    fds[polled] = pollfd{fd, POLLIN, 0};
    slot[polled++] = i;
  }
  if (polled == 0) return;
  // A descriptor that is readable, or anything but a clean "nothing" (an
  // error, a closed descriptor), leaves its reader ready: the receive then
  // tells what happened.
  if (::poll(fds, polled, 0) < 0) return;
  for (size_t k = 0; k < polled; ++k) {
    if (fds[k].revents == 0) ready[slot[k]] = false;
  }
}

}  // namespace qv
