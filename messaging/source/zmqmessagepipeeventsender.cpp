#include "zmqmessagepipeeventsender.h"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "eventheader.h"
#include "logger.h"
#include "socketutils.h"
#include "steadyclock.h"
#include "timeouts.h"
#include "zmqmessage.h"

namespace qv {
namespace {

using google::protobuf::internal::WireFormatLite;

// The fields of a shared-buffer update event that the send log shows, read
// straight from its encoding: server_memory_id (1), update_offset (4) and
// update_size (5). Unreadable input leaves the defaults.
struct SharedBufferUpdate {
  std::string serverMemoryId;
  uint64_t updateOffset = 0;
  uint64_t updateSize = 0;
};

SharedBufferUpdate ReadSharedBufferUpdate(const zmq::message_t& payload) {
  SharedBufferUpdate update;
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(payload.data()),
                                            static_cast<int>(payload.size()));
  while (const uint32_t tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    bool ok;
    if (field == 1 && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      ok = WireFormatLite::ReadString(&in, &update.serverMemoryId);
    } else if (field == 4 && type == WireFormatLite::WIRETYPE_VARINT) {
      ok = in.ReadVarint64(&update.updateOffset);
    } else if (field == 5 && type == WireFormatLite::WIRETYPE_VARINT) {
      ok = in.ReadVarint64(&update.updateSize);
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) return SharedBufferUpdate();
  }
  return update;
}

}  // namespace

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context,
                                                     const MessageAddress& address,
                                                     std::unique_ptr<zmq::socket_t> socket)
    : AMessagePipeEventSender(context, address), ZMQMessagePipeBase(std::move(socket), *this) {}

std::unique_ptr<AMessage> ZMQMessagePipeEventSender::CreateMessage() {
  return std::make_unique<ZMQMessage>();
}

std::unique_ptr<AChannelMessage> ZMQMessagePipeEventSender::CreateChannelMessage() {
  return std::make_unique<ZMQChannelMessage>();
}

bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  InUse use(*this);
  if (IsShutdown()) return false;
  ZMQChannelMessage* event = AsZMQChannelMessage(message);
  if (event == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "expected ZMQChannelMessage for message %s",
           message ? message->ToString().c_str() : "<null>");
    return false;
  }
  if (timedOut) *timedOut = false;
  const std::string& typeName = event->GetTypeName();
  zmq::message_t header(EventHeaderSize(typeName, event->GetChannelName()));
  WriteEventHeader(header.data(), typeName, event->GetChannelName(), event->GetChannelId());
  if (detail::ProcessLogLevelEnabled(LOG_LEVEL_VERBOSE)) LogSend(typeName, *event, header);
  zmq::message_t* frames[] = {&header, &event->GetPayload()};
  return FinishSend(Send(timeoutMs, frames, 2), timeoutMs, timedOut, address_);
}

bool ZMQMessagePipeEventSender::WaitForSubscriber(int64_t timeoutMs) {
  InUse use(*this);
  if (IsShutdown()) return false;
  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  const int64_t deadline = unlimited ? INT64_MAX : DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  std::lock_guard<std::mutex> lock(topicsMutex_);
  for (;;) {
    // What the socket holds is read without waiting; only while nobody is
    // subscribed does the wait go on. A subscription message is 1 (or 0
    // for an unsubscription) followed by the topic.
    int64_t waitMs = 0;
    if (topics_.empty()) waitMs = unlimited ? timeoutMs : std::max<int64_t>(0, MsUntil(deadline, SteadyClockNs()));
    zmq::message_t frame;
    zmq::message_t* frames[] = {&frame};
    const Status status = Receive(waitMs, frames, 1);
    if (status == Status::kTimedOut || status == Status::kSocketTimedOut) return !topics_.empty();
    if (status != Status::kDone && status != Status::kMalformed) return false;
    const auto* bytes = static_cast<const unsigned char*>(frame.data());
    if (status == Status::kDone && frame.size() > 0 && bytes[0] <= 1) {
      std::string topic(reinterpret_cast<const char*>(bytes) + 1, frame.size() - 1);
      if (bytes[0] == 1) {
        topics_.insert(std::move(topic));
      } else {
        topics_.erase(topic);
      }
    }
    // A peer that keeps (un)subscribing does not hold the caller past the limit.
    if (!unlimited && SteadyClockNs() >= deadline) return !topics_.empty();
  }
}

void ZMQMessagePipeEventSender::LogSend(const std::string& typeName, const AMessage& message,
                                        const zmq::message_t& header) {
  if (typeName.find("Hello") == std::string::npos && typeName.find("Heartbeat") == std::string::npos) {
    if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
      const SharedBufferUpdate update = ReadSharedBufferUpdate(*ZMQPayloadOf(&message));
      QV_LOG(LOG_LEVEL_VERBOSE, "Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(),
             address_.ToString().c_str(), update.serverMemoryId.c_str(),
             static_cast<unsigned long long>(update.updateOffset),
             static_cast<unsigned long long>(update.updateSize));
    } else {
      QV_LOG(LOG_LEVEL_VERBOSE, "Sending %s to %s", typeName.c_str(), address_.ToString().c_str());
    }
  }
  QV_LOG(LOG_LEVEL_TRACE, "%s", HexDump(header.data(), header.size()).c_str());
}

}  // namespace qv
