/*
 * Sends and receives protobuf messages over pipes and turns failures into a log line or a false
 * result. The send methods prepare an envelope and end in SendEnvelope, which encodes and sends
 * it. The receive methods gather the acceptable message types in an array and end in
 * DecodeCandidates, which tries them in order. Exchange joins one send and one receive into a
 * single turn on a request-reply pipe and treats a vek::Error reply as failure.
 */
#include "messageutils.h"

#include <google/protobuf/message_lite.h>

#include "amessagecontext.h"

namespace qv {
namespace {

const char kNoContext[] = "messaging context needs to be initialized prior to a Send/Receive";

}  // namespace

// Common last step of Send and SendEventIn, which have checked the writer, as it is used here
// without a test. The type name must already be set on the envelope. A null envelope ends in false
// without a log line.
bool MessageUtils::SendEnvelope(AMessageWriter* writer, AMessage* envelope, const MessageLite& message,
                                int64_t timeoutMs, bool* timedOut) {
  if (envelope == nullptr) return false;
  AMessageContext* context = writer->GetContext();
  if (context == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "%s", kNoContext);
    return false;
  }
  if (!context->EncodeMessage(message, envelope)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to encode message to %s", message.GetTypeName().c_str());
    return false;
  }
  return writer->SendNext(envelope, timeoutMs, timedOut);
}

bool MessageUtils::Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs,
                        bool* timedOut) {
  // Cleared before any early return, so a caller never reads a stale true after a failure that was
  // not a timeout.
  if (timedOut) *timedOut = false;
  if (writer == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Message writer for send is nullptr");
    return false;
  }
  std::unique_ptr<AMessage> envelope = writer->CreateMessage();
  // A null envelope is passed on, since SendEnvelope turns it into false.
  if (envelope) envelope->SetTypeName(message.GetTypeName());
  return SendEnvelope(writer, envelope.get(), message, timeoutMs, timedOut);
}

bool MessageUtils::SendEvent(AMessagePipeEventSender* sender, uint32_t channelId,
                             const std::string& channelName, const MessageLite& message,
                             int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (sender == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Message sender for send is nullptr");
    return false;
  }
  const std::unique_ptr<AChannelMessage> envelope = sender->CreateChannelMessage();
  // The envelope lives for this one call. A sender that publishes often can keep its own and call
  // SendEventIn directly, as ChannelProducer does.
  return SendEventIn(sender, envelope.get(), channelId, channelName, message.GetTypeName(), message, timeoutMs,
                     timedOut);
}

bool MessageUtils::SendEventIn(AMessagePipeEventSender* sender, AChannelMessage* envelope, uint32_t channelId,
                               const std::string& channelName, const std::string& typeName,
                               const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (sender == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Message sender for send is nullptr");
    return false;
  }
  if (envelope == nullptr) return false;
  // All three header fields are set on each send, because a reused envelope still carries those of
  // the previous one.
  envelope->SetTypeName(typeName);
  envelope->SetChannelName(channelName);
  envelope->SetChannelId(channelId);
  return SendEnvelope(sender, envelope, message, timeoutMs, timedOut);
}

bool MessageUtils::ReceiveCandidates(AMessageReader* reader, MessageLite* const* candidates, int count,
                                     int64_t timeoutMs, bool* timedOut) {
  if (reader == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Message reader for receive command is nullptr");
    return false;
  }
  // When no envelope arrives, DecodeCandidates returns false without logging; the caller learns of
  // a timeout through timedOut.
  return DecodeCandidates(reader, reader->ReceiveNext(timeoutMs, timedOut), candidates, count);
}

bool MessageUtils::ReceiveOneOfWithStatus(AMessageReader* reader, MessageLite* first, MessageLite* second,
                                          MessageLite* third, int64_t timeoutMs,
                                          AMessageReader::ReceiveStatus* status) {
  *status = AMessageReader::ReceiveStatus::kFailed;
  // The status was set to failed before this check, so it has a defined value even when there is
  // no reader to ask.
  if (reader == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Message reader for receive command is nullptr");
    return false;
  }
  MessageLite* candidates[] = {first, second, third};
  return DecodeCandidates(reader, reader->ReceiveNextWithStatus(timeoutMs, status), candidates, 3);
}

// Takes ownership of the envelope, which is destroyed on every path. The reader must not be null;
// both callers check it. count must be 1 to 3, because the log branch for anything above 2 reads
// three candidates.
bool MessageUtils::DecodeCandidates(AMessageReader* reader, std::unique_ptr<AMessage> envelope,
                                    MessageLite* const* candidates, int count) {
  if (!envelope) return false;
  AMessageContext* context = reader->GetContext();
  if (context != nullptr) {
    for (int i = 0; i < count; ++i) {
      // The first candidate that decodes wins and the later ones are not tried. The caller learns
      // just that one matched and has to look at the messages to see which.
      if (context->DecodeMessage(envelope.get(), candidates[i])) return true;
    }
  }
  const std::string got = envelope->GetTypeName();
  if (count == 1) {
    QV_LOG(LOG_LEVEL_ERROR, "Unexpected message received, wanted %s, got %s",
           candidates[0]->GetTypeName().c_str(), got.c_str());
  } else if (count == 2) {
    QV_LOG(LOG_LEVEL_ERROR, "Unexpected message received, wanted %s or %s, got %s",
           candidates[0]->GetTypeName().c_str(), candidates[1]->GetTypeName().c_str(), got.c_str());
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Unexpected message received, wanted %s or %s or %s got %s",
           candidates[0]->GetTypeName().c_str(), candidates[1]->GetTypeName().c_str(),
           candidates[2]->GetTypeName().c_str(), got.c_str());
  }
  // The rejected envelope may hold a vek::Error from the peer, whose text explains more than the
  // type names logged above.
  return ReportUnexpectedErrorAndDelete(reader, std::move(envelope));
}

bool MessageUtils::Receive(AMessageReader* reader, MessageLite* message, int64_t timeoutMs,
                           bool* timedOut) {
  MessageLite* candidates[] = {message};
  return ReceiveCandidates(reader, candidates, 1, timeoutMs, timedOut);
}

bool MessageUtils::ReceiveOneOf(AMessageReader* reader, MessageLite* first, MessageLite* second,
                                int64_t timeoutMs, bool* timedOut) {
  MessageLite* candidates[] = {first, second};
  return ReceiveCandidates(reader, candidates, 2, timeoutMs, timedOut);
}

bool MessageUtils::ReceiveOneOf(AMessageReader* reader, MessageLite* first, MessageLite* second,
                                MessageLite* third, int64_t timeoutMs, bool* timedOut) {
  MessageLite* candidates[] = {first, second, third};
  return ReceiveCandidates(reader, candidates, 3, timeoutMs, timedOut);
}

// Its result is false in every case, so a caller can return it directly. The message is owned by
// the parameter and goes away on return, whether or not it decoded as an error.
bool MessageUtils::ReportUnexpectedErrorAndDelete(AMessageReader* reader, std::unique_ptr<AMessage> message) {
  AMessageContext* context = reader ? reader->GetContext() : nullptr;
  vek::Error error;
  if (message && context && context->DecodeMessage(message.get(), &error)) {
    QV_LOG(LOG_LEVEL_ERROR, "(%s)", error.message().c_str());
  }
  return false;
}

bool MessageUtils::Exchange(AMessagePipeRequestReply* pipe, const MessageLite& request,
                            MessageLite* const* replies, int count, int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  // The context is checked before the pipe is marked in use or locked, so this failure neither
  // waits for a turn nor holds up a disposal.
  if (pipe == nullptr || pipe->GetContext() == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "%s", kNoContext);
    return false;
  }
  // The request and its reply are one turn on the pipe: another thread's
  // exchange waits for the whole of this one. Counted in flight first, so
  // a disposal waits for this call also while it waits for its turn.
  AMessagePipe::InUse use(*pipe);
  // Declared after the in-use mark, so it is released first and the pipe still counts as in use
  // while the mutex is unlocked. Being recursive, it lets a thread that already has the turn enter
  // again.
  std::lock_guard<std::recursive_mutex> turn(pipe->ExchangeMutex());
  bool localTimedOut = false;
  // Send and receive each get the full timeout. With 1000 ms a call may take about 2000 ms, plus
  // the wait for its turn, which has no limit.
  if (!Send(pipe, request, timeoutMs, &localTimedOut)) {
    // A local flag is used because the caller may pass none; in that case the timeout gets no log
    // line here either.
    if (localTimedOut && timedOut) {
      *timedOut = true;
      QV_LOG(LOG_LEVEL_ERROR, "timedOut to send command %s", request.GetTypeName().c_str());
    }
    return false;
  }
  vek::Error error;
  // The error goes right after the wanted replies. One reply gives {reply, error, error}, of which
  // two are tried; two replies give {first, second, error}, all tried. count must therefore be 1
  // or 2, as 3 would make count + 1 run past the array.
  MessageLite* candidates[] = {replies[0], count > 1 ? replies[1] : &error, &error};
  if (!ReceiveCandidates(pipe, candidates, count + 1, timeoutMs, &localTimedOut)) {
    if (localTimedOut && timedOut) {
      *timedOut = true;
      QV_LOG(LOG_LEVEL_ERROR, "timedOut to receive expected reply for %s", request.GetTypeName().c_str());
    }
    return false;
  }
  // Tells an error reply from a wanted one, since ReceiveCandidates returns true for both. It
  // depends on vek::Error having a required field: an untouched error then counts as
  // uninitialized, while a decoded one is complete. Without such a field every exchange would end
  // here.
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "got protocol error from %s: %s", request.GetTypeName().c_str(),
           error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace qv
